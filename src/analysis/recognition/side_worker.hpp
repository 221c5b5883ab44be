#pragma once
// One helper thread beside a stage's own thread: the stage hands it one job at a time (prepare
// the next crop, decode the previous one) while it runs the model itself, then collects it.

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace norva_ocr::recognition {

class SideWorker {
 public:
  SideWorker();
  // Waits for a job still running, then stops and joins the thread.
  ~SideWorker();
  SideWorker(const SideWorker&) = delete;
  SideWorker& operator=(const SideWorker&) = delete;

  // Runs `job()` on the helper thread. `job` must stay alive until `wait` returns; one job at
  // a time (start, wait, start, ...). Nothing is allocated.
  template <class Job>
  void start(Job& job) {
    start_(&job, [](void* j) { (*static_cast<Job*>(j))(); });
  }
  // Blocks until the job has finished; rethrows what it threw. Returns at once when no job
  // was started.
  void wait();

 private:
  void start_(void* job, void (*call)(void*));
  void loop_();

  std::mutex mutex_;
  std::condition_variable job_ready_, job_done_;
  void* job_ = nullptr;
  void (*call_)(void*) = nullptr;
  bool busy_ = false;
  bool stop_ = false;
  std::exception_ptr error_;
  std::thread thread_;  // last: started once the members above exist
};

}  // namespace norva_ocr::recognition
