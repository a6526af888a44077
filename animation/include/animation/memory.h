// The memory a surface may take, read before it allocates anything large:
// the room the process has (its address-space limit, its cgroup's memory
// limit, the memory available) and the check of a need against it, which
// refuses in one sentence. ondel-render plans its runs with it and the
// GStreamer element its caps, so that both refuse alike what would not fit.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace ondel {

// Where the room is read from; tests give other files and limits.
struct MemorySources {
    std::string Status = "/proc/self/status";  // VmSize: the address space in use
    std::string MemInfo = "/proc/meminfo";     // MemAvailable
    std::string Cgroups = "/proc/self/cgroup";
    std::string CgroupRoot = "/sys/fs/cgroup";
    int64_t AddressSpaceLimit = -1;  // -1: the process's own (RLIMIT_AS)
    int64_t StackBytes = -1;         // a thread's stack; -1: RLIMIT_STACK's
};

// The room there is: the least of what each limit leaves, and which.
struct MemoryRoom {
    int64_t Bytes = std::numeric_limits<int64_t>::max();  // when no limit is known
    std::string Limit;  // "the address-space limit (ulimit -v)", ...
};

// The address-space limit less the address space in use and what the
// work's threads will reserve (each but the calling one a stack and a
// malloc arena of 64 MiB; `threads` counts the caller's); the cgroup's
// memory.max (v2) or memory.limit_in_bytes (v1) less what it uses, for the
// process's group and each above it; and MemAvailable.
MemoryRoom ReadMemoryRoom(int threads, const MemorySources& sources = {});

// "1.5 GiB", "320 MiB", "12 KiB".
std::string FormatBytes(int64_t bytes);

// Compares `need` bytes, held by work on `threads` threads, with the room:
// throws std::runtime_error with one line naming both when the need is
// larger. `what` names the work for that line ("a run of 538x402 with
// --png needs about ...").
void CheckMemory(std::string_view what, int64_t need, int threads, const MemorySources& sources = {});

}  // namespace ondel
