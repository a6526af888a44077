// Counts every allocation through operator new in the program that includes
// this, for tests that hold a code path to allocating nothing. Include it in
// exactly one source file of a test program: it replaces the global
// operators.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

namespace ondel::testing {
inline std::atomic<long> g_allocations{0};

// The allocations through operator new so far.
inline long Allocations() { return g_allocations.load(); }
}  // namespace ondel::testing

void* operator new(std::size_t n) {
    ++ondel::testing::g_allocations;
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
// The replacements pair malloc with free; GCC cannot see that they replace.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
