/*
 * Runs one job at a time on a single helper thread, handing it over through a shared State guarded
 * by one mutex and two condition variables. start_ stores the type-erased job and sets busy; loop_
 * runs it outside the lock, records any exception, clears busy and signals; wait blocks until busy
 * clears and rethrows. The fork generation taken at construction marks a worker inherited by a
 * forked child, where start refuses, wait returns and the destructor leaks the state.
 */
#include "analysis/recognition/side_worker.hpp"

#include <stdexcept>
#include <utility>

#include "norva_ocr/fork.hpp"

namespace norva_ocr::recognition {

SideWorker::SideWorker()
    : generation_(fork_generation()),
      state_(std::make_unique<State>()),
      thread_(std::make_unique<std::thread>([s = state_.get()] { loop_(*s); })) {}

SideWorker::~SideWorker() {
  if (inherited()) {
    // Destroying a condition variable that the parent's thread waits on blocks for good, and
    // the std::thread would end the process as a joinable thread: both stay as they are.
    (void)state_.release();
    (void)thread_.release();
    return;
  }
  {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->job_done.wait(lock, [this] { return !state_->busy; });
    // Stop is set only after busy clears, because loop_ runs any pending job before it looks at
    // stop.
    state_->stop = true;
  }
  state_->job_ready.notify_one();
  thread_->join();
}

bool SideWorker::inherited() const { return generation_ != fork_generation(); }

void SideWorker::start_(void* job, void (*call)(void*)) {
  if (inherited()) throw std::logic_error("SideWorker: its thread stayed in the process this one forked from");
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->busy) throw std::logic_error("SideWorker: a job is still running");
    state_->job = job;
    state_->call = call;
    state_->busy = true;
  }
  state_->job_ready.notify_one();
}

void SideWorker::wait() {
  if (inherited()) return;
  std::exception_ptr error;
  {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->job_done.wait(lock, [this] { return !state_->busy; });
    // Clearing the error means a second wait with no new job does not rethrow it.
    error = std::exchange(state_->error, nullptr);
  }
  if (error) std::rethrow_exception(error);
}

void SideWorker::loop_(State& s) {
  std::unique_lock<std::mutex> lock(s.mutex);
  for (;;) {
    s.job_ready.wait(lock, [&s] { return s.busy || s.stop; });
    if (!s.busy) return;  // stopped
    void* job = s.job;
    void (*call)(void*) = s.call;
    // The job runs unlocked, so a start_ made meanwhile can see busy and throw instead of
    // blocking.
    lock.unlock();
    std::exception_ptr error;
    try {
      call(job);
    } catch (...) {
      error = std::current_exception();
    }
    lock.lock();
    s.error = error;
    s.busy = false;
    s.job_done.notify_one();
  }
}

}  // namespace norva_ocr::recognition
