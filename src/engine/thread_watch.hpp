#pragma once
// Watches the intra-op threads of the ONNX Runtime sessions at work at the same moment, and
// warns once per process when they first outnumber the usable cores: several pipelines, each
// with sessions sized for the whole machine, then fight over the cores (and with spinning
// idle threads lose most of their speed). Sessions on the shared pool add nothing. Sessions
// of one pipeline run one after another, so a single pipeline at the default thread counts
// never trips it.

#include <atomic>

namespace norva_ocr::engine {

class ThreadWatch {
 public:
  explicit ThreadWatch(int cores) : cores_(cores) {}
  ThreadWatch(const ThreadWatch&) = delete;
  ThreadWatch& operator=(const ThreadWatch&) = delete;

  // A run of a session with `threads` intra-op threads begins / ends.
  void enter(int threads);
  void leave(int threads);
  int running() const { return running_.load(std::memory_order_relaxed); }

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
  std::atomic<int> running_{0};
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
