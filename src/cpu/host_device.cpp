/*
 * Host device-layer primitives: an allocator that prefers 64-byte aligned blocks, copies that are
 * plain memcpy because host and device memory are one, and conversions between OpenCV matrices and
 * image views that share pixels without copying.
 */
#include "cpu/host_device.hpp"

#include <cstdlib>
#include <cstring>

namespace norva_ocr::cpu {

namespace {
constexpr size_t kAlignment = 64;
}

void* HostAllocator::allocate(size_t bytes) {
  // A zero-byte request yields null rather than a block.
  if (bytes == 0) return nullptr;
  // aligned_alloc wants a size that is a multiple of the alignment.
  const size_t rounded = (bytes + kAlignment - 1) / kAlignment * kAlignment;
  // False only when rounding wrapped around near SIZE_MAX. In that case, or when aligned_alloc
  // fails, an unaligned malloc block is returned, and free releases both kinds the same way. For
  // 100 bytes, rounded is 128.
  if (rounded >= bytes) {
    if (void* p = std::aligned_alloc(kAlignment, rounded)) return p;
  }
  return std::malloc(bytes);
}

void HostAllocator::free(void* p) {
  if (p != nullptr) std::free(p);
}

void HostAllocator::copy_h2d(void* dst, const void* src, size_t bytes, backend::DeviceQueue&) {
  std::memcpy(dst, src, bytes);
}

void HostAllocator::copy_d2h(void* dst, const void* src, size_t bytes, backend::DeviceQueue&) {
  std::memcpy(dst, src, bytes);
}

void HostAllocator::copy_d2d(void* dst, const void* src, size_t bytes, backend::DeviceQueue&) {
  std::memcpy(dst, src, bytes);
}

backend::ImageView image_view_from_mat(const cv::Mat& mat) {
  backend::ImageView v;
  v.data = mat.data;
  v.row_bytes = mat.step[0];
  v.rows = mat.rows;
  v.cols = mat.cols;
  v.kind = backend::kHost;
  return v;
}

cv::Mat mat_from_view(const backend::ImageView& view) {
  if (view.data == nullptr || view.rows <= 0 || view.cols <= 0) return cv::Mat();
  // OpenCV takes a non-const pointer; stages only read through it.
  return cv::Mat(view.rows, view.cols, CV_8UC3, const_cast<uint8_t*>(view.data), view.stride());
}

}  // namespace norva_ocr::cpu
