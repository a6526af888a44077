// Height arithmetic is 32-bit two's complement. Signed overflow is undefined
// in C++, so sums and differences go through unsigned arithmetic, which wraps;
// the results equal plain int32 arithmetic wherever that does not overflow.
#pragma once

#include <cstdint>

namespace ondel {

constexpr int32_t WrapAdd(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

constexpr int32_t WrapSub(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

}  // namespace ondel
