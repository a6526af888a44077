/*
 * Seeds the generator from the system clock's nanosecond count since the epoch and returns the
 * seed it used.
 */
#include "ondel/random.h"

#include <chrono>

namespace ondel {

uint64_t SystemRandom::SeedRandom() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto seed = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    SeedRandom(seed);
    return seed;
}

}  // namespace ondel
