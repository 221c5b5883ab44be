// Buffers that work a timed-out wait gave up on may still use. The queue's slow-buffer hook
// makes the wait time out while the work is still to run.
#include "apple/memory/retired_buffers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "apple/apple_test_util.hpp"
#include "apple/device/buffer_registry.hpp"
#include "apple/platform/host_command_buffer.hpp"
#include "support/child.hpp"

namespace norva_ocr::apple {
namespace {

using norva_test::in_child;

// Commits one buffer whose work records that it ran, and waits for it.
bool encode_and_wait(MetalDeviceQueue& q, std::atomic<bool>& ran) {
  const uint64_t mark = q.failure_count();
  platform::CommandBufferRef cb = q.acquire_cb();
  platform::encode_host_work(*cb, [&ran](std::string&) { return ran = true; });
  q.submit_cb(cb);
  return q.sync_ok(mark);
}

TEST(AppleRetiredBuffers, KeptUntilTheWorkTheWaitGaveUpOnHasRun) {
  EXPECT_EXIT(in_child([] {
                test::short_gpu_timeout();
                auto alloc = shared_allocator();
                MetalDeviceQueue q;
                backend::DeviceBuffer own = test::device_alloc(64), page = test::device_alloc(64);
                void* old = own.data;
                // Nothing outstanding: nothing to retire.
                std::atomic<bool> ran{false};
                if (!encode_and_wait(q, ran) || retire_after_timeout(q, {&own}, page.data))
                  return std::string("retired after a wait that finished");
                if (own.data != old) return std::string("buffer moved");

                ran = false;
                q.command_queue().stall_next_command_buffer(test::kSlowBufferMs);
                if (encode_and_wait(q, ran)) return std::string("the slow buffer did not time out");
                if (!retire_after_timeout(q, {&own}, page.data)) return std::string("not retired");
                if (own.data != nullptr) return std::string("the stage kept the buffer");
                if (resolve_buffer(old, nullptr) == nullptr) return std::string("freed while in use");
                if (!alloc->in_use(page.data) || !alloc->in_use(static_cast<char*>(page.data) + 10))
                  return std::string("page not marked");
                if (!test::eventually([&] { return !alloc->in_use(page.data); }))
                  return std::string("page never released");
                if (!ran) return std::string("released before the work ran");
                if (resolve_buffer(old, nullptr) != nullptr) return std::string("retired buffer not freed");
                return std::string();
              }),
              ::testing::ExitedWithCode(0), "");
}

// Whether the work finished is told by the timeline alone: the buffer that releases may end
// in error itself, after the work it waited for has run.
TEST(AppleRetiredBuffers, ReleasedOnceTheWorkFinishedThoughTheReleasingBufferFailed) {
  EXPECT_EXIT(in_child([] {
                test::short_gpu_timeout();
                MetalDeviceQueue q;
                backend::DeviceBuffer own = test::device_alloc(64), page = test::device_alloc(64);
                void* old = own.data;
                std::atomic<bool> ran{false};
                q.command_queue().stall_next_command_buffer(test::kSlowBufferMs);
                if (encode_and_wait(q, ran)) return std::string("the slow buffer did not time out");
                q.command_queue().fail_next_command_buffer("injected");  // the releasing buffer
                if (!retire_after_timeout(q, {&own}, page.data)) return std::string("not retired");
                if (!test::eventually([&] { return !shared_allocator()->in_use(page.data); }))
                  return std::string("page never released");
                if (!ran) return std::string("released before the work ran");
                if (resolve_buffer(old, nullptr) != nullptr) return std::string("retired buffer not freed");
                return std::string();
              }),
              ::testing::ExitedWithCode(0), "");
}

// Work that never finishes keeps what it was given for good: no queue can cancel it, so
// also once its queue is gone (the host queue gives the work up, a device's would leave it
// pending) the page stays marked and the buffers stay allocated, and the log says so.
TEST(AppleRetiredBuffers, KeptForGoodWhenTheWorkNeverFinishes) {
  EXPECT_EXIT(in_child([] {
                test::short_gpu_timeout();
                backend::DeviceBuffer own = test::device_alloc(64), page = test::device_alloc(64);
                void* old = own.data;
                const std::string log = norva_test::capture_stderr([&] {
                  MetalDeviceQueue q;
                  q.command_queue().stall_next_command_buffer();
                  std::atomic<bool> ran{false};
                  encode_and_wait(q, ran);
                  if (!retire_after_timeout(q, {&own}, page.data)) std::fprintf(stderr, "not retired\n");
                });
                if (log.find("not retired") != std::string::npos) return std::string("not retired");
                if (!shared_allocator()->in_use(page.data)) return std::string("page unmarked");
                if (resolve_buffer(old, nullptr) == nullptr) return std::string("retired buffer freed");
                if (log.find("[apple] work a timed-out wait gave up on never finished") == std::string::npos)
                  return "not said: " + log;
                return std::string();
              }),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace norva_ocr::apple
