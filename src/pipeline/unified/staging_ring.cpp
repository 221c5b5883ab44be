#include "pipeline/unified/staging_ring.hpp"

#include <algorithm>

namespace norva_ocr::pipeline {

namespace {
constexpr size_t kInitialEntries = 2;  // one page being read while the next is uploaded
}

StagingRing::~StagingRing() {
  for (auto& entry : entries_) free_host_(entry);
}

std::pair<void*, void*> StagingRing::acquire(size_t bytes) {
  if (entries_.empty()) reserve(kInitialEntries);
  Entry& entry = entries_[next_];
  next_ = (next_ + 1) % entries_.size();
  grow_host_(entry, bytes);
  grow_device_(entry, bytes);
  return {entry.host, entry.device.data};
}

void StagingRing::reserve(size_t count) {
  if (entries_.size() < count) entries_.resize(count);
}

void StagingRing::trim(size_t count) {
  if (entries_.size() <= count) return;
  for (size_t i = count; i < entries_.size(); ++i) free_host_(entries_[i]);
  entries_.resize(count);  // device buffers go back to their owning allocators
  if (next_ >= entries_.size()) next_ = 0;
}

void StagingRing::grow_host_(Entry& entry, size_t bytes) {
  if (entry.host_capacity >= bytes) return;
  free_host_(entry);
  entry.host = allocator_ != nullptr ? allocator_->allocate_host(bytes) : nullptr;
  entry.host_capacity = entry.host != nullptr ? bytes : 0;
}

void StagingRing::grow_device_(Entry& entry, size_t bytes) {
  // Work that a wait gave up on may still read the page this entry held: the next page goes
  // into new memory (the old is freed; the allocator keeps it until that work is done).
  const backend::DeviceBuffer& old = entry.device;
  const bool in_use = old.data != nullptr && old.owner != nullptr && old.owner->in_use(old.data);
  if (entry.device_capacity >= bytes && !in_use) return;
  bytes = std::max(bytes, entry.device_capacity);
  entry.device_capacity = 0;
  if (allocator_ == nullptr) {
    entry.device.reset();
    return;
  }
  void* data = allocator_->allocate(bytes);
  const backend::DeviceKind kind = allocator_->kind();
  entry.device = backend::DeviceBuffer(allocator_, data, data != nullptr ? bytes : 0, kind);
  entry.device_capacity = data != nullptr ? bytes : 0;
}

void StagingRing::free_host_(Entry& entry) {
  if (entry.host != nullptr && allocator_ != nullptr) allocator_->free_host(entry.host);
  entry.host = nullptr;
  entry.host_capacity = 0;
}

}  // namespace norva_ocr::pipeline
