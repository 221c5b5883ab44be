#pragma once
// Device memory of the Apple backend: shared-storage buffers handed out as their contents
// pointers, entered in the buffer registry so kernels and graphs can bind them. The host
// writes and reads them directly; a host write through copy_h2d marks the page's cached
// texture stale.

#include <memory>

#include "norva_ocr/backend/device.hpp"

namespace norva_ocr::apple {

class MetalAllocator final : public backend::IDeviceAllocator {
 public:
  backend::DeviceKind kind() const override { return backend::kAppleShared; }
  // A registered buffer of max(bytes, 1) bytes; null when the device has none to give.
  void* allocate(size_t bytes) override;
  // Drops the texture cached for `p`, then the buffer.
  void free(void* p) override;
  void* allocate_host(size_t bytes) override;
  void free_host(void* p) override;
  void copy_h2d(void* dst, const void* src, size_t bytes, backend::DeviceQueue& queue) override;
  void copy_d2h(void* dst, const void* src, size_t bytes, backend::DeviceQueue& queue) override;
  void copy_d2d(void* dst, const void* src, size_t bytes, backend::DeviceQueue& queue) override;
  // Marked by a stage whose wait for work reading it timed out (retired_buffers.hpp).
  bool in_use(const void* p) const override;
};

// The process-wide allocator, made on first use.
std::shared_ptr<MetalAllocator> shared_allocator();

}  // namespace norva_ocr::apple
