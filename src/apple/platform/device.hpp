#pragma once
// Platform seam: the GPU device and its shared-storage buffers.
//
// On Apple machines the device is the system default Metal device and a buffer is a
// shared-storage MTLBuffer. Elsewhere the host layer (host_device.cpp) stands in with host
// memory. Either way a buffer's contents pointer is stable for the buffer's life: the host
// writes pages and reads results through it while kernels and graphs bind the same bytes.
// Objects are reference-counted through shared_ptr, as the frameworks' objects are.

#include <cstddef>
#include <memory>
#include <string>

namespace norva_ocr::apple::platform {

class Device {
 public:
  struct Impl;

  explicit Device(std::unique_ptr<Impl> impl);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const std::string& name() const;
  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// The system default device, created once; null on a machine without a usable GPU.
Device* system_default_device();

// True when the device is this layer's host stand-in, not a GPU: the backend built on it is
// for development and tests and must never win auto-detection over the native CPU backend.
bool device_is_stand_in();

class Buffer {
 public:
  struct Impl;

  // A zero-filled buffer of `length` bytes in storage shared by host and device; null when
  // `length` is 0 or the memory cannot be had.
  static std::shared_ptr<Buffer> create(Device& device, size_t length);

  explicit Buffer(std::unique_ptr<Impl> impl);
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  void* contents() const { return contents_; }
  size_t length() const { return length_; }
  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
  void* contents_ = nullptr;
  size_t length_ = 0;
};

using BufferRef = std::shared_ptr<Buffer>;

}  // namespace norva_ocr::apple::platform
