/*
 * Hands out shared-storage device buffers as their host-visible contents pointers and passes each
 * buffer to the buffer registry. Because the memory is shared, all three copies are plain memcpy
 * calls. Only copy_h2d also invalidates the texture cached for its destination, so a page the host
 * rewrites is not sampled through an outdated texture. free drops the texture entry before the
 * buffer, and host memory comes from malloc.
 */
#include "apple/memory/metal_allocator.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "apple/device/buffer_registry.hpp"
#include "apple/device/metal_device.hpp"
#include "apple/diagnostics/contention.hpp"
#include "apple/memory/retired_buffers.hpp"
#include "apple/memory/texture_registry.hpp"

namespace norva_ocr::apple {

void* MetalAllocator::allocate(size_t bytes) {
  static Stat stat("alloc_new_buffer");
  // A zero-byte request still gets a one-byte buffer and a real pointer.
  const size_t n = std::max<size_t>(bytes, 1);
  StatTimer timer(stat, static_cast<int64_t>(n));
  platform::Device* device = mtl_device();
  // When there is no device, the result is null.
  platform::BufferRef buffer = device != nullptr ? platform::Buffer::create(*device, n) : nullptr;
  if (!buffer) return nullptr;
  void* p = buffer->contents();
  register_buffer(std::move(buffer));
  return p;
}

void MetalAllocator::free(void* p) {
  static Stat stat("alloc_free_buffer");
  if (p == nullptr) return;
  StatTimer timer(stat);
  unregister_texture(p);
  unregister_buffer(p);
}

void* MetalAllocator::allocate_host(size_t bytes) {
  return std::malloc(std::max<size_t>(bytes, 1));
}

void MetalAllocator::free_host(void* p) { std::free(p); }

void MetalAllocator::copy_h2d(void* dst, const void* src, size_t bytes, backend::DeviceQueue&) {
  static Stat stat("alloc_h2d");
  StatTimer timer(stat, static_cast<int64_t>(bytes));
  if (bytes > 0) std::memcpy(dst, src, bytes);
  // Invalidation follows the write, so the texture is rebuilt from the new bytes.
  invalidate_texture(dst);
}

void MetalAllocator::copy_d2h(void* dst, const void* src, size_t bytes, backend::DeviceQueue&) {
  if (bytes > 0) std::memcpy(dst, src, bytes);
}

void MetalAllocator::copy_d2d(void* dst, const void* src, size_t bytes, backend::DeviceQueue&) {
  if (bytes > 0) std::memcpy(dst, src, bytes);
}

bool MetalAllocator::in_use(const void* p) const { return buffer_in_use(p); }

std::shared_ptr<MetalAllocator> shared_allocator() {
  static std::shared_ptr<MetalAllocator> allocator = std::make_shared<MetalAllocator>();
  return allocator;
}

}  // namespace norva_ocr::apple
