#include "engine/ort_threads.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "engine/usable_cores.hpp"

namespace norva_ocr {

namespace {

std::atomic<int>& default_slot() {
  static std::atomic<int> threads{0};
  return threads;
}

}  // namespace

void set_host_ort_intra_op_threads(int n) { default_slot().store(n, std::memory_order_relaxed); }

int host_ort_intra_op_threads(int fallback) { return host_ort_intra_op_threads(fallback, engine::usable_cores()); }

int host_ort_intra_op_threads(int fallback, int usable_cores) {
  // Plain getenv and atoi: "8x" reads as 8, and the value is not recorded.
  if (const char* v = std::getenv("ORT_NUM_THREADS"); v != nullptr) {
    const int n = std::atoi(v);
    if (n > 0) return n;
  }
  const int stored = default_slot().load(std::memory_order_relaxed);
  return std::max(1, std::min(stored > 0 ? stored : fallback, usable_cores));
}

}  // namespace norva_ocr
