#pragma once
// The Apple backend's device queue: one command queue and one shared timeline. Every commit
// signals the next timeline value, so "everything so far is done" is one wait for the
// highest committed value. A completion handler on each committed buffer counts failures,
// and `sync_ok` lets a stage wait for its work and refuse to read device memory when a
// command buffer of the queue failed while that work was in flight.
//
// Stage protocol: mark = failure_count(); encode and submit; read device memory only when
// sync_ok(mark) returns true.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "apple/platform/command_queue.hpp"
#include "norva_ocr/backend/device.hpp"

namespace norva_ocr::apple {

// NORVA_APPLE_GPU_TIMEOUT_MS, read once: 1 to 86,400,000 ms, default 30,000.
uint32_t gpu_timeout_ms();

// Command buffers that failed in this process, on any queue.
uint64_t command_buffer_error_count();

// Installs the handler that counts a failed buffer (process-wide and in `counter`) and logs.
void attach_error_watch(platform::CommandBuffer& cb,
                        std::shared_ptr<std::atomic<uint64_t>> counter);

class MetalDeviceEvent final : public backend::DeviceEvent {
 public:
  explicit MetalDeviceEvent(platform::SharedEventRef timeline) : timeline_(std::move(timeline)) {}

  backend::DeviceKind kind() const override { return backend::kAppleShared; }
  void* native_handle() const override { return timeline_.get(); }
  void synchronize() override;
  bool query() const override;

  uint64_t value() const { return value_; }
  void set_value(uint64_t value) { value_ = value; }
  const platform::SharedEventRef& timeline() const { return timeline_; }

 private:
  uint64_t value_ = 0;  // 0 until recorded
  platform::SharedEventRef timeline_;
};

class MetalDeviceQueue final : public backend::DeviceQueue {
 public:
  // Throws std::runtime_error when there is no device.
  MetalDeviceQueue();
  // Waits for the work submitted so far first (up to the GPU time-out); work still pending
  // then runs on after the queue is gone, or never ends.
  ~MetalDeviceQueue() override;
  MetalDeviceQueue(const MetalDeviceQueue&) = delete;
  MetalDeviceQueue& operator=(const MetalDeviceQueue&) = delete;

  backend::DeviceKind kind() const override { return backend::kAppleShared; }
  bool is_async() const override { return true; }
  // The open batch buffer, else the command queue.
  void* native_handle() const override;
  void record(backend::DeviceEvent& event) override;
  void wait(const backend::DeviceEvent& event) override;
  void synchronize() override;
  std::unique_ptr<backend::DeviceEvent> make_event() override;
  void begin_batch() override;
  void end_batch() override;
  bool in_batch() const override { return in_batch_; }
  void flush() override;

  // The buffer to encode into: the open batch buffer, else a new one.
  platform::CommandBufferRef acquire_cb();
  // Commits `cb` unless it is the open batch buffer (committed when the batch ends).
  void submit_cb(const platform::CommandBufferRef& cb);
  // Waits for everything committed; true when the results can be read: the wait did not
  // time out and no command buffer of this queue failed since `mark` was read.
  bool sync_ok(uint64_t mark);
  // Failed command buffers of this queue so far: a stage's mark.
  uint64_t failure_count() const { return failures_ ? failures_->load() : 0; }
  // Committed work not finished yet: after a wait that timed out, that work may still read
  // and write its buffers.
  bool work_outstanding() const;
  // Runs `release` once all work committed so far has finished: at once when none is
  // outstanding, else on the queue's completion thread once the timeline shows it done.
  // Work that never finishes cannot be cancelled, and may still run after any wait gave up,
  // so its `release` never runs: what it holds is kept for the life of the process, never
  // freed for reuse under that work.
  void release_when_done(std::function<void()> release);

  platform::CommandQueue& command_queue() { return *queue_; }

 private:
  void commit_(const platform::CommandBufferRef& cb);
  void flush_batch_();
  // Waits for the highest committed value; false on time-out, logged with `timed_out_fmt`.
  bool wait_committed_(const char* timed_out_fmt);

  std::shared_ptr<std::atomic<uint64_t>> failures_;
  platform::CommandQueueRef queue_;
  platform::CommandBufferRef batch_;
  platform::CommandBufferRef last_committed_;
  platform::SharedEventRef timeline_;
  uint64_t counter_ = 0;
  uint64_t highest_ = 0;
  bool in_batch_ = false;
};

// begin_batch on entry, end_batch on exit, also when an exception leaves the scope.
class BatchScope {
 public:
  explicit BatchScope(backend::DeviceQueue& queue) : queue_(queue) { queue_.begin_batch(); }
  ~BatchScope() { queue_.end_batch(); }
  BatchScope(const BatchScope&) = delete;
  BatchScope& operator=(const BatchScope&) = delete;

 private:
  backend::DeviceQueue& queue_;
};

}  // namespace norva_ocr::apple
