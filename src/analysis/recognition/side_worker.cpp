#include "analysis/recognition/side_worker.hpp"

#include <stdexcept>
#include <utility>

namespace norva_ocr::recognition {

SideWorker::SideWorker() : thread_([this] { loop_(); }) {}

SideWorker::~SideWorker() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    job_done_.wait(lock, [this] { return !busy_; });
    stop_ = true;
  }
  job_ready_.notify_one();
  thread_.join();
}

void SideWorker::start_(void* job, void (*call)(void*)) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (busy_) throw std::logic_error("SideWorker: a job is still running");
    job_ = job;
    call_ = call;
    busy_ = true;
  }
  job_ready_.notify_one();
}

void SideWorker::wait() {
  std::exception_ptr error;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    job_done_.wait(lock, [this] { return !busy_; });
    error = std::exchange(error_, nullptr);
  }
  if (error) std::rethrow_exception(error);
}

void SideWorker::loop_() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    job_ready_.wait(lock, [this] { return busy_ || stop_; });
    if (!busy_) return;  // stopped
    void* job = job_;
    void (*call)(void*) = call_;
    lock.unlock();
    std::exception_ptr error;
    try {
      call(job);
    } catch (...) {
      error = std::current_exception();
    }
    lock.lock();
    error_ = error;
    busy_ = false;
    job_done_.notify_one();
  }
}

}  // namespace norva_ocr::recognition
