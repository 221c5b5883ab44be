/*
 * Checks the host allocator, queue and event, and the conversions between cv::Mat and ImageView
 * that share the same pixel memory.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include <opencv2/core.hpp>

#include "cpu/host_device.hpp"

namespace norva_ocr::cpu {
namespace {

TEST(HostAllocator, AllocatesAlignedRoundedBlocksAndNullForZero) {
  HostAllocator a;
  // A zero-byte request gets null from both allocate and allocate_host.
  EXPECT_EQ(a.allocate(0), nullptr);
  EXPECT_EQ(a.allocate_host(0), nullptr);
  for (size_t n : {size_t{1}, size_t{63}, size_t{64}, size_t{1000}}) {
    auto* p = static_cast<uint8_t*>(a.allocate(n));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
    // Blocks are 64-byte aligned and rounded up to a multiple of 64, so the test may write the
    // whole rounded size: 1 and 63 give 64, 64 stays 64, and 1000 gives 1024.
    std::memset(p, 0xAB, (n + 63) / 64 * 64);  // the rounded block is ours (ASan checks)
    a.free(p);
  }
  // Freeing null is allowed.
  a.free(nullptr);
  EXPECT_TRUE(a.host_accessible());
  EXPECT_EQ(a.kind(), backend::kHost);
}

TEST(HostAllocator, CopiesIgnoreTheQueue) {
  HostAllocator a;
  HostDeviceQueue q;
  std::vector<uint8_t> src{1, 2, 3, 4}, mid(4), dst(4), last(4);
  // Each copy has finished by the time it returns, so the bytes go host to device, device to
  // device, and device to host, and match without any queue synchronisation.
  a.copy_h2d(mid.data(), src.data(), 4, q);
  a.copy_d2d(dst.data(), mid.data(), 4, q);
  a.copy_d2h(last.data(), dst.data(), 4, q);
  EXPECT_EQ(last, src);
}

TEST(HostDeviceQueue, IsSynchronousAndTracksBatch) {
  HostDeviceQueue q;
  EXPECT_EQ(q.kind(), backend::kHost);
  EXPECT_FALSE(q.is_async());
  EXPECT_EQ(q.native_handle(), nullptr);
  EXPECT_FALSE(q.in_batch());
  q.begin_batch();
  EXPECT_TRUE(q.in_batch());
  q.flush();
  EXPECT_TRUE(q.in_batch());  // flush submits but keeps batching
  q.end_batch();
  EXPECT_FALSE(q.in_batch());

  auto ev = q.make_event();
  ASSERT_NE(ev, nullptr);
  q.record(*ev);
  q.wait(*ev);
  ev->synchronize();
  // Events on this queue report complete right after recording.
  EXPECT_TRUE(ev->query());
  EXPECT_EQ(ev->kind(), backend::kHost);
  EXPECT_EQ(ev->native_handle(), nullptr);
}

TEST(ImageViewFromMat, KeepsStrideAndWrapsBackWithoutCopy) {
  cv::Mat page(10, 20, CV_8UC3, cv::Scalar(1, 2, 3));
  cv::Mat roi = page(cv::Rect(5, 2, 8, 4));  // stride larger than cols * 3
  backend::ImageView v = image_view_from_mat(roi);
  EXPECT_EQ(v.data, roi.data);
  // The ROI keeps its parent's stride: 20 columns x 3 bytes = 60, not 8 x 3 = 24.
  EXPECT_EQ(v.row_bytes, 60u);
  EXPECT_EQ(v.rows, 4);
  EXPECT_EQ(v.cols, 8);
  EXPECT_EQ(v.kind, backend::kHost);

  cv::Mat back = mat_from_view(v);
  // Wrapping the view back into a Mat points at the same pixels with the same step.
  EXPECT_EQ(back.data, roi.data);
  EXPECT_EQ(back.step[0], 60u);

  backend::ImageView packed{roi.data, 0, 4, 8, backend::kHost};
  EXPECT_EQ(mat_from_view(packed).step[0], 24u);  // row_bytes 0 means cols * 3
  EXPECT_TRUE(mat_from_view(backend::ImageView{}).empty());
  // A view with no data, or with zero rows, converts to an empty Mat.
  EXPECT_TRUE(mat_from_view(backend::ImageView{roi.data, 0, 0, 8, backend::kHost}).empty());
}

TEST(MatFromView, PackedStrideTypeAndEmptyViews) {
  std::vector<uint8_t> pixels(20 * 320, 7);
  backend::ImageView v{pixels.data(), 0, 20, 100, backend::kHost};
  cv::Mat m = mat_from_view(v);
  EXPECT_EQ(m.step[0], 300u) << "stride 0 means cols x 3";
  EXPECT_EQ(m.type(), CV_8UC3);
  EXPECT_EQ(m.ptr<uint8_t>(), pixels.data()) << "no copy";
  v.row_bytes = 320;
  EXPECT_EQ(mat_from_view(v).step[0], 320u);

  // A null data pointer, zero rows, zero columns or negative rows each give an empty Mat.
  for (backend::ImageView empty : {backend::ImageView{nullptr, 0, 20, 100, backend::kHost},
                                   backend::ImageView{pixels.data(), 0, 0, 100, backend::kHost},
                                   backend::ImageView{pixels.data(), 0, 20, 0, backend::kHost},
                                   backend::ImageView{pixels.data(), 0, -1, 100, backend::kHost}})
    EXPECT_TRUE(mat_from_view(empty).empty());
}

}  // namespace
}  // namespace norva_ocr::cpu
