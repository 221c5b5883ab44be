#include <gtest/gtest.h>

#include <vector>

#include <opencv2/core.hpp>

#include "cpu/host_device.hpp"
#include "cpu/stage_adapters.hpp"
#include "support/paths.hpp"

namespace norva_ocr::cpu {
namespace {

Box rect_box(int x, int y, int w, int h) { return Box{Point{x, y}, Point{x + w, y}, Point{x + w, y + h}, Point{x, y + h}}; }

// rec_short_batch returns no logits row for a single crop, so every crop of a run is dropped.
TEST(CpuRecognizerDropped, RunMultiReportsTheSumOverItsPages) {
  CpuRecognizer rec;
  ASSERT_TRUE(rec.load(norva_test::test_model("rec_short_batch.onnx")));
  const cv::Mat page(100, 300, CV_8UC3, cv::Scalar::all(255));
  const backend::ImageView view = image_view_from_mat(page);
  HostDeviceQueue q;
  testing::internal::CaptureStderr();
  auto multi = rec.run_multi({{view, {rect_box(0, 0, 96, 48), rect_box(100, 0, 96, 48)}},
                              {view, {rect_box(0, 50, 64, 48)}},
                              {view, {}}},
                             q);
  ASSERT_EQ(multi.size(), 3u);
  EXPECT_EQ(rec.dropped_count(), 3);  // 2 + 1 + 0, not the last page's 0
  rec.run(view, {rect_box(0, 0, 96, 48)}, q);
  EXPECT_EQ(rec.dropped_count(), 1);  // a plain run reports itself again
  rec.run(view, {}, q);
  EXPECT_EQ(rec.dropped_count(), 0);
  testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace norva_ocr::cpu
