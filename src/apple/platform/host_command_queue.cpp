// Host stand-in for command queues, command buffers and shared events: each queue has one
// worker thread that runs committed buffers in commit order, then their completion handlers.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "apple/platform/command_queue.hpp"
#include "apple/platform/host_command_buffer.hpp"
#include "apple/platform/system_log.hpp"
#include "norva_ocr/fork.hpp"

namespace norva_ocr::apple::platform {

namespace {

// A year: longer waits are treated as this, so deadlines never overflow the clock.
constexpr uint64_t kMaxWaitMs = 365ull * 24 * 3600 * 1000;

std::chrono::milliseconds wait_span(uint64_t timeout_ms) {
  return std::chrono::milliseconds(static_cast<int64_t>(std::min(timeout_ms, kMaxWaitMs)));
}

struct Command {
  enum Kind { kWork, kSignal, kWait };
  Kind kind = kWork;
  Work work;
  SharedEventRef event;
  uint64_t value = 0;
};

}  // namespace

struct SharedEvent::Impl {
  mutable std::mutex mu;
  mutable std::condition_variable_any cv;
  uint64_t value = 0;

  // The queue workers' wait: false when the worker is told to stop first.
  bool wait_or_stop(uint64_t wanted, std::stop_token stop) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait(lock, stop, [&] { return value >= wanted; });
  }
};

std::shared_ptr<SharedEvent> SharedEvent::create(Device&) {
  return std::make_shared<SharedEvent>(std::make_unique<Impl>());
}

SharedEvent::SharedEvent(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SharedEvent::~SharedEvent() = default;

uint64_t SharedEvent::signaled_value() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->value;
}

void SharedEvent::signal(uint64_t value) {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (value <= impl_->value) return;
    impl_->value = value;
  }
  impl_->cv.notify_all();
}

bool SharedEvent::wait_until_signaled(uint64_t value, uint64_t timeout_ms) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->cv.wait_for(lock, wait_span(timeout_ms), [&] { return impl_->value >= value; });
}

namespace {

// What the queue object and its buffers share; buffers hold it weakly, as a buffer may
// outlive its queue.
struct QueueState {
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<CommandBufferRef> pending;
  bool closed = false;
  std::optional<std::string> fail_next;
  uint32_t fail_after = 0;  // commits to let through before fail_next applies
  bool stall_next = false;
  std::optional<uint32_t> stall_resume_ms;  // with stall_next: a slow buffer, not a hung one
};

}  // namespace

struct CommandBuffer::Impl {
  std::weak_ptr<QueueState> queue;
  std::weak_ptr<CommandBuffer> self;
  // Written by the encoding thread until commit, read by the worker after it.
  std::vector<Command> commands;
  std::vector<std::function<void(CommandBuffer&)>> handlers;
  bool committed = false;
  std::optional<std::string> injected_error;
  bool stall = false;
  std::optional<uint32_t> resume_after_ms;
  // Outcome, shared with waiting threads.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  CommandBufferStatus status = CommandBufferStatus::kNotCommitted;
  std::string error;
  bool finished = false;
};

namespace {

void require_open(const CommandBuffer::Impl& b, const char* what) {
  if (b.committed) throw std::logic_error(std::string("command buffer: ") + what + " after commit");
}

// Records the outcome, runs the handlers, then wakes whoever waits for completion.
void finish(CommandBuffer& cb, bool failed, std::string error) {
  CommandBuffer::Impl& b = cb.impl();
  {
    std::lock_guard<std::mutex> lock(b.mu);
    b.status = failed ? CommandBufferStatus::kError : CommandBufferStatus::kCompleted;
    b.error = failed ? std::move(error) : std::string();
  }
  for (auto& handler : b.handlers) {
    try {
      handler(cb);
    } catch (const std::exception& e) {
      system_log("[apple] command buffer completion handler threw: %s", e.what());
    } catch (...) {
      system_log("[apple] command buffer completion handler threw a non-standard exception");
    }
  }
  b.handlers.clear();
  {
    std::lock_guard<std::mutex> lock(b.mu);
    b.finished = true;
  }
  b.cv.notify_all();
}

bool run_work(const Work& work, std::string& error) {
  try {
    if (work(error)) return true;
    if (error.empty()) error = "encoded work failed without a message";
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "encoded work threw a non-standard exception";
  }
  return false;
}

// Holds a stalled buffer back; true when its work may run after all. A slow buffer waits
// on a lock of its own, so that its work is ordered after nothing the encoding threads did
// meanwhile, as a GPU that is merely late would be.
bool wait_out_stall(const CommandBuffer::Impl& b, QueueState& queue, std::stop_token stop) {
  if (!b.resume_after_ms) {
    std::unique_lock<std::mutex> lock(queue.mu);
    queue.cv.wait(lock, stop, [] { return false; });
    return false;
  }
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lock(mu);
  cv.wait_for(lock, stop, wait_span(*b.resume_after_ms), [] { return false; });
  return !stop.stop_requested();
}

void execute(CommandBuffer& cb, QueueState& queue, std::stop_token stop) {
  CommandBuffer::Impl& b = cb.impl();
  bool failed = false;
  std::string error;
  if (b.stall && !wait_out_stall(b, queue, stop)) {
    b.commands.clear();
    finish(cb, true, "command queue released while this command buffer was stalled");
    return;
  }
  if (b.injected_error) {
    failed = true;
    error = b.injected_error->empty() ? "injected failure" : *b.injected_error;
  }
  for (Command& c : b.commands) {
    if (c.kind == Command::kWork) {
      if (!failed && !run_work(c.work, error)) failed = true;
    } else if (c.kind == Command::kSignal) {
      c.event->signal(c.value);
    } else if (!c.event->impl().wait_or_stop(c.value, stop)) {
      b.commands.clear();
      finish(cb, true, "command queue released while waiting for an event");
      return;
    }
  }
  // Captured resources are released now, not when the last reference to the buffer goes.
  b.commands.clear();
  finish(cb, failed, std::move(error));
}

void worker_loop(std::stop_token stop, QueueState* queue) {
  for (;;) {
    CommandBufferRef cb;
    {
      std::unique_lock<std::mutex> lock(queue->mu);
      // Told to stop, the worker still drains what was committed before.
      if (!queue->cv.wait(lock, stop, [&] { return !queue->pending.empty(); })) return;
      cb = std::move(queue->pending.front());
      queue->pending.pop_front();
    }
    execute(*cb, *queue, stop);
  }
}

}  // namespace

