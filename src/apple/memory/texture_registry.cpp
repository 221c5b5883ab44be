/*
 * Keeps one process-wide map, under one mutex, from a page pointer to its cached texture entry,
 * and packs pages into those textures on the GPU. ensure_texture first asks lookup_ for the entry,
 * which gives back a texture usable as it is, a stale one to pack again, or nothing. When a pack
 * is needed, the page's bytes must resolve to a registered buffer; a texture is created and
 * registered if none exists, and a compute pack is encoded into the caller's command buffer.
 * invalidate_texture only sets the stale flag. A pack that cannot be encoded, or whose buffer ends
 * in error, sets the flag again. With the audit on, each pack stores a fingerprint and size in the
 * entry, and later hits compare them against a fresh fingerprint.
 */
#include "apple/memory/texture_registry.hpp"

#include <atomic>
#include <map>
#include <mutex>

#include "apple/device/buffer_registry.hpp"
#include "apple/device/metal_device.hpp"
#include "apple/diagnostics/contention.hpp"
#include "apple/kernels/shader_contract.hpp"
#include "apple/platform/compute.hpp"
#include "apple/platform/system_log.hpp"
#include "norva_ocr/env.hpp"

namespace norva_ocr::apple {

namespace {

// fingerprint, rows and cols are filled in only after an audited pack; register_texture resets
// them by building a fresh Entry.
struct Entry {
  platform::TextureRef texture;
  bool stale = false;
  uint64_t fingerprint = 0;  // 0 = none recorded
  int32_t rows = 0;
  int32_t cols = 0;
};

// The counters are atomic so that page_audit_report can read them without taking mu.
struct Registry {
  std::mutex mu;
  std::map<const void*, Entry> entries;
  std::atomic<uint64_t> audit_hits{0};
  std::atomic<uint64_t> audit_stale{0};
};

// Never destroyed: pages may be freed by objects torn down during static destruction.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

using ull = unsigned long long;

// The page's pixels from the view's start: rows - 1 full strides and one last row.
bool page_extent(const backend::ImageView& view, uint64_t& extent) {
  // Three bytes per pixel. For example, cols 100, rows 50 and stride 304 give row 300 and extent
  // 304 * 49 + 300 = 15196. Callers must ensure rows >= 1, because rows - 1 is converted to
  // unsigned.
  const uint64_t row = static_cast<uint64_t>(view.cols) * 3;
  const uint64_t stride = view.stride();
  if (stride < row) return false;
  extent = stride * static_cast<uint64_t>(view.rows - 1) + row;
  return true;
}

// Step 3 of ensure_texture: a cached texture that can be returned as it is, or the texture
// to re-pack (`repack`), or neither.
platform::TextureRef lookup_(const backend::ImageView& view, uint64_t fingerprint,
                             platform::TextureRef& repack) {
  static Stat lock_stat("tex_lookup_lock");
  Registry& r = registry();
  auto lock = timed_lock(r.mu, lock_stat);
  auto it = r.entries.find(view.data);
  if (it == r.entries.end()) return nullptr;
  Entry& e = it->second;
  // The erased entry's texture is dropped. Returning null with `repack` still null makes the
  // caller create a fresh texture of the new size.
  if (e.texture->width() != view.cols || e.texture->height() != view.rows) {
    r.entries.erase(it);
    return nullptr;
  }
  // The flag is cleared here, under the lock. Only mark_stale_again sets it back, when this pack
  // cannot be encoded or fails on the GPU.
  if (e.stale) {
    e.stale = false;
    repack = e.texture;
    return nullptr;
  }
  // Without the audit, a hit skips the fingerprint comparison and the counters.
  if (!page_audit_enabled()) return e.texture;
  r.audit_hits.fetch_add(1);
  // An entry without a recorded pack (a decoded page's own texture) cannot be audited.
  if (e.fingerprint == 0 ||
      (e.fingerprint == fingerprint && e.rows == view.rows && e.cols == view.cols))
    return e.texture;
  r.audit_stale.fetch_add(1);
  platform::system_log(
      "[apple] PAGE AUDIT: STALE TEXTURE for %p — cached pack was fp=%llx %dx%d, source now "
      "fp=%llx %dx%d. The kernel would have sampled ANOTHER PAGE.",
      static_cast<const void*>(view.data), static_cast<ull>(e.fingerprint), e.cols, e.rows,
      static_cast<ull>(fingerprint), view.cols, view.rows);
  return e.texture;
}

// A pack that could not be encoded leaves the texture stale, so the next call tries again.
void mark_stale_again(const void* key) { invalidate_texture(key); }

}  // namespace

bool page_audit_enabled() {
  static const bool on = env::flag_unless_zero("NORVA_APPLE_PAGE_AUDIT", false);
  return on;
}

void register_texture(const void* key, platform::TextureRef texture) {
  static Stat lock_stat("tex_register_lock");
  if (key == nullptr || !texture) return;
  // Declared before the lock, so the replaced texture is released after the mutex has been
  // unlocked.
  platform::TextureRef replaced;
  Registry& r = registry();
  auto lock = timed_lock(r.mu, lock_stat);
  Entry& e = r.entries[key];
  replaced = std::move(e.texture);
  // The new entry is not stale and has no recorded fingerprint (0).
  e = Entry{std::move(texture)};
}

void invalidate_texture(const void* key) {
  static Stat lock_stat("tex_invalidate_lock");
  Registry& r = registry();
  auto lock = timed_lock(r.mu, lock_stat);
  auto it = r.entries.find(key);
  // An unknown key changes nothing; no entry is created.
  if (it != r.entries.end()) it->second.stale = true;
}

void unregister_texture(const void* key) {
  static Stat lock_stat("tex_unregister_lock");
  // As in register_texture, the removed texture is released after the lock is dropped.
  platform::TextureRef released;
  Registry& r = registry();
  auto lock = timed_lock(r.mu, lock_stat);
  auto it = r.entries.find(key);
  if (it == r.entries.end()) return;
  released = std::move(it->second.texture);
  r.entries.erase(it);
}

platform::TextureRef texture_for(const void* key) {
  Registry& r = registry();
  // This takes a plain lock rather than timed_lock, so its waits are not recorded in any Stat.
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.entries.find(key);
  return it == r.entries.end() ? nullptr : it->second.texture;
}

size_t registered_texture_count() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  return r.entries.size();
}

