#pragma once
// Platform seam: a serial queue of host tasks and a counting semaphore, used to hand work to
// and from a framework thread (on Apple machines libdispatch; on the host,
// host_dispatch.cpp, one worker thread per queue).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace norva_ocr::apple::platform {

class SerialQueue {
 public:
  struct Impl;

  explicit SerialQueue(std::string label);
  // Runs every task already submitted, then returns.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const;
  // Tasks run one at a time, in submission order, on the queue's own thread. A task that
  // throws is logged to the system log and the queue goes on.
  void async(std::function<void()> task);

 private:
  std::unique_ptr<Impl> impl_;
};

class Semaphore {
 public:
  struct Impl;

  explicit Semaphore(int64_t initial);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  void signal();
  // Waits for a count, without time-out.
  void wait();
  // False when `timeout_ms` passed without a count.
  bool wait_for(uint64_t timeout_ms);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace norva_ocr::apple::platform
