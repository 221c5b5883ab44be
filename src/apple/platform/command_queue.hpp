#pragma once
// Platform seam: command queues, command buffers and shared timeline events.
//
// A command queue runs its committed command buffers strictly in commit order, each after
// the one before has finished, and then that buffer's completion handlers. What a buffer
// holds is encoded by the services that own it: compute dispatches (compute.hpp), graph runs
// (graph.hpp), and the signals and waits below, run in encode order. Work that fails ends
// the buffer in error with its reason, and the work after it is skipped; the buffer's event
// signals still fire, so waiters on a timeline learn that the buffer is done and look at its
// status.
//
// On Apple machines a command buffer wraps an MPSCommandBuffer and every signal, wait,
// commit and completion handler acts on its root buffer (graph encoding may commit and
// continue on a new underlying buffer). On the host (host_command_queue.cpp) each queue has
// its own worker thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "apple/platform/device.hpp"

namespace norva_ocr::apple::platform {

// Values follow the framework's status numbering, so logged statuses read the same.
enum class CommandBufferStatus : int64_t {
  kNotCommitted = 0,
  kCommitted = 2,
  kCompleted = 4,
  kError = 5,
};

// A timeline shared by queues and the host: its value only grows.
class SharedEvent {
 public:
  struct Impl;

  static std::shared_ptr<SharedEvent> create(Device& device);

  explicit SharedEvent(std::unique_ptr<Impl> impl);
  ~SharedEvent();
  SharedEvent(const SharedEvent&) = delete;
  SharedEvent& operator=(const SharedEvent&) = delete;

  uint64_t signaled_value() const;
  // Raises the value to `value` (a lower value changes nothing) and wakes waiters.
  void signal(uint64_t value);
  // Blocks until the value reaches `value`; false when `timeout_ms` passed first.
  bool wait_until_signaled(uint64_t value, uint64_t timeout_ms) const;

  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

using SharedEventRef = std::shared_ptr<SharedEvent>;

class CommandBuffer {
 public:
  struct Impl;

  explicit CommandBuffer(std::unique_ptr<Impl> impl);
  ~CommandBuffer();
  CommandBuffer(const CommandBuffer&) = delete;
  CommandBuffer& operator=(const CommandBuffer&) = delete;

  // Encoding (here and by the services) and adding handlers after `commit` throw
  // std::logic_error.
  // The event reaches `value` once the work encoded before this point is done.
  void encode_signal(SharedEventRef event, uint64_t value);
  // Work encoded after this point starts once the event has reached `value`.
  void encode_wait(SharedEventRef event, uint64_t value);
  // Called once, on the queue's thread, after the buffer completed or failed.
  void add_completed_handler(std::function<void(CommandBuffer&)> handler);
  // Hands the buffer to its queue; a second commit throws std::logic_error.
  void commit();

  CommandBufferStatus status() const;
  // Empty unless the buffer ended in error.
  std::string error() const;
  // Blocks until the buffer completed and its completion handlers ran; false when
  // `timeout_ms` passed first.
  bool wait_until_completed(uint64_t timeout_ms) const;

  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

using CommandBufferRef = std::shared_ptr<CommandBuffer>;

class CommandQueue {
 public:
  struct Impl;

  static std::shared_ptr<CommandQueue> create(Device& device);

  explicit CommandQueue(std::unique_ptr<Impl> impl);
  // Cancels nothing: buffers already committed still run. A committed buffer cannot be taken
  // back on Apple machines, so one that never completes (it waits for an event that never
  // comes, or the GPU hangs) stays pending after the queue is gone: its completion handlers
  // never run and what it holds is never released. The host queue abandons such a buffer
  // (stalled by the test hook, or waiting for an event) in error instead, its work not run,
  // so that tests end; nothing outside the host layer may count on that. Either way a buffer
  // that ends, in error or not, does not show that the buffers before it have finished: only
  // their event signals do.
  ~CommandQueue();
  CommandQueue(const CommandQueue&) = delete;
  CommandQueue& operator=(const CommandQueue&) = delete;

  CommandBufferRef command_buffer();

  // Test hooks, so that failure handling is exercised for real.
  // The buffer committed on this queue after `after` more commits (0: the next one) ends in
  // error with `error`, none of its work run.
  void fail_next_command_buffer(std::string error, uint32_t after = 0);
  // The next buffer committed on this queue never completes (nor do the ones after it),
  // until the queue is destroyed. With `resume_after_ms`, it is a slow buffer rather than a
  // hung one: its work starts that long after it reached the front of the queue, unless the
  // queue is destroyed first.
  void stall_next_command_buffer(std::optional<uint32_t> resume_after_ms = std::nullopt);

  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

using CommandQueueRef = std::shared_ptr<CommandQueue>;

}  // namespace norva_ocr::apple::platform
