// An address-space limit a little above what the test process takes, for
// tests of sizes the memory cannot hold.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>

namespace ondel::testing {

// The address space the process takes now, from /proc/self/status; -1 when
// it is not told.
inline int64_t AddressSpaceInUse() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmSize:")) return 1024 * std::stoll(line.substr(7));
    return -1;
}

// `saved` with its soft limit `room` bytes above what the process takes now,
// never above the hard limit; `saved` itself when the use is not told.
inline rlimit AddressSpaceRoom(const rlimit& saved, int64_t room) {
    const int64_t used = AddressSpaceInUse();
    rlimit tight = saved;
    if (used > 0) tight.rlim_cur = std::min<rlim_t>(saved.rlim_max, static_cast<rlim_t>(used + room));
    return tight;
}

}  // namespace ondel::testing
