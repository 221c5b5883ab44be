#pragma once
// One helper thread beside a stage's own thread: the stage hands it one job at a time (prepare
// the next crop, decode the previous one) while it runs the model itself, then collects it.

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

namespace norva_ocr::recognition {

class SideWorker {
 public:
  SideWorker();
  // Waits for a job still running, then stops and joins the thread. In a forked child (see
  // `inherited`) it leaves the thread's state alone instead: the thread is not there to stop,
  // and its mutex and condition variables may be held or waited on for good.
  ~SideWorker();
  SideWorker(const SideWorker&) = delete;
  SideWorker& operator=(const SideWorker&) = delete;

  // Runs `job()` on the helper thread. `job` must stay alive until `wait` returns; one job at
  // a time (start, wait, start, ...). Nothing is allocated. Refused (std::logic_error) when
  // the worker is inherited: make a new one.
  template <class Job>
  void start(Job& job) {
    start_(&job, [](void* j) { (*static_cast<Job*>(j))(); });
  }
  // Blocks until the job has finished; rethrows what it threw. Returns at once when no job
  // was started, and when the worker is inherited (no job of this process runs there).
  void wait();

  // True in a process forked from the one that started the thread: the thread stayed there.
  bool inherited() const;

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable job_ready, job_done;
    void* job = nullptr;
    void (*call)(void*) = nullptr;
    bool busy = false;
    bool stop = false;
    std::exception_ptr error;
  };

  void start_(void* job, void (*call)(void*));
  static void loop_(State& s);

  uint64_t generation_;
  std::unique_ptr<State> state_;
  std::unique_ptr<std::thread> thread_;  // last: started once the state exists
};

}  // namespace norva_ocr::recognition
