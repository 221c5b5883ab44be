// Host stand-in for a serial dispatch queue and a dispatch semaphore.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "apple/platform/dispatch.hpp"
#include "apple/platform/system_log.hpp"
#include "norva_ocr/fork.hpp"

namespace norva_ocr::apple::platform {

struct SerialQueue::Impl {
  std::string label;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  bool closing = false;
  uint64_t generation = fork_generation();  // of the process whose thread runs the tasks
  std::thread worker;

  void run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return closing || !tasks.empty(); });
        if (tasks.empty()) return;  // closing, and everything submitted has run
        task = std::move(tasks.front());
        tasks.pop_front();
      }
      try {
        task();
      } catch (const std::exception& e) {
        system_log("[apple] task on dispatch queue %s threw: %s", label.c_str(), e.what());
      } catch (...) {
        system_log("[apple] task on dispatch queue %s threw", label.c_str());
      }
    }
  }
};

SerialQueue::SerialQueue(std::string label) : impl_(std::make_unique<Impl>()) {
  impl_->label = std::move(label);
  impl_->worker = std::thread([impl = impl_.get()] { impl->run(); });
}

SerialQueue::~SerialQueue() {
  // In a forked child the worker stayed in the parent: joining it would wait for good, and
  // the state it waits on is left as it is.
  if (impl_->generation != fork_generation()) {
    (void)impl_.release();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->closing = true;
  }
  impl_->cv.notify_all();
  impl_->worker.join();
}

const std::string& SerialQueue::label() const { return impl_->label; }

void SerialQueue::async(std::function<void()> task) {
  if (!task) return;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->tasks.push_back(std::move(task));
  }
  impl_->cv.notify_one();
}

struct Semaphore::Impl {
  std::mutex mu;
  std::condition_variable cv;
  int64_t count = 0;
};

Semaphore::Semaphore(int64_t initial) : impl_(std::make_unique<Impl>()) {
  impl_->count = initial;
}

Semaphore::~Semaphore() = default;

void Semaphore::signal() {
  // Notified under the lock: a waiter may destroy the semaphore as soon as its wait returns,
  // which it cannot do before this unlock.
  std::lock_guard<std::mutex> lock(impl_->mu);
  ++impl_->count;
  impl_->cv.notify_one();
}

void Semaphore::wait() {
  std::unique_lock<std::mutex> lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->count > 0; });
  --impl_->count;
}

bool Semaphore::wait_for(uint64_t timeout_ms) {
  constexpr uint64_t kMaxWaitMs = 365ull * 24 * 3600 * 1000;
  const auto span = std::chrono::milliseconds(static_cast<int64_t>(
      timeout_ms < kMaxWaitMs ? timeout_ms : kMaxWaitMs));
  std::unique_lock<std::mutex> lock(impl_->mu);
  if (!impl_->cv.wait_for(lock, span, [&] { return impl_->count > 0; })) return false;
  --impl_->count;
  return true;
}

}  // namespace norva_ocr::apple::platform
