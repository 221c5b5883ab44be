/*
 * Keeps one process-wide map, under one mutex, from each registered buffer's contents address to
 * the buffer and its byte length. Registering and unregistering add and drop entries by base
 * address. Resolving looks for the entry with the greatest base not above a pointer, and accepts
 * it only when the pointer lies within that entry's length. A buffer leaving the map is moved into
 * a local declared before the lock, so it is released after the lock is dropped.
 */
#include "apple/device/buffer_registry.hpp"

#include <cstdint>
#include <map>
#include <mutex>

#include "apple/diagnostics/contention.hpp"

namespace norva_ocr::apple {

namespace {

struct Entry {
  platform::BufferRef buffer;
  size_t length = 0;
};

struct Registry {
  std::mutex mu;
  std::map<uintptr_t, Entry> entries;
};

// Never destroyed: device memory may be freed by objects torn down during static destruction.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

void register_buffer(platform::BufferRef buffer) {
  static Stat lock_stat("reg_register_lock");
  if (!buffer || buffer->contents() == nullptr) return;
  const auto base = reinterpret_cast<uintptr_t>(buffer->contents());
  const size_t length = buffer->length();
  platform::BufferRef replaced;  // released outside the lock
  Registry& r = registry();
  auto lock = timed_lock(r.mu, lock_stat);
  // For a new base, operator[] creates an empty entry; for an existing base, the old buffer is
  // moved out first so its release happens outside the lock.
  Entry& e = r.entries[base];
  replaced = std::move(e.buffer);
  e = Entry{std::move(buffer), length};
}

void unregister_buffer(void* p) {
  static Stat lock_stat("reg_unregister_lock");
  if (p == nullptr) return;
  platform::BufferRef released;
  Registry& r = registry();
  auto lock = timed_lock(r.mu, lock_stat);
  auto it = r.entries.find(reinterpret_cast<uintptr_t>(p));
  if (it == r.entries.end()) return;
  released = std::move(it->second.buffer);
  r.entries.erase(it);
}

platform::BufferRef resolve_buffer(const void* p, size_t* offset) {
  static Stat resolve_stat("reg_resolve");
  static Stat lock_stat("reg_resolve_lock");
  if (p == nullptr) return nullptr;
  StatTimer timer(resolve_stat);
  const auto addr = reinterpret_cast<uintptr_t>(p);
  Registry& r = registry();
  auto lock = timed_lock(r.mu, lock_stat);
  // upper_bound gives the first base above addr, and the step back gives the greatest base <=
  // addr. Example: bases 0x1000 (length 0x100) and 0x2000; addr 0x1080 lands on 0x2000, steps back
  // to 0x1000, and delta 0x80 < 0x100 gives offset 0x80.
  auto it = r.entries.upper_bound(addr);
  if (it == r.entries.begin()) return nullptr;
  --it;
  const uintptr_t delta = addr - it->first;
  if (delta >= it->second.length) return nullptr;
  if (offset != nullptr) *offset = delta;
  return it->second.buffer;
}

platform::BufferRef resolve_range(const void* p, size_t bytes, size_t* offset) {
  size_t at = 0;
  platform::BufferRef buffer = resolve_buffer(p, &at);
  // resolve_buffer guarantees at < length, so length - at cannot wrap, and comparing against it
  // avoids computing at + bytes.
  if (!buffer || bytes > buffer->length() - at) return nullptr;
  if (offset != nullptr) *offset = at;
  return buffer;
}

}  // namespace norva_ocr::apple
