// Buffers that work a timed-out wait gave up on may still use. The queue's slow-buffer hook
// makes the wait time out while the work is still to run.
#include "apple/memory/retired_buffers.hpp"

#include <gtest/gtest.h>

#include <atomic>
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

// A buffer that never finishes is abandoned with its queue: what it held is released then.
TEST(AppleRetiredBuffers, ReleasedWhenTheQueueAbandonsHungWork) {
  EXPECT_EXIT(in_child([] {
                test::short_gpu_timeout();
                backend::DeviceBuffer own = test::device_alloc(64), page = test::device_alloc(64);
                void* old = own.data;
                {
                  MetalDeviceQueue q;
                  q.command_queue().stall_next_command_buffer();
                  std::atomic<bool> ran{false};
                  encode_and_wait(q, ran);
                  if (!retire_after_timeout(q, {&own}, page.data)) return std::string("not retired");
                }
                if (shared_allocator()->in_use(page.data)) return std::string("page still marked");
                if (resolve_buffer(old, nullptr) != nullptr) return std::string("retired buffer not freed");
                return std::string();
              }),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace norva_ocr::apple
