/*
 * Checks the CPU backend as the registry and the engine see it: registration under "cpu" with
 * "host" as an unlisted alias, its fixed capabilities, the queue, allocator and kernels it hands
 * out, and its host image decoder.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string_view>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "cpu/cpu_backend.hpp"
#include "cpu/host_kernels.hpp"
#include "norva_ocr/backend/backend.hpp"

namespace norva_ocr::cpu {
namespace {

TEST(CpuBackendRegistry, CpuIsListedAndReachableByNameAndAlias) {
  auto names = backend::available_backends();
  EXPECT_NE(std::find(names.begin(), names.end(), std::string_view("cpu")), names.end());
  // "host" is reachable as an alias but does not appear among the listed names.
  EXPECT_EQ(std::find(names.begin(), names.end(), std::string_view("host")), names.end());

  for (std::string_view name : {"cpu", "host"}) {
    auto b = backend::make_backend(name);
    ASSERT_NE(b, nullptr) << name;
    EXPECT_NE(dynamic_cast<CpuBackend*>(b.get()), nullptr) << name;
    EXPECT_EQ(b->caps().name, "cpu");
  }
  // Lookup is case sensitive, so "CPU" finds nothing.
  EXPECT_EQ(backend::make_backend("CPU"), nullptr);
}

TEST(CpuBackend, CapsAndConcurrencyFromLastPositiveLoad) {
  CpuBackend b;
  backend::BackendCaps c = b.caps();
  EXPECT_EQ(c.kind, backend::kHost);
  EXPECT_FALSE(c.device_decode);
  EXPECT_FALSE(c.native_kernels);
  EXPECT_FALSE(c.native_graphs);
  EXPECT_EQ(c.concurrency, 4);
  EXPECT_EQ(c.max_device_batch, 1);
  EXPECT_EQ(c.engine_mode, backend::kModeOnnx);
  EXPECT_FALSE(c.unified_memory);
  EXPECT_TRUE(c.layout_on_host);
  EXPECT_EQ(c.feature_count, 15);
  EXPECT_EQ(c.max_page_side, 0);

  // A positive concurrency in the config replaces the default of 4, and later loads whose value is
  // not positive keep it.
  backend::BackendConfig cfg;
  cfg.concurrency = 7;
  b.load_stages(cfg);
  EXPECT_EQ(b.caps().concurrency, 7);
  cfg.concurrency = 0;  // not positive: the stored value stays
  b.load_stages(cfg);
  EXPECT_EQ(b.caps().concurrency, 7);
}

TEST(CpuBackend, HandsOutHostQueuesAndOneSharedAllocator) {
  CpuBackend b;
  auto q = b.make_queue();
  ASSERT_NE(q, nullptr);
  EXPECT_FALSE(q->is_async());
  // Both calls return the same shared allocator.
  EXPECT_EQ(b.allocator(), b.allocator());
  EXPECT_EQ(b.allocator()->kind(), backend::kHost);
  EXPECT_FALSE(b.make_orient_func());  // no orientation model before any load
  EXPECT_NE(dynamic_cast<HostKernels*>(b.make_kernels().get()), nullptr);
}

TEST(CpuBackend, ImageDecoderDecodesOnTheHost) {
  CpuBackend b;
  auto decode = b.make_image_decoder();
  ASSERT_TRUE(decode);
  std::vector<uint8_t> jpeg;
  ASSERT_TRUE(cv::imencode(".jpg", cv::Mat(12, 34, CV_8UC3, cv::Scalar::all(50)), jpeg));
  cv::Mat m = decode(jpeg.data(), jpeg.size());
  // cv::Size is width by height, so the 12-row, 34-column image compares equal to Size(34, 12).
  // Bytes that are not an image decode to an empty Mat.
  EXPECT_EQ(m.size(), cv::Size(34, 12));
  const uint8_t junk[4] = {1, 2, 3, 4};
  EXPECT_TRUE(decode(junk, sizeof junk).empty());
}

}  // namespace
}  // namespace norva_ocr::cpu
