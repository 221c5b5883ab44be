#include "apple/memory/retired_buffers.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "apple/device/buffer_registry.hpp"

namespace norva_ocr::apple {

namespace {

// Marks by buffer object, not address: the mark holds the buffer, so its memory (and its
// address) cannot pass to another buffer while marked.
struct Marks {
  std::mutex mu;
  std::map<const platform::Buffer*, int> counts;
};

// Never destroyed: marks are released from queue completion threads, also at process exit.
Marks& marks() {
  static Marks* m = new Marks;
  return *m;
}

void add_mark(const platform::Buffer* buffer, int delta) {
  Marks& m = marks();
  std::lock_guard<std::mutex> lock(m.mu);
  int& count = m.counts[buffer];
  count += delta;
  if (count <= 0) m.counts.erase(buffer);
}

}  // namespace

bool retire_after_timeout(MetalDeviceQueue& queue, const std::vector<backend::DeviceBuffer*>& own,
                          const void* page) {
  if (!queue.work_outstanding()) return false;
  auto retired = std::make_shared<std::vector<backend::DeviceBuffer>>();
  for (backend::DeviceBuffer* buffer : own)
    if (buffer != nullptr && buffer->data != nullptr) retired->push_back(std::move(*buffer));
  platform::BufferRef held = resolve_buffer(page, nullptr);
  if (held) add_mark(held.get(), 1);
  // The stage's own buffers go first: once the page is unmarked, everything is released.
  queue.release_when_done([retired, held] {
    retired->clear();
    if (held) add_mark(held.get(), -1);
  });
  return true;
}

bool ensure_buffer(backend::DeviceBuffer& buffer, const std::shared_ptr<MetalAllocator>& allocator,
                   size_t bytes) {
  if (buffer.data != nullptr) return true;
  if (allocator == nullptr) return false;
  void* p = allocator->allocate(bytes);
  buffer = backend::DeviceBuffer(allocator, p, p != nullptr ? bytes : 0, backend::kAppleShared);
  return p != nullptr;
}

bool buffer_in_use(const void* p) {
  const platform::BufferRef buffer = resolve_buffer(p, nullptr);
  if (!buffer) return false;
  Marks& m = marks();
  std::lock_guard<std::mutex> lock(m.mu);
  return m.counts.count(buffer.get()) != 0;
}

}  // namespace norva_ocr::apple
