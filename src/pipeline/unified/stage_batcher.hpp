#pragma once
// Shared detection batcher: single-page detections of several pipelines on one kind of
// device memory are coalesced into one batched detector run. The first waiting caller leads:
// it may wait a short time for company, runs one batch on its own detector and queue for the
// callers whose detector is the same as its own (the same object, or the same model and
// parameters by `IDetector::batch_key`), and hands every caller its own boxes, with whether
// the detector failed on its page, or its own error. With a preferred batch size of 1 the
// batcher only measures. One batcher per device kind lives in a process-wide registry;
// batching is off unless NORVA_DET_BATCH (or the device) asks for it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "norva_ocr/backend/backend.hpp"
#include "norva_ocr/env.hpp"
#include "norva_ocr/types.hpp"

namespace norva_ocr::pipeline {

struct DetBatchConfig {
  int32_t preferred_batch_size = 0;
  int32_t max_queue_delay_us = 0;
  bool enabled = false;
};

struct DetBatchStats {
  uint64_t images = 0;
  uint64_t submissions = 0;
  uint64_t batched_images = 0;
  uint64_t max_batch = 0;
  uint64_t det_ns = 0;
  uint64_t queue_wait_ns = 0;  // enqueue to completion, detection included
  uint64_t failures = 0;  // pages whose detection threw or that the detector failed on
  uint64_t batch_fallbacks = 0;
};

namespace detail {
struct DetectionBatcherProbe;  // lets tests see the queue
}  // namespace detail

class DetectionBatcher {
 public:
  // One waiting request; lives on the requesting caller's stack for the whole `detect` call,
  // so the queue holds only pointers.
  struct Slot {
    const backend::IDetector* detector = nullptr;  // the caller's own
    const backend::ImageView* view = nullptr;
    int32_t rows = 0;
    int32_t cols = 0;
    backend::PageDetection page;  // failed: the leader's detector could not read this page
    std::exception_ptr error;
    bool done = false;
  };

  // A preferred size below 1 becomes 1, a negative delay 0.
  DetectionBatcher(int32_t preferred, int32_t max_queue_delay_us);
  DetectionBatcher(const DetectionBatcher&) = delete;
  DetectionBatcher& operator=(const DetectionBatcher&) = delete;

  // Blocks until this request's detection is ready, with its own outcome even when another
  // caller's detector ran it; this request's detection error is rethrown here, in the
  // calling thread only. The view must stay readable until the call returns.
  backend::PageDetection detect_page(backend::IDetector& detector, backend::DeviceQueue& queue,
                                     const backend::ImageView& view, int32_t rows, int32_t cols);
  // The boxes alone, for callers that ignore a failed page.
  std::vector<Box> detect(backend::IDetector& detector, backend::DeviceQueue& queue,
                          const backend::ImageView& view, int32_t rows, int32_t cols) {
    return detect_page(detector, queue, view, rows, cols).boxes;
  }

  // Above 1 the batcher coalesces; at 1 it only measures.
  int32_t preferred_batch_size() const { return preferred_; }
  int32_t max_queue_delay_us() const { return delay_us_; }

  DetBatchStats stats() const;
  void reset_stats();
  std::string stats_line() const;
  std::string stats_json() const;

 private:
  friend struct detail::DetectionBatcherProbe;

  struct Counters {
    std::atomic<uint64_t> images{0};
    std::atomic<uint64_t> submissions{0};
    std::atomic<uint64_t> batched_images{0};
    std::atomic<uint64_t> max_batch{0};
    std::atomic<uint64_t> det_ns{0};
    std::atomic<uint64_t> queue_wait_ns{0};
    std::atomic<uint64_t> failures{0};
    std::atomic<uint64_t> batch_fallbacks{0};
  };

  backend::PageDetection detect_direct_(backend::IDetector& detector, backend::DeviceQueue& queue,
                                  const backend::ImageView& view, int32_t rows, int32_t cols);
  void lead_(std::unique_lock<std::mutex>& lock, backend::IDetector& detector,
             backend::DeviceQueue& queue, backend::DeviceKind own_kind);
  void wait_for_company_(std::unique_lock<std::mutex>& lock, const backend::IDetector& detector,
                         backend::DeviceKind kind);
  void take_(const backend::IDetector& detector, backend::DeviceKind kind,
             std::vector<Slot*>& taken);
  void abort_batch_(std::vector<Slot*>& taken, std::exception_ptr error);
  void submit_(backend::IDetector& detector, backend::DeviceQueue& queue,
               const std::vector<Slot*>& slots);
  void run_batched_(backend::IDetector& detector, backend::DeviceQueue& queue,
                    const std::vector<Slot*>& slots);
  void submit_one_each_(backend::IDetector& detector, backend::DeviceQueue& queue,
                        const std::vector<Slot*>& slots);
  void take_page_(Slot& slot, backend::PageDetection page);
  void raise_max_batch_(uint64_t size);

  int32_t preferred_;
  int32_t delay_us_;
  std::mutex mu_;
  std::condition_variable batch_done_;
  std::condition_variable slot_queued_;
  std::deque<Slot*> queue_;  // first in, first out
  bool leader_ = false;
  Counters counters_;
};

// Batching settings for a backend and detector: the override when one is configured, else
// NORVA_DET_BATCH ("auto" by default, "off", or a count up to 4096) and
// NORVA_DET_BATCH_DELAY_US (microseconds, up to 1,000,000). `detector` may be null.
DetBatchConfig resolve_det_batching(const backend::BackendCaps& caps,
                                    const backend::IDetector* detector);

// Replaces the settings for every later `shared_detection_batcher` call and empties the
// registry; pipelines that already hold a batcher keep using it.
void configure_detection_batching(const DetBatchConfig& config);

// The batcher of the caps' device kind, created on first use; null when batching is disabled
// or the kind is outside the registry (0 to 7).
std::shared_ptr<DetectionBatcher> shared_detection_batcher(const backend::BackendCaps& caps,
                                                           const backend::IDetector* detector);

// The first registered batcher in device-kind order, or that kind's batcher; null if none
// (always for a kind outside the registry).
std::shared_ptr<DetectionBatcher> current_detection_batcher();
std::shared_ptr<DetectionBatcher> current_detection_batcher(backend::DeviceKind kind);

namespace detail {

// The setting rules on raw values: `batch` and `delay` are the variables' values, null when
// unset or empty; `detector_max` is the detector's batch limit, `device_batch` the caps'.
DetBatchConfig resolve_det_batching_values(int32_t detector_max, int32_t device_batch,
                                           const char* batch, const char* delay);

// A count setting's text as those rules read it: the count (capped at `cap`), or `otherwise`
// when it is not a whole number of 0 or more; usable when it was such a number within the cap.
env::Reading<std::string> read_count(const char* value, int32_t cap, const char* otherwise);

}  // namespace detail

}  // namespace norva_ocr::pipeline
