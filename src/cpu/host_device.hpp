#pragma once
// Host implementations of the device layer: every operation has finished when it returns,
// so queues and events carry no state beyond the batch flag.

#include <cstddef>
#include <memory>

#include <opencv2/core/mat.hpp>

#include "norva_ocr/backend/device.hpp"

namespace norva_ocr::cpu {

class HostDeviceEvent final : public backend::DeviceEvent {
 public:
  backend::DeviceKind kind() const override { return backend::kHost; }
  void* native_handle() const override { return nullptr; }
  void synchronize() override {}
  bool query() const override { return true; }
};

class HostDeviceQueue final : public backend::DeviceQueue {
 public:
  backend::DeviceKind kind() const override { return backend::kHost; }
  bool is_async() const override { return false; }
  void* native_handle() const override { return nullptr; }
  void record(backend::DeviceEvent&) override {}
  void wait(const backend::DeviceEvent&) override {}
  void synchronize() override {}
  std::unique_ptr<backend::DeviceEvent> make_event() override {
    return std::make_unique<HostDeviceEvent>();
  }
  void begin_batch() override { in_batch_ = true; }
  void end_batch() override { in_batch_ = false; }
  bool in_batch() const override { return in_batch_; }
  void flush() override {}

 private:
  bool in_batch_ = false;
};

// 64-byte aligned blocks so tensors built over them suit vector loads.
class HostAllocator final : public backend::IDeviceAllocator {
 public:
  backend::DeviceKind kind() const override { return backend::kHost; }
  void* allocate(size_t bytes) override;
  void free(void* p) override;
  void* allocate_host(size_t bytes) override { return allocate(bytes); }
  void free_host(void* p) override { free(p); }
  void copy_h2d(void* dst, const void* src, size_t bytes, backend::DeviceQueue& queue) override;
  void copy_d2h(void* dst, const void* src, size_t bytes, backend::DeviceQueue& queue) override;
  void copy_d2d(void* dst, const void* src, size_t bytes, backend::DeviceQueue& queue) override;
};

// A view over the matrix's pixels (first step as row stride), host memory.
backend::ImageView image_view_from_mat(const cv::Mat& mat);

// The view as an 8-bit 3-channel matrix over the same memory (row step = the view's stride),
// valid while the view's pixels are; empty for a null view or one without rows or columns.
cv::Mat mat_from_view(const backend::ImageView& view);

}  // namespace norva_ocr::cpu
