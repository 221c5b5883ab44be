#pragma once
// Shared helpers of the Apple backend tests: device memory from the shared allocator, pages
// uploaded into it, and random pages.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include <opencv2/core.hpp>

#include "apple/memory/metal_allocator.hpp"
#include "norva_ocr/backend/device.hpp"

namespace norva_ocr::apple::test {

// `bytes` of device memory, returned to the allocator when the record goes.
inline backend::DeviceBuffer device_alloc(size_t bytes) {
  auto alloc = shared_allocator();
  void* p = alloc->allocate(bytes);
  return backend::DeviceBuffer(alloc, p, bytes, backend::kAppleShared);
}

template <typename T>
T* as(const backend::DeviceBuffer& b) {
  return static_cast<T*>(b.data);
}

// A B, G, R page copied into device memory with `pad` spare bytes at the end of each row.
struct DevicePage {
  backend::DeviceBuffer memory;
  backend::ImageView view;
};

inline DevicePage upload(const cv::Mat& bgr, backend::DeviceQueue& queue, size_t pad = 0) {
  const size_t row = static_cast<size_t>(bgr.cols) * 3;
  const size_t stride = row + pad;
  DevicePage page{device_alloc(stride * bgr.rows), {}};
  std::vector<uint8_t> host(stride * bgr.rows, 0xEE);
  for (int y = 0; y < bgr.rows; ++y) std::memcpy(host.data() + y * stride, bgr.ptr(y), row);
  shared_allocator()->copy_h2d(page.memory.data, host.data(), host.size(), queue);
  page.view = backend::ImageView{as<uint8_t>(page.memory), stride, bgr.rows, bgr.cols,
                                 backend::kAppleShared};
  return page;
}

// Crop warping's normalisation in the kernel tests: (byte / 255 - 0.5) * 2, planes R, G, B.
inline backend::NormParams warp_norm() {
  backend::NormParams n;
  for (int p = 0; p < 3; ++p) {
    n.mean[p] = 0.5f;
    n.inv_std[p] = 2.0f;
  }
  n.order = 1;
  return n;
}

// Work that outlives its wait: in a child process (the time-out is read once), waits give up
// after 400 ms, ample for the tiny pages of these tests, and a slow command buffer
// (stall_next_command_buffer) starts its work 3 s late, long after.
inline void short_gpu_timeout() { setenv("NORVA_APPLE_GPU_TIMEOUT_MS", "400", 1); }
inline constexpr uint32_t kSlowBufferMs = 3000;

// Polls `done` until it holds or a minute has passed (ample for a slow sanitizer build);
// whether it held.
template <typename F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline cv::Mat random_page(int rows, int cols, uint32_t seed) {
  cv::Mat m(rows, cols, CV_8UC3);
  std::mt19937 rng(seed);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols * 3; ++x) m.ptr<uint8_t>(y)[x] = static_cast<uint8_t>(rng() & 0xFF);
  return m;
}

}  // namespace norva_ocr::apple::test
