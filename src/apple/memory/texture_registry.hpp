#pragma once
// The texture registry: one RGBA texture cached per page buffer, packed from the page's
// B, G, R bytes on the GPU when it is missing or stale. With NORVA_APPLE_PAGE_AUDIT on, each
// pack records a fingerprint of the page bytes, and a cached texture whose page no longer
// matches it is counted and logged (and still used: the audit never changes a result).

#include <cstddef>
#include <cstdint>

#include "apple/platform/command_queue.hpp"
#include "apple/platform/texture.hpp"
#include "norva_ocr/backend/records.hpp"

namespace norva_ocr::apple {

// Creates or replaces the entry for `key`: not stale, nothing recorded for the audit.
void register_texture(const void* key, platform::TextureRef texture);
// Marks the entry with exactly this key stale (the host wrote its page).
void invalidate_texture(const void* key);
// Removes the entry with exactly this key.
void unregister_texture(const void* key);
platform::TextureRef texture_for(const void* key);
size_t registered_texture_count();

// An up-to-date texture of the page, encoding a pack into `cb` when needed (the caller
// commits `cb` with its own work). Null when the view is empty, `cb` is null, or a pack is
// needed and the page does not lie inside a registered buffer.
platform::TextureRef ensure_texture(const backend::ImageView& view, platform::CommandBuffer* cb);

// NORVA_APPLE_PAGE_AUDIT set, non-empty and not exactly "0"; read once.
bool page_audit_enabled();
// With the audit on, logs its counters under `label`.
void page_audit_report(const char* label);

namespace detail {

// Hash of about 512 bytes sampled evenly over the page's rows x stride bytes; never 0.
uint64_t page_fingerprint(const backend::ImageView& view);

}  // namespace detail

}  // namespace norva_ocr::apple
