#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "analysis/recognition/side_worker.hpp"
#include "support/forked_child.hpp"

namespace norva_ocr::recognition {
namespace {

TEST(SideWorker, RunsJobsOneAtATimeOnItsOwnThread) {
  SideWorker worker;
  worker.wait();  // nothing started: returns at once
  const std::thread::id caller = std::this_thread::get_id();
  std::vector<int> order;
  std::thread::id seen;
  for (int i = 0; i < 100; ++i) {
    auto job = [&] {
      order.push_back(i);
      seen = std::this_thread::get_id();
    };
    worker.start(job);
    worker.wait();
  }
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
  EXPECT_NE(seen, caller);
}

TEST(SideWorker, RunsBesideTheCaller) {
  // The job waits for the caller, so it can only finish if it runs while the caller works.
  SideWorker worker;
  std::atomic<bool> caller_done{false};
  auto job = [&] {
    while (!caller_done.load()) std::this_thread::yield();
  };
  worker.start(job);
  caller_done.store(true);
  worker.wait();
}

TEST(SideWorker, JobExceptionsReachWaitOnceAndTheWorkerGoesOn) {
  SideWorker worker;
  auto failing = [] { throw std::runtime_error("crop failed"); };
  worker.start(failing);
  try {
    worker.wait();
    FAIL() << "the job's exception was lost";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "crop failed");
  }
  worker.wait();  // already collected
  int ran = 0;
  auto fine = [&] { ++ran; };
  worker.start(fine);
  worker.wait();
  EXPECT_EQ(ran, 1);
}

TEST(SideWorker, StartingTwiceWithoutWaitIsRefused) {
  SideWorker worker;
  std::atomic<bool> release{false};
  auto job = [&] {
    while (!release.load()) std::this_thread::yield();
  };
  worker.start(job);
  EXPECT_THROW(worker.start(job), std::logic_error);
  release.store(true);
  worker.wait();
}

TEST(SideWorker, DestructionWaitsForTheRunningJob) {
  std::atomic<bool> finished{false};
  auto job = [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    finished.store(true);
  };
  {
    SideWorker worker;
    worker.start(job);
  }
  EXPECT_TRUE(finished.load());
}

// In a forked child the helper thread stayed in the parent, waiting on the worker's condition
// variable: the child never waits on it or destroys its state, and a new worker serves there.
TEST(SideWorkerFork, AChildLeavesTheParentsThreadAloneAndStartsItsOwn) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer ends a child that starts threads after a multi-threaded fork";
#endif
  auto idle = std::make_unique<SideWorker>();
  int ran = 0;
  auto job = [&] { ++ran; };
  idle->start(job);
  idle->wait();
  // A worker whose job is still running at the fork: in the child it never finishes.
  auto busy = std::make_unique<SideWorker>();
  std::atomic<bool> running{false}, release{false};
  auto blocked = [&] {
    running.store(true);
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  busy->start(blocked);
  // Fork once the job runs, not while its thread is still starting: a thread caught starting
  // may hold the allocator's locks (the address sanitizer's do not survive a fork), and the
  // child would then block in its first allocation.
  while (!running.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string child = norva_test::in_forked_child([&]() -> std::string {
    if (!idle->inherited() || !busy->inherited()) return "workers made before the fork should be inherited";
    busy->wait();  // no job of this process runs there: returns at once
    try {
      idle->start(job);
      return "an inherited worker took a job";
    } catch (const std::logic_error&) {
    }
    idle.reset();
    busy.reset();
    SideWorker fresh;
    if (fresh.inherited()) return "a worker made in the child counts as inherited";
    fresh.start(job);
    fresh.wait();
    return ran == 2 ? "" : "the child's worker did not run the job";
  });
  EXPECT_EQ(child, "");
  EXPECT_FALSE(idle->inherited());
  release.store(true);
  busy->wait();
}

}  // namespace
}  // namespace norva_ocr::recognition