platform::TextureRef ensure_texture(const backend::ImageView& view, platform::CommandBuffer* cb) {
  static Stat pack_stat("tex_pack_total");
  static Stat new_stat("tex_new_texture");
  static Stat lock2_stat("tex_lookup_lock2");
  if (view.data == nullptr || view.rows <= 0 || view.cols <= 0 || cb == nullptr) return nullptr;
  // The fingerprint is computed before the lookup and outside the lock, by reading the page's
  // bytes.
  const uint64_t fingerprint = page_audit_enabled() ? detail::page_fingerprint(view) : 0;

  platform::TextureRef texture;
  if (platform::TextureRef cached = lookup_(view, fingerprint, texture)) return cached;
  const bool repacking = texture != nullptr;

  uint64_t extent = 0;
  size_t offset = 0;
  platform::BufferRef buffer;
  // The stride must fit the uint32 argument of the pack. resolve_range finds the buffer that holds
  // [data, data + extent) and gives data's offset inside it.
  if (page_extent(view, extent) && view.stride() <= UINT32_MAX)
    buffer = resolve_range(view.data, extent, &offset);
  if (!buffer) {
    // lookup_ cleared the stale flag, so it is set again and the next call retries. A texture that
    // does not exist yet has no entry to mark.
    if (repacking) mark_stale_again(view.data);
    return nullptr;
  }

  StatTimer pack_timer(pack_stat);
  if (!texture) {
    StatTimer new_timer(new_stat);
    texture = platform::Texture::create(*mtl_device(), view.cols, view.rows,
                                        platform::kShaderRead | platform::kShaderWrite);
    if (!texture) {
      platform::system_log("[apple] ensure_texture: no %dx%d texture can be made", view.cols,
                           view.rows);
      return nullptr;
    }
    // The texture is registered before the pack is encoded. Until the audit fields are filled in
    // below, its fingerprint is 0, so audited hits pass it.
    register_texture(view.data, texture);
  }
  try {
    const PackBgr8Args args{static_cast<uint32_t>(view.cols), static_cast<uint32_t>(view.rows),
                            static_cast<uint32_t>(view.stride())};
    platform::ComputeEncoder enc(*cb);
    enc.set_pipeline(mtl_pipeline(kFnPackBgr8ToRgba));
    enc.set_buffer(buffer, offset, 0);
    enc.set_bytes(&args, sizeof args, 1);
    enc.set_texture(texture, 0);
    // One thread per pixel in 16x16 groups; a 100x50 page dispatches 100 x 50 threads.
    enc.dispatch_threads({static_cast<uint64_t>(view.cols), static_cast<uint64_t>(view.rows), 1},
                         {16, 16, 1});
    enc.end_encoding();
    // A buffer that fails never packed the page: whoever samples the texture next packs it
    // again rather than read what the texture held before.
    cb->add_completed_handler([key = view.data](platform::CommandBuffer& done) {
      if (done.status() == platform::CommandBufferStatus::kError) mark_stale_again(key);
    });
  } catch (...) {
    // If encoding throws, the entry is left stale so that the next call packs it again, and the
    // exception goes on to the caller.
    mark_stale_again(view.data);
    throw;
  }

  if (page_audit_enabled()) {
    Registry& r = registry();
    auto lock = timed_lock(r.mu, lock2_stat);
    auto it = r.entries.find(view.data);
    // Another thread may have replaced or removed the entry since it was registered. Only the
    // texture packed here receives this pack's fingerprint.
    if (it != r.entries.end() && it->second.texture == texture) {
      it->second.fingerprint = fingerprint;
      it->second.rows = view.rows;
      it->second.cols = view.cols;
    }
  }
  return texture;
}

