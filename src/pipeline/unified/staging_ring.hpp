#pragma once
// Reusable host and device staging buffers for page uploads, handed out in turn.

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "norva_ocr/backend/device.hpp"

namespace norva_ocr::pipeline {

class StagingRing {
 public:
  struct Entry {
    void* host = nullptr;
    size_t host_capacity = 0;
    backend::DeviceBuffer device;
    size_t device_capacity = 0;
  };

  StagingRing() = default;
  StagingRing(const StagingRing&) = delete;
  StagingRing& operator=(const StagingRing&) = delete;
  ~StagingRing();

  // Host buffers are allocated and freed through it; device buffers keep the allocator that
  // made them, so they stay freeable whatever the ring is later pointed at.
  void set_allocator(std::shared_ptr<backend::IDeviceAllocator> allocator) {
    allocator_ = std::move(allocator);
  }
  const std::shared_ptr<backend::IDeviceAllocator>& allocator() const { return allocator_; }

  // The next entry with both buffers at least `bytes` large; a pointer is null when its
  // allocation failed (the entry keeps capacity 0 so the next use retries). Buffers only grow.
  std::pair<void*, void*> acquire(size_t bytes);
  // At least `count` entries afterwards; new entries are empty.
  void reserve(size_t count);
  // Frees and removes the entries beyond the first `count`.
  void trim(size_t count);

  size_t size() const { return entries_.size(); }
  const Entry& entry(size_t i) const { return entries_[i]; }
  size_t next() const { return next_; }

 private:
  void grow_host_(Entry& entry, size_t bytes);
  void grow_device_(Entry& entry, size_t bytes);
  void free_host_(Entry& entry);

  std::shared_ptr<backend::IDeviceAllocator> allocator_;
  std::vector<Entry> entries_;
  size_t next_ = 0;
};

}  // namespace norva_ocr::pipeline
