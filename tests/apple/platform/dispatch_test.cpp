#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "apple/platform/dispatch.hpp"
#include "support/child.hpp"
#include "support/forked_child.hpp"

namespace norva_ocr::apple::platform {
namespace {

TEST(AppleDispatch, SerialQueueRunsTasksInOrderOnItsOwnThreadAndDrainsOnDestruction) {
  std::vector<int> order;  // touched by the queue's thread only until it is destroyed
  std::atomic<bool> off_caller{true};
  const auto caller = std::this_thread::get_id();
  std::string log = norva_test::capture_stderr([&] {
    SerialQueue queue("norva.test");
    EXPECT_EQ(queue.label(), "norva.test");
    for (int i = 0; i < 50; ++i) {
      queue.async([&, i] {
        if (std::this_thread::get_id() == caller) off_caller = false;
        if (i == 10) throw std::runtime_error("task ten");
        order.push_back(i);
      });
    }
  });
  ASSERT_EQ(order.size(), 49u);
  for (size_t k = 1; k < order.size(); ++k) EXPECT_LT(order[k - 1], order[k]);
  EXPECT_TRUE(off_caller.load());
  EXPECT_NE(log.find("[apple] task on dispatch queue norva.test threw: task ten"),
            std::string::npos);
}

// A queue made before a fork is dropped in the child without joining its worker, which stayed
// in the parent; the parent's queue serves on and drains when it goes.
TEST(AppleDispatch, AForkedChildDropsAnInheritedQueueWithoutJoiningItsWorker) {
  auto queue = std::make_unique<SerialQueue>("norva.fork");
  std::atomic<int> ran{0};
  queue->async([&] { ++ran; });
  while (ran.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(norva_test::in_forked_child([&]() -> std::string {
              queue.reset();
              return "";
            }, 10),
            "");
  queue->async([&] { ++ran; });
  queue.reset();
  EXPECT_EQ(ran.load(), 2);
}

TEST(AppleDispatch, SemaphoreCountsSignalsAndTimesOut) {
  Semaphore sem(0);
  EXPECT_FALSE(sem.wait_for(5));
  sem.signal();
  sem.signal();
  EXPECT_TRUE(sem.wait_for(0));
  sem.wait();
  EXPECT_FALSE(sem.wait_for(0));

  SerialQueue queue("norva.test.handover");
  std::atomic<int> value{0};
  queue.async([&] {
    value = 42;
    sem.signal();
  });
  sem.wait();
  EXPECT_EQ(value.load(), 42);
}

// A one-shot hand-over: the waiter destroys the semaphore as soon as its wait returns, while
// the signalling thread may still be inside `signal` (ThreadSanitizer sees any late touch).
TEST(AppleDispatch, SemaphoreMayGoAsSoonAsItsWaitReturns) {
  for (int round = 0; round < 200; ++round) {
    auto sem = std::make_unique<Semaphore>(0);
    std::thread signaller([s = sem.get()] { s->signal(); });
    sem->wait();
    sem.reset();
    signaller.join();
  }
}

}  // namespace
}  // namespace norva_ocr::apple::platform