void page_audit_report(const char* label) {
  if (!page_audit_enabled()) return;
  Registry& r = registry();
  // The counters are read without the lock; registered_texture_count takes it.
  platform::system_log_info(
      "[apple] PAGE AUDIT (%s): texture cache hits=%llu STALE(wrong page)=%llu live texture "
      "entries=%zu",
      label != nullptr ? label : "", static_cast<ull>(r.audit_hits.load()),
      static_cast<ull>(r.audit_stale.load()), registered_texture_count());
}

namespace detail {

uint64_t page_fingerprint(const backend::ImageView& view) {
  constexpr uint64_t kPrime = 0x100000001b3ull;
  // m = stride * rows sets the sampling step. The reads themselves stop at extent, which can be
  // shorter than m. When the view is invalid, extent is 0, no bytes are read and only m is hashed.
  const uint64_t m = static_cast<uint64_t>(view.stride()) * static_cast<uint64_t>(view.rows);
  // Only the page's own bytes are read: the last row may end before its stride does.
  uint64_t extent = 0;
  if (view.data == nullptr || view.rows <= 0 || view.cols <= 0 || !page_extent(view, extent))
    extent = 0;
  // The step is about m / 512. With stride 304 and rows 50, m is 15200 and the step is 29, so
  // positions 0, 29, ..., 15167 below extent 15196 give 524 samples.
  const uint64_t step = (m >> 9) > 1 ? (m >> 9) : 1;
  uint64_t h = 0x14650fb0739d0383ull;
  for (uint64_t pos = 0; pos < m && pos < extent; pos += step) h = (h ^ view.data[pos]) * kPrime;
  const uint64_t fp = (h ^ m) * kPrime;
  // In Entry, 0 means no fingerprint was recorded, so a hash of 0 is returned as 1.
  return fp == 0 ? 1 : fp;
}

}  // namespace detail

}  // namespace norva_ocr::apple
