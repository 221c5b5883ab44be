/*
 * Checks the command queue's contract: committed buffers run one at a time in commit order, each
 * followed by its completion handlers. It also covers failures that skip the rest of a buffer's
 * work, injected failures and stalls, event waits across queues, and behaviour after a fork. Each
 * test gets a new queue on the system default device from the fixture. Destroying that queue
 * inside a test is how pending or stalled buffers get abandoned. Waits use a long timeout so that
 * a hung queue fails an assertion instead of blocking the run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "apple/platform/command_queue.hpp"
#include "apple/platform/host_command_buffer.hpp"
#include "support/forked_child.hpp"

namespace norva_ocr::apple::platform {
namespace {

using Status = CommandBufferStatus;
// Passed in milliseconds to wait_until_completed and the other waits, so a queue that never
// finishes makes the ASSERT fail instead of hanging the test binary.
constexpr uint64_t kLongMs = 60000;  // only reached when something is broken

// A log several threads append to.
struct Trace {
  // Guards lines: work items and completion handlers append from whichever thread runs them, while
  // the test reads from its own thread.
  std::mutex mu;
  std::vector<std::string> lines;
  void add(std::string s) {
    std::lock_guard<std::mutex> lock(mu);
    lines.push_back(std::move(s));
  }
  // Returns a copy taken under the lock, so the comparison works on a snapshot even if other
  // threads are still appending.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mu);
    return lines;
  }
};

// Each test gets a fresh queue; calling queue.reset() inside a test destroys it, and several tests
// rely on that to abandon buffers that have not run.
class AppleCommandQueue : public testing::Test {
 protected:
  Device& device = *system_default_device();
  CommandQueueRef queue = CommandQueue::create(device);
};

// Three buffers of two work items and one handler each; the expected trace puts each buffer's
// handler before the next buffer's first work item, which is also why waiting for the last buffer
// alone is enough.
TEST_F(AppleCommandQueue, RunsBuffersInCommitOrderEachFollowedByItsHandlers) {
  Trace trace;
  std::vector<CommandBufferRef> buffers;
  for (int b = 0; b < 3; ++b) {
    CommandBufferRef cb = queue->command_buffer();
    for (int w = 0; w < 2; ++w)
      encode_host_work(*cb, [&trace, b, w](std::string&) {
        trace.add("b" + std::to_string(b) + "w" + std::to_string(w));
        return true;
      });
    cb->add_completed_handler([&trace, b](CommandBuffer& done) {
      // Logs the handler's view of the status as an int; all three entries are expected to carry
      // the same value, 4.
      trace.add("b" + std::to_string(b) + "h" + std::to_string(static_cast<int>(done.status())));
    });
    buffers.push_back(cb);
  }
  // All encoding finishes before the first commit, so nothing runs while later buffers are still
  // being built.
  for (auto& cb : buffers) cb->commit();
  ASSERT_TRUE(buffers.back()->wait_until_completed(kLongMs));
  EXPECT_EQ(trace.take(), (std::vector<std::string>{"b0w0", "b0w1", "b0h4", "b1w0", "b1w1",
                                                    "b1h4", "b2w0", "b2w1", "b2h4"}));
}

TEST_F(AppleCommandQueue, AFailedBufferSkipsItsRemainingWorkButStillSignals) {
  struct Case {
    const char* name;
    Work failing;
    std::string expected_error;
  };
  // A failure can be a false return with a message, a false return with no message (the queue then
  // supplies a fixed text), or an exception whose what() becomes the error.
  const Case cases[] = {
      {"returns false", [](std::string& e) { e = "boom"; return false; }, "boom"},
      {"returns false silently", [](std::string&) { return false; },
       "encoded work failed without a message"},
      {"throws", [](std::string&) -> bool { throw std::runtime_error("thrown"); }, "thrown"},
  };
  // Counts up across cases (1, 2, 3) while each case makes a new event, so the final check shows
  // the signal carried exactly this case's value.
  uint64_t value = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto event = SharedEvent::create(device);
    bool before = false, after = false;
    CommandBufferRef cb = queue->command_buffer();
    encode_host_work(*cb, [&](std::string&) { return before = true; });
    encode_host_work(*cb, c.failing);
    encode_host_work(*cb, [&](std::string&) { return after = true; });
    // Encoded after the failing work, yet the event is expected to reach the value, so waiters on
    // a failed buffer's event are still released.
    cb->encode_signal(event, ++value);
    cb->commit();
    ASSERT_TRUE(cb->wait_until_completed(kLongMs));
    EXPECT_EQ(cb->status(), Status::kError);
    EXPECT_EQ(cb->error(), c.expected_error);
    EXPECT_TRUE(before);
    // after stays false: once a work item fails, the later items in the same buffer are skipped.
    EXPECT_FALSE(after);
    EXPECT_EQ(event->signaled_value(), value);
  }
}

TEST_F(AppleCommandQueue, InjectedFailureRunsNoWorkAndHitsOnlyTheNextBuffer) {
  // Given only a message, the failure lands on the next buffer committed; that buffer's work never
  // runs, and the one after it completes normally.
  queue->fail_next_command_buffer("injected fault");
  bool ran = false;
  CommandBufferRef failing = queue->command_buffer();
  encode_host_work(*failing, [&](std::string&) { return ran = true; });
  failing->commit();
  CommandBufferRef next = queue->command_buffer();
  encode_host_work(*next, [](std::string&) { return true; });
  next->commit();
  // Waiting on next is enough because buffers run in commit order, so failing has already
  // finished.
  ASSERT_TRUE(next->wait_until_completed(kLongMs));
  EXPECT_EQ(failing->status(), Status::kError);
  EXPECT_EQ(failing->error(), "injected fault");
  EXPECT_FALSE(ran);
  EXPECT_EQ(next->status(), Status::kCompleted);
  EXPECT_EQ(next->error(), "");
}

TEST_F(AppleCommandQueue, InjectedFailureAfterSomeCommitsHitsOnlyThatBuffer) {
  // The count 2 lets two buffers through first, so of four commits only index 2 fails.
  queue->fail_next_command_buffer("third fails", 2);
  std::vector<CommandBufferRef> buffers;
  for (int i = 0; i < 4; ++i) {
    buffers.push_back(queue->command_buffer());
    encode_host_work(*buffers.back(), [](std::string&) { return true; });
    buffers.back()->commit();
  }
  ASSERT_TRUE(buffers.back()->wait_until_completed(kLongMs));
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(buffers[i]->status(), i == 2 ? Status::kError : Status::kCompleted);
  }
  EXPECT_EQ(buffers[2]->error(), "third fails");
}

// Once committed, every encoding call and a second commit throw logic_error, even encode_signal
// with a null event; the buffer itself still runs and completes.
TEST_F(AppleCommandQueue, EncodingAfterCommitIsRefused) {
  CommandBufferRef cb = queue->command_buffer();
  EXPECT_EQ(cb->status(), Status::kNotCommitted);
  cb->commit();
  EXPECT_THROW(encode_host_work(*cb, [](std::string&) { return true; }), std::logic_error);
  EXPECT_THROW(cb->add_completed_handler([](CommandBuffer&) {}), std::logic_error);
  EXPECT_THROW(cb->commit(), std::logic_error);
  EXPECT_THROW(cb->encode_signal(nullptr, 1), std::logic_error);
  ASSERT_TRUE(cb->wait_until_completed(kLongMs));
  EXPECT_EQ(cb->status(), Status::kCompleted);
}

TEST_F(AppleCommandQueue, AStalledBufferHoldsBackTheQueueUntilTheQueueGoes) {
  queue->stall_next_command_buffer();
  std::atomic<bool> later_ran{false};
  CommandBufferRef stalled = queue->command_buffer();
  stalled->commit();
  CommandBufferRef later = queue->command_buffer();
  encode_host_work(*later, [&](std::string&) { return later_ran = true; });
  later->commit();
  // A 20 ms wait times out with the buffer still committed, and the later buffer's work has not
  // run, so a stall blocks everything behind it.
  EXPECT_FALSE(stalled->wait_until_completed(20));
  EXPECT_EQ(stalled->status(), Status::kCommitted);
  EXPECT_FALSE(later_ran.load());

  // The checks right after need no waiting, so the reset has finished the abandon and the later
  // run before it returns.
  queue.reset();  // abandons the stalled buffer, then runs what was committed after it
  EXPECT_EQ(stalled->status(), Status::kError);
  EXPECT_NE(stalled->error().find("stalled"), std::string::npos);
  EXPECT_EQ(later->status(), Status::kCompleted);
  EXPECT_TRUE(later_ran.load());
}

// A slow buffer runs its work late, the buffers after it in turn; destroying the queue
// before it resumes abandons it like a stalled one.
TEST_F(AppleCommandQueue, ASlowBufferRunsLateUnlessTheQueueGoesFirst) {
  Trace trace;
  // A 200 ms stall: the 20 ms wait on slow fails, but waiting for later covers slow as well, since
  // slow's work is traced first.
  queue->stall_next_command_buffer(200);
  CommandBufferRef slow = queue->command_buffer();
  encode_host_work(*slow, [&](std::string&) { trace.add("slow"); return true; });
  slow->commit();
  CommandBufferRef later = queue->command_buffer();
  encode_host_work(*later, [&](std::string&) { trace.add("later"); return true; });
  later->commit();
  EXPECT_FALSE(slow->wait_until_completed(20));
  ASSERT_TRUE(later->wait_until_completed(kLongMs));
  EXPECT_EQ(slow->status(), Status::kCompleted);
  EXPECT_EQ(trace.take(), (std::vector<std::string>{"slow", "later"}));

  // This stall outlasts any wait in the test, so the reset abandons the buffer: it ends in error,
  // and the trace still holds two lines, showing its work never ran.
  queue->stall_next_command_buffer(kLongMs);
  CommandBufferRef abandoned = queue->command_buffer();
  encode_host_work(*abandoned, [&](std::string&) { trace.add("abandoned"); return true; });
  abandoned->commit();
  queue.reset();
  EXPECT_EQ(abandoned->status(), Status::kError);
  EXPECT_EQ(trace.take().size(), 2u);
}

// waiting is committed first on queue but blocks on the event until other's buffer has traced and
// signalled 1, so the trace order crosses the two queues.
TEST_F(AppleCommandQueue, WorkWaitsForAnEventSignalledByAnotherQueue) {
  CommandQueueRef other = CommandQueue::create(device);
  auto event = SharedEvent::create(device);
  Trace trace;
  CommandBufferRef waiting = queue->command_buffer();
  waiting->encode_wait(event, 1);
  encode_host_work(*waiting, [&](std::string&) { trace.add("after wait"); return true; });
  waiting->commit();  // committed first, runs second
  CommandBufferRef signalling = other->command_buffer();
  encode_host_work(*signalling, [&](std::string&) {
    // The sleep gives a broken wait time to run first; if the wait did not hold, "after wait"
    // would come before "signaller".
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    trace.add("signaller");
    return true;
  });
  signalling->encode_signal(event, 1);
  signalling->commit();
  ASSERT_TRUE(waiting->wait_until_completed(kLongMs));
  EXPECT_EQ(trace.take(), (std::vector<std::string>{"signaller", "after wait"}));
}

// A buffer blocked on an event that is never signalled ends in error when its queue is destroyed,
// and the error names the wait.
TEST_F(AppleCommandQueue, ABufferWaitingForAnEventThatNeverComesIsAbandonedWithItsQueue) {
  auto event = SharedEvent::create(device);
  CommandBufferRef cb = queue->command_buffer();
  cb->encode_wait(event, 7);
  cb->commit();
  queue.reset();
  EXPECT_EQ(cb->status(), Status::kError);
  EXPECT_NE(cb->error().find("waiting for an event"), std::string::npos);

  // The temporary queue is destroyed at the end of this statement, so orphan is committed with no
  // queue behind it and fails right away.
  CommandBufferRef orphan = CommandQueue::create(device)->command_buffer();
  orphan->commit();  // its queue is already gone
  EXPECT_EQ(orphan->status(), Status::kError);
}

// A queue made before a fork is dropped in the child without joining its worker, which stayed
// in the parent; the parent's queue serves on.
TEST_F(AppleCommandQueue, AForkedChildDropsAnInheritedQueueWithoutJoiningItsWorker) {
  // Commits an empty buffer and reports whether it completed within the timeout.
  const auto run_one = [&] {
    CommandBufferRef cb = queue->command_buffer();
    cb->commit();
    return cb->wait_until_completed(kLongMs);
  };
  ASSERT_TRUE(run_one());  // the worker runs and now waits for the next buffer
  // The child returns an empty string, and the test expects exactly that back, so any failure
  // reported from the child shows up in this comparison.
  EXPECT_EQ(norva_test::in_forked_child([&]() -> std::string {
              queue.reset();
              return "";
            }, 10),
            "");
  // After the child dropped its copy, the parent's queue still completes a buffer.
  EXPECT_TRUE(run_one());
}

// signaled_value keeps the largest value signalled, so signalling 2 after 3 leaves 3. A wait for a
// value already reached succeeds even with a zero timeout.
TEST_F(AppleCommandQueue, SharedEventValuesOnlyGrowAndWaitsTimeOut) {
  auto event = SharedEvent::create(device);
  EXPECT_EQ(event->signaled_value(), 0u);
  EXPECT_FALSE(event->wait_until_signaled(1, 5));
  event->signal(3);
  event->signal(2);
  EXPECT_EQ(event->signaled_value(), 3u);
  EXPECT_TRUE(event->wait_until_signaled(3, 0));
  EXPECT_TRUE(event->wait_until_signaled(1, UINT64_MAX));  // no deadline overflow
}

}  // namespace
}  // namespace norva_ocr::apple::platform
