/*
 * Tests for MetalDeviceQueue: batching of encoded work into one command buffer, events recorded
 * and waited on across queues, failure counting read through sync_ok, and the GPU timeout taken
 * from NORVA_APPLE_GPU_TIMEOUT_MS. All work goes in through the local encode helper, and results
 * are read only after synchronize, sync_ok or an event wait. Tests that set the environment or
 * stall a buffer run in a child process through in_child. Each child closure returns an empty
 * string on success and a message otherwise, and the test expects exit code 0.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "apple/platform/host_command_buffer.hpp"
#include "apple/queue/metal_device_queue.hpp"
#include "support/child.hpp"

namespace norva_ocr::apple {
namespace {

using platform::CommandBufferStatus;

// Substring test used to find the expected lines in captured stderr.
bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Encodes one closure through the stage path: acquire, encode, submit.
void encode(MetalDeviceQueue& q, platform::Work work) {
  // Inside a batch this returns the batch's open buffer on every call, so successive encode calls
  // land in one buffer, and submit_cb leaves it uncommitted until the batch ends.
  platform::CommandBufferRef cb = q.acquire_cb();
  platform::encode_host_work(*cb, std::move(work));
  q.submit_cb(cb);
}

TEST(AppleMetalQueue, WorkBetweenBeginAndEndBatchIsOneCommandBuffer) {
  MetalDeviceQueue q;
  std::vector<int> ran;  // written on the queue's thread, read after synchronize
  EXPECT_FALSE(q.in_batch());
  // Outside a batch the native handle is the command queue itself; inside one it becomes the open
  // command buffer, as the check below shows.
  EXPECT_EQ(q.native_handle(), &q.command_queue());
  {
    BatchScope batch(q);
    EXPECT_TRUE(q.in_batch());
    platform::CommandBufferRef first = q.acquire_cb();
    EXPECT_EQ(q.native_handle(), first.get());
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(q.acquire_cb(), first);
      encode(q, [&ran, i](std::string&) { ran.push_back(i); return true; });
    }
    // Submitting inside the batch has not committed anything; the commit happens when BatchScope
    // goes out of scope.
    EXPECT_EQ(first->status(), CommandBufferStatus::kNotCommitted);
  }
  EXPECT_FALSE(q.in_batch());
  auto event = q.make_event();
  q.record(*event);
  EXPECT_EQ(static_cast<MetalDeviceEvent&>(*event).value(), 2u);  // the batch, then the record
  // Mark 0 is the failure count of a fresh queue, so true means no buffer failed since
  // construction.
  EXPECT_TRUE(q.sync_ok(0));
  EXPECT_TRUE(event->query());
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
}

TEST(AppleMetalQueue, BatchScopeEndsTheBatchWhenAnExceptionLeaves) {
  MetalDeviceQueue q;
  std::atomic<bool> ran{false};
  try {
    BatchScope batch(q);
    // The assignment yields true, which the work returns as its success.
    encode(q, [&](std::string&) { return ran = true; });
    // The throw leaves the scope, and BatchScope's destructor still ends the batch, so the encoded
    // work is committed and synchronize below runs it.
    throw std::runtime_error("stage failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(q.in_batch());
  q.synchronize();
  EXPECT_TRUE(ran.load());
}

TEST(AppleMetalQueue, SynchronizeWithAnOpenBatchSubmitsItAndKeepsTheBatchOpen) {
  MetalDeviceQueue q;
  std::atomic<bool> ran{false};
  q.begin_batch();
  platform::CommandBufferRef open = q.acquire_cb();
  encode(q, [&](std::string&) { return ran = true; });
  // With a batch open, synchronize logs the logic error but still commits the open buffer and
  // waits for it (kCompleted). It keeps the batch flag set, so the next acquire_cb gets a fresh
  // buffer.
  const std::string log = norva_test::capture_stderr([&] { q.synchronize(); });
  EXPECT_TRUE(contains(log, "[apple] DeviceQueue::synchronize() called with a batch OPEN — that "
                            "is a logic error"));
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(open->status(), CommandBufferStatus::kCompleted);
  EXPECT_TRUE(q.in_batch());
  EXPECT_NE(q.acquire_cb(), open);
  q.end_batch();
  EXPECT_FALSE(q.in_batch());
}

TEST(AppleMetalQueue, IdleOperationsChangeNothing) {
  MetalDeviceQueue q;
  // Called with nothing open, each of these returns without effect, and none of the checks below
  // sees a change.
  q.end_batch();  // without begin_batch: only the flag
  q.flush();      // without a batch: nothing
  EXPECT_FALSE(q.in_batch());
  // An event with a null timeline: waiting on it does nothing and query reports it done.
  MetalDeviceEvent no_timeline(nullptr);
  q.wait(no_timeline);
  EXPECT_EQ(q.native_handle(), &q.command_queue());
  // An idle synchronize writes nothing to stderr, and sync_ok with the current count as mark
  // holds.
  const std::string log = norva_test::capture_stderr([&] {
    q.synchronize();
    EXPECT_TRUE(q.sync_ok(q.failure_count()));
  });
  EXPECT_EQ(log, "");

  // An event that was never recorded already counts as complete, and its synchronize returns
  // without blocking.
  auto never_recorded = q.make_event();
  EXPECT_TRUE(never_recorded->query());
  never_recorded->synchronize();
  EXPECT_TRUE(no_timeline.query());
}

TEST(AppleMetalQueue, EventsAreRecordedOnlyOnTheirOwnQueue) {
  MetalDeviceQueue a, b;
  auto event = a.make_event();
  // Recording on a queue that did not make the event is refused with a log line, and its value
  // stays 0; the owning queue can still record it.
  const std::string log = norva_test::capture_stderr([&] { b.record(*event); });
  EXPECT_TRUE(contains(log, "[apple] record: the event was not made by this queue"));
  EXPECT_EQ(static_cast<MetalDeviceEvent&>(*event).value(), 0u);
  a.record(*event);
  event->synchronize();
  EXPECT_TRUE(event->query());
}

TEST(AppleMetalQueue, AQueueWaitingOnAnotherQueuesEventRunsAfterIt) {
  MetalDeviceQueue producer, consumer;
  // The two closures run on two different queues' threads, so the shared order vector is guarded.
  std::mutex mu;
  std::vector<std::string> order;
  auto note = [&](const char* what) {
    std::lock_guard<std::mutex> lock(mu);
    order.push_back(what);
  };
  encode(producer, [&](std::string&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    note("producer");
    return true;
  });
  auto ready = producer.make_event();
  producer.record(*ready);
  // The consumer's later work waits for the producer's record. So "consumer" is noted after
  // "producer" even though the producer sleeps 20 ms first.
  consumer.wait(*ready);
  encode(consumer, [&](std::string&) { note("consumer"); return true; });
  EXPECT_TRUE(consumer.sync_ok(0));
  EXPECT_EQ(order, (std::vector<std::string>{"producer", "consumer"}));
}

TEST(AppleMetalQueue, AFailedCommandBufferIsCountedAndRefusedBySyncOk) {
  struct Case {
    const char* name;
    bool inject;
    platform::Work work;
    std::string error;
  };
  // Two ways a buffer fails: a fault injected by the command queue, or work that returns false
  // after writing its error text. Either way that text appears in the failure log.
  const Case cases[] = {
      {"injected", true, [](std::string&) { return true; }, "injected fault"},
      {"work reports failure", false, [](std::string& e) { e = "kernel fault"; return false; },
       "kernel fault"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MetalDeviceQueue q;
    // The error count is process-wide, so only its rise by one is checked, not its value.
    const uint64_t process_before = command_buffer_error_count();
    const uint64_t mark = q.failure_count();
    bool ok = true;
    // The handler logs on the queue's thread, so the capture spans submission and wait.
    const std::string log = norva_test::capture_stderr([&] {
      if (c.inject) q.command_queue().fail_next_command_buffer("injected fault");
      {
        BatchScope batch(q);
        encode(q, c.work);
      }
      // sync_ok(mark) turns false once failure_count passes the mark; here it goes from 0 to 1.
      ok = q.sync_ok(mark);
    });
    EXPECT_FALSE(ok);
    EXPECT_EQ(q.failure_count(), mark + 1);
    EXPECT_EQ(command_buffer_error_count(), process_before + 1);
    EXPECT_TRUE(contains(log, "[apple] COMMAND BUFFER FAILED: status=5 error=" + c.error +
                                  " — every device buffer"));
    EXPECT_TRUE(contains(log, "[apple] 1 command buffer(s) FAILED on this queue while "
                              "producing this result (mark=0 now=1, timeline want=1)"));
    // A later result whose mark follows the failure reads again.
    const uint64_t next = q.failure_count();
    encode(q, [](std::string&) { return true; });
    EXPECT_TRUE(q.sync_ok(next));
  }
}

TEST(AppleMetalQueue, GpuTimeOutIsReadOnceAndClamped) {
  struct Case {
    const char* value;
    uint32_t ms;
  };
  // Unset or non-numeric ("5s") gives 30000, "0" is raised to 1, 100000000 is lowered to 86400000,
  // and 250 stays. Setting "7" after the first call changes nothing, because the value is read
  // once, which is why each case runs in its own child.
  for (const Case c : {Case{nullptr, 30000}, Case{"0", 1}, Case{"100000000", 86400000},
                       Case{"5s", 30000}, Case{"250", 250}}) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    EXPECT_EXIT(norva_test::in_child([&] {
                  if (c.value) setenv("NORVA_APPLE_GPU_TIMEOUT_MS", c.value, 1);
                  else unsetenv("NORVA_APPLE_GPU_TIMEOUT_MS");
                  const uint32_t first = gpu_timeout_ms();
                  setenv("NORVA_APPLE_GPU_TIMEOUT_MS", "7", 1);
                  if (first != c.ms || gpu_timeout_ms() != c.ms)
                    return "got " + std::to_string(first);
                  return std::string();
                }),
                testing::ExitedWithCode(0), "");
  }
}

// With a 50 ms timeout and a stalled buffer, sync_ok, synchronize and the event wait each log a
// timeout and return instead of blocking. The value 2 waited for is the encode's submission
// followed by the record, and the stall keeps the signalled value at 0.
TEST(AppleMetalQueue, AHungCommandBufferTimesOutInsteadOfBlocking) {
  EXPECT_EXIT(norva_test::in_child([] {
                setenv("NORVA_APPLE_GPU_TIMEOUT_MS", "50", 1);
                auto q = std::make_unique<MetalDeviceQueue>();
                q->command_queue().stall_next_command_buffer();
                const uint64_t mark = q->failure_count();
                encode(*q, [](std::string&) { return true; });
                auto event = q->make_event();
                q->record(*event);
                bool ok = true;
                const std::string log = norva_test::capture_stderr([&] {
                  ok = q->sync_ok(mark);
                  q->synchronize();
                  event->synchronize();
                });
                if (ok) return std::string("sync_ok read a hung result");
                if (!contains(log, "[apple] queue synchronize TIMED OUT waiting for 2 (signalled "
                                   "0) — treating this page's device buffers as UNDEFINED"))
                  return "sync_ok line: " + log;
                if (!contains(log, "[apple] queue synchronize timed out waiting for 2 (signalled "
                                   "0) — GPU fault or lost command buffer"))
                  return "synchronize line: " + log;
                if (!contains(log, "[apple] event wait timed out at value 2 (signalled 0)"))
                  return "event line: " + log;
                if (event->query()) return std::string("event done");
                q.reset();  // waits once more, then abandons the hung buffer
                return std::string();
              }),
              testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace norva_ocr::apple
