#include "engine/thread_watch.hpp"

#include <algorithm>

#include "engine/usable_cores.hpp"
#include "norva_ocr/log.hpp"

namespace norva_ocr::engine {
namespace {

// Far beyond any machine's cores. Capped there, the shares of 65536 runs at once still fit the
// counter's low half, so an absurd thread count cannot carry into the run count.
constexpr int kMaxAdded = 1 << 16;

// One run and the threads it adds, in the layout of the watch's counter.
uint64_t share_of(int threads) {
  return (uint64_t{1} << 32) + static_cast<uint64_t>(std::min(threads - 1, kMaxAdded));
}

}  // namespace

void ThreadWatch::enter(int threads) {
  if (threads <= 0) return;
  const uint64_t now = load_.fetch_add(share_of(threads), std::memory_order_relaxed) + share_of(threads);
  const int64_t runs = static_cast<int64_t>(now >> 32);
  const int64_t added = static_cast<int64_t>(now & 0xffffffffu);
  // The callers' own threads take their cores first; the sessions' threads get what is left.
  if (added == 0 || runs + added <= cores_ || warned_.load(std::memory_order_relaxed)) return;
  if (warned_.exchange(true, std::memory_order_relaxed)) return;
  log::log_msg(log::kWarn,
               "ONNX Runtime sessions running at once add more intra-op threads than the cores their "
               "callers leave free, so they slow each other down; with several pipelines set "
               "ORT_SHARED_POOL=1, or ORT_NUM_THREADS so that pipelines x threads <= cores (1 adds "
               "no threads)",
               "added", added, "runs", runs, "cores", cores_);
}

void ThreadWatch::leave(int threads) {
  if (threads > 0) load_.fetch_sub(share_of(threads), std::memory_order_relaxed);
}

ThreadWatch& thread_watch() {
  static ThreadWatch watch(usable_cores());
  return watch;
}

}  // namespace norva_ocr::engine
