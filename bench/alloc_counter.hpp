// Counts heap allocations by replacing the global allocation functions. Include it in exactly
// one file of a benchmark executable: the replacements then hold for that executable only.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

namespace norva_bench {

inline std::atomic<long> g_allocations{0};

// Allocations through operator new since the program started.
inline long allocations() { return g_allocations.load(std::memory_order_relaxed); }

}  // namespace norva_bench

void* operator new(std::size_t n) {
  norva_bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
