// The Apple backend's host layout stage on device pages: the page's writes are waited for
// before the host reads it, in place when the allocator's memory is host-readable, through
// a staging copy otherwise.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "apple/apple_test_util.hpp"
#include "apple/memory/metal_allocator.hpp"
#include "apple/stages/host_layout_on_device.hpp"
#include "support/child.hpp"
#include "support/log_lines.hpp"
#include "support/paths.hpp"

namespace norva_ocr::apple::detail {
namespace {

using norva_test::test_model;

// A device queue that only logs its waits.
class LoggingQueue final : public backend::DeviceQueue {
 public:
  explicit LoggingQueue(std::vector<std::string>& log) : log_(log) {}
  backend::DeviceKind kind() const override { return backend::kAppleShared; }
  bool is_async() const override { return true; }
  void* native_handle() const override { return nullptr; }
  void record(backend::DeviceEvent&) override {}
  void wait(const backend::DeviceEvent&) override {}
  void synchronize() override { log_.push_back("synchronize"); }
  std::unique_ptr<backend::DeviceEvent> make_event() override { return nullptr; }
  void begin_batch() override {}
  void end_batch() override {}
  bool in_batch() const override { return false; }
  void flush() override {}

 private:
  std::vector<std::string>& log_;
};

// Memory the host cannot read in place: every read goes through copy_d2h, which is logged.
class OpaqueAllocator final : public backend::IDeviceAllocator {
 public:
  explicit OpaqueAllocator(std::vector<std::string>& log) : log_(log) {}
  backend::DeviceKind kind() const override { return static_cast<backend::DeviceKind>(1); }
  void* allocate(size_t) override { return nullptr; }
  void free(void*) override {}
  void* allocate_host(size_t) override { return nullptr; }
  void free_host(void*) override {}
  void copy_h2d(void*, const void*, size_t, backend::DeviceQueue&) override {}
  void copy_d2h(void* dst, const void* src, size_t bytes, backend::DeviceQueue&) override {
    log_.push_back("copy_d2h " + std::to_string(bytes));
    std::memcpy(dst, src, bytes);
  }
  void copy_d2d(void*, const void*, size_t, backend::DeviceQueue&) override {}

