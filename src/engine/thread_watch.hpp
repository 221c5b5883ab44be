#pragma once
// Watches the intra-op threads that the ONNX Runtime sessions at work at the same moment add to
// their callers' threads, and warns once per process when they first ask for more cores than
// the callers leave free: several pipelines, each with sessions sized for the whole machine,
// then fight over the cores (and with spinning idle threads lose most of their speed). A
// session of n intra-op threads runs on its caller's thread and adds n - 1; one of a single
// thread adds none, so callers alone never trip it (their number is the caller's choice, and
// no thread setting could lower it). Sessions on the shared pool add nothing. Sessions of one
// pipeline run one after another, so a single pipeline at the default thread counts never
// trips it.

#include <atomic>
#include <cstdint>

namespace norva_ocr::engine {

class ThreadWatch {
 public:
  explicit ThreadWatch(int cores) : cores_(cores) {}
  ThreadWatch(const ThreadWatch&) = delete;
  ThreadWatch& operator=(const ThreadWatch&) = delete;

  // A run of a session with `threads` intra-op threads begins / ends; 0 (the shared pool) is
  // not counted.
  void enter(int threads);
  void leave(int threads);
  // Session runs in progress, and the threads they add to their callers'.
  int runs() const { return static_cast<int>(load_.load(std::memory_order_relaxed) >> 32); }
  int added() const { return static_cast<int>(load_.load(std::memory_order_relaxed) & 0xffffffffu); }

  // Holds `threads` for one session run.
  class Run {
   public:
    Run(ThreadWatch& watch, int threads) : watch_(watch), threads_(threads) { watch_.enter(threads_); }
    ~Run() { watch_.leave(threads_); }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

   private:
    ThreadWatch& watch_;
    int threads_;
  };

 private:
  const int cores_;
  // Runs in the high half, added threads in the low half: one atomic, so the check sees both
  // counts of the same moment.
  std::atomic<uint64_t> load_{0};
  std::atomic<bool> warned_{false};
};

// The process-wide watch over the usable cores (usable_cores), created on first use.
ThreadWatch& thread_watch();

// Holds a session's own intra-op threads in the process-wide watch while it runs.
class SessionRun {
 public:
  explicit SessionRun(int threads) : run_(thread_watch(), threads) {}

 private:
  ThreadWatch::Run run_;
};

}  // namespace norva_ocr::engine
