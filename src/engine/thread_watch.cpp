#include "engine/thread_watch.hpp"

#include "engine/usable_cores.hpp"
#include "norva_ocr/log.hpp"

namespace norva_ocr::engine {

void ThreadWatch::enter(int threads) {
  if (threads <= 0) return;
  const int total = running_.fetch_add(threads, std::memory_order_relaxed) + threads;
  if (total <= cores_ || warned_.load(std::memory_order_relaxed)) return;
  if (warned_.exchange(true, std::memory_order_relaxed)) return;
  log::log_msg(log::kWarn,
               "ONNX Runtime sessions running at once use more intra-op threads than the process has "
               "cores, so they slow each other down; with several pipelines set ORT_SHARED_POOL=1, or "
               "ORT_NUM_THREADS so that pipelines x threads <= cores",
               "threads", total, "cores", cores_);
}

void ThreadWatch::leave(int threads) {
  if (threads > 0) running_.fetch_sub(threads, std::memory_order_relaxed);
}

ThreadWatch& thread_watch() {
  static ThreadWatch watch(usable_cores());
  return watch;
}

}  // namespace norva_ocr::engine