CommandBuffer::CommandBuffer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CommandBuffer::~CommandBuffer() = default;

void encode_host_work(CommandBuffer& command_buffer, Work work) {
  CommandBuffer::Impl& b = command_buffer.impl();
  require_open(b, "encode");
  Command c;
  c.kind = Command::kWork;
  c.work = std::move(work);
  b.commands.push_back(std::move(c));
}

void CommandBuffer::encode_signal(SharedEventRef event, uint64_t value) {
  require_open(*impl_, "encode_signal");
  if (!event) throw std::invalid_argument("command buffer: encode_signal without an event");
  impl_->commands.push_back(Command{Command::kSignal, nullptr, std::move(event), value});
}

void CommandBuffer::encode_wait(SharedEventRef event, uint64_t value) {
  require_open(*impl_, "encode_wait");
  if (!event) throw std::invalid_argument("command buffer: encode_wait without an event");
  impl_->commands.push_back(Command{Command::kWait, nullptr, std::move(event), value});
}

void CommandBuffer::add_completed_handler(std::function<void(CommandBuffer&)> handler) {
  require_open(*impl_, "add_completed_handler");
  if (handler) impl_->handlers.push_back(std::move(handler));
}

void CommandBuffer::commit() {
  require_open(*impl_, "commit");
  impl_->committed = true;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->status = CommandBufferStatus::kCommitted;
  }
  std::shared_ptr<QueueState> queue = impl_->queue.lock();
  if (queue) {
    std::unique_lock<std::mutex> lock(queue->mu);
    if (!queue->closed) {
      if (queue->fail_next && queue->fail_after > 0) {
        --queue->fail_after;
      } else {
        impl_->injected_error = std::move(queue->fail_next);
        queue->fail_next.reset();
      }
      impl_->stall = std::exchange(queue->stall_next, false);
      if (impl_->stall) impl_->resume_after_ms = std::exchange(queue->stall_resume_ms, std::nullopt);
      queue->pending.push_back(impl_->self.lock());
      lock.unlock();
      queue->cv.notify_all();
      return;
    }
  }
  impl_->commands.clear();
  finish(*this, true, "command queue released before commit");
}

CommandBufferStatus CommandBuffer::status() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->status;
}

std::string CommandBuffer::error() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->error;
}

bool CommandBuffer::wait_until_completed(uint64_t timeout_ms) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->cv.wait_for(lock, wait_span(timeout_ms), [&] { return impl_->finished; });
}

struct CommandQueue::Impl {
  std::shared_ptr<QueueState> state = std::make_shared<QueueState>();
  uint64_t generation = fork_generation();  // of the process whose thread serves the queue
  std::jthread worker;
};

std::shared_ptr<CommandQueue> CommandQueue::create(Device&) {
  auto impl = std::make_unique<Impl>();
  impl->worker = std::jthread(worker_loop, impl->state.get());
  return std::make_shared<CommandQueue>(std::move(impl));
}

CommandQueue::CommandQueue(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

CommandQueue::~CommandQueue() {
  // In a forked child the worker stayed in the parent: joining it would wait for good, and
  // the state it waits on is left as it is.
  if (impl_->generation != fork_generation()) {
    (void)impl_.release();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(impl_->state->mu);
    impl_->state->closed = true;
  }
  if (impl_->worker.joinable()) {
    impl_->worker.request_stop();
    impl_->worker.join();
  }
}

CommandBufferRef CommandQueue::command_buffer() {
  auto impl = std::make_unique<CommandBuffer::Impl>();
  impl->queue = impl_->state;
  auto cb = std::make_shared<CommandBuffer>(std::move(impl));
  cb->impl().self = cb;
  return cb;
}

void CommandQueue::fail_next_command_buffer(std::string error, uint32_t after) {
  std::lock_guard<std::mutex> lock(impl_->state->mu);
  impl_->state->fail_next = std::move(error);
  impl_->state->fail_after = after;
}

void CommandQueue::stall_next_command_buffer(std::optional<uint32_t> resume_after_ms) {
  std::lock_guard<std::mutex> lock(impl_->state->mu);
  impl_->state->stall_next = true;
  impl_->state->stall_resume_ms = resume_after_ms;
}

}  // namespace norva_ocr::apple::platform
