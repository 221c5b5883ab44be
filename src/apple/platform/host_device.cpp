// Host stand-in for the Metal device and shared-storage buffers: host memory, zero-filled,
// aligned like a GPU page.

#include <cstdlib>
#include <cstring>

#include "apple/platform/device.hpp"

namespace norva_ocr::apple::platform {

namespace {
constexpr size_t kBufferAlignment = 256;
}

struct Buffer::Impl {
  struct Free {
    void operator()(void* p) const { std::free(p); }
  };
  std::unique_ptr<void, Free> memory;
  size_t length = 0;
};

struct Device::Impl {
  std::string name;
};

Device::Device(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Device::~Device() = default;

const std::string& Device::name() const { return impl_->name; }

Device* system_default_device() {
  static Device device(std::make_unique<Device::Impl>(Device::Impl{"norva host GPU stand-in"}));
  return &device;
}

bool device_is_stand_in() { return true; }

std::shared_ptr<Buffer> Buffer::create(Device&, size_t length) {
  if (length == 0 || length > SIZE_MAX - kBufferAlignment) return nullptr;
  // aligned_alloc wants a size that is a multiple of the alignment.
  const size_t rounded = (length + kBufferAlignment - 1) / kBufferAlignment * kBufferAlignment;
  void* p = std::aligned_alloc(kBufferAlignment, rounded);
  if (p == nullptr) return nullptr;
  std::memset(p, 0, rounded);
  auto impl = std::make_unique<Impl>();
  impl->memory.reset(p);
  impl->length = length;
  return std::make_shared<Buffer>(std::move(impl));
}

Buffer::Buffer(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)), contents_(impl_->memory.get()), length_(impl_->length) {}

Buffer::~Buffer() = default;

}  // namespace norva_ocr::apple::platform