 private:
  std::vector<std::string>& log_;
};

// layout_echo reports round(100 x mean) of the blue plane as the order of its region at
// x1 = 1 and of the red plane at x1 = 200.
int blue_order(const std::vector<layout::LayoutBox>& regions) {
  for (const layout::LayoutBox& r : regions)
    if (r.box[0][0] == 1) return r.order;
  return -1;
}
int red_order(const std::vector<layout::LayoutBox>& regions) {
  for (const layout::LayoutBox& r : regions)
    if (r.box[0][0] == 200) return r.order;
  return -1;
}

// A blue page (B 255, G 0, R 0), 400 x 400, with `pad` spare bytes per row.
std::vector<uint8_t> blue_page(size_t stride) {
  std::vector<uint8_t> bytes(stride * 400, 0x77);
  for (int y = 0; y < 400; ++y)
    for (int x = 0; x < 400; ++x) {
      uint8_t* px = bytes.data() + y * stride + x * 3;
      px[0] = 255, px[1] = 0, px[2] = 0;
    }
  return bytes;
}

TEST(AppleHostLayout, MetalPageIsReadInPlaceAfterTheQueueIsWaitedFor) {
  std::vector<std::string> log;
  LoggingQueue queue(log);
  HostLayoutOnDevice layout(shared_allocator());
  ASSERT_TRUE(layout.load(test_model("layout_echo.onnx")));
  ASSERT_TRUE(layout.loaded());

  const size_t stride = 400 * 3 + 16;
  backend::DeviceBuffer page = test::device_alloc(stride * 400);
  const std::vector<uint8_t> bytes = blue_page(stride);
  std::memcpy(page.data, bytes.data(), bytes.size());
  const backend::ImageView view{test::as<uint8_t>(page), stride, 400, 400, backend::kAppleShared};

  const auto regions = layout.run(view, 400, 400, 0.3f, queue);
  EXPECT_EQ(log, std::vector<std::string>{"synchronize"});
  EXPECT_EQ(blue_order(regions), 100);
  EXPECT_EQ(red_order(regions), 0);
}

TEST(AppleHostLayout, OpaqueDevicePageIsCopiedAfterTheQueueIsWaitedFor) {
  std::vector<std::string> log;
  LoggingQueue queue(log);
  HostLayoutOnDevice layout(std::make_shared<OpaqueAllocator>(log));
  ASSERT_TRUE(layout.load(test_model("layout_echo.onnx")));

  const size_t stride = 400 * 3 + 8;
  const std::vector<uint8_t> bytes = blue_page(stride);
  const backend::ImageView view{bytes.data(), stride, 400, 400, backend::kAppleShared};
  const auto regions = layout.run(view, 400, 400, 0.3f, queue);
  EXPECT_EQ(log, (std::vector<std::string>{"synchronize", "copy_d2h " + std::to_string(stride * 400)}));
  EXPECT_EQ(blue_order(regions), 100);

  // The staging buffer is reused: a smaller page copies only its own bytes.
  log.clear();
  const backend::ImageView small{bytes.data(), stride, 200, 400, backend::kAppleShared};
  layout.run(small, 200, 400, 0.3f, queue);
  EXPECT_EQ(log, (std::vector<std::string>{"synchronize", "copy_d2h " + std::to_string(stride * 200)}));
}

TEST(AppleHostLayout, HostPagesAndEmptyViewsWaitForNothing) {
  std::vector<std::string> log;
  LoggingQueue queue(log);
  HostLayoutOnDevice layout(std::make_shared<OpaqueAllocator>(log));
  ASSERT_TRUE(layout.load(test_model("layout_echo.onnx")));

  const std::vector<uint8_t> bytes = blue_page(400 * 3);
  const backend::ImageView host{bytes.data(), 0, 400, 400, backend::kHost};
  EXPECT_EQ(blue_order(layout.run(host, 400, 400, 0.3f, queue)), 100);
  for (const backend::ImageView& empty : {backend::ImageView{nullptr, 0, 400, 400, backend::kAppleShared},
                                          backend::ImageView{bytes.data(), 0, 0, 400, backend::kAppleShared},
                                          backend::ImageView{bytes.data(), 0, 400, 0, backend::kAppleShared}})
    EXPECT_TRUE(layout.run(empty, empty.rows, empty.cols, 0.3f, queue).empty());
  EXPECT_TRUE(log.empty());
}

// This runtime has no CoreML provider: the stage says so and runs on the CPU provider.
TEST(AppleHostLayout, LoadAsksForCoreMLAndFailsOnABrokenModel) {
  HostLayoutOnDevice layout(shared_allocator());
  bool ok = false;
  const std::string err =
      norva_test::capture_stderr([&] { ok = layout.load(test_model("layout_echo.onnx")); });
  EXPECT_TRUE(ok);
  const auto unavailable = norva_ocr::testing_support::find_log_line(err, "layout: CoreML unavailable");
  ASSERT_TRUE(unavailable.has_value()) << err;
  EXPECT_EQ(unavailable->level, "warn");  // asked for, so the fallback is worth knowing
  EXPECT_FALSE(layout.load(test_model("garbage.onnx")));
  EXPECT_FALSE(layout.loaded());
  EXPECT_FALSE(layout.load(test_model("layout_input_x.onnx")));
  EXPECT_THROW(HostLayoutOnDevice(nullptr), std::invalid_argument);
}

// The pipeline tells a failed run from a page without regions through the stage.
TEST(AppleHostLayout, FailedRunIsReportedForThatRunOnly) {
  std::vector<std::string> log;
  LoggingQueue queue(log);
  HostLayoutOnDevice layout(shared_allocator());
  ASSERT_TRUE(layout.load(test_model("layout_run_fails.onnx")));
  const std::vector<uint8_t> bytes = blue_page(400 * 3);
  const backend::ImageView host{bytes.data(), 0, 400, 400, backend::kHost};
  norva_test::capture_stderr([&] { EXPECT_TRUE(layout.run(host, 400, 400, 0.3f, queue).empty()); });
  EXPECT_EQ(layout.failure_reason().rfind("the layout model run failed (", 0), 0u) << layout.failure_reason();
  // An empty view never reaches the model: the earlier failure is not its own.
  EXPECT_TRUE(layout.run(backend::ImageView{}, 0, 0, 0.3f, queue).empty());
  EXPECT_EQ(layout.failure_reason(), "");
}

}  // namespace
}  // namespace norva_ocr::apple::detail
