#pragma once
// The registry of device buffers handed out as plain pointers: kernels and graph runs turn a
// pointer back into the buffer that holds it and the offset inside it.

#include <cstddef>

#include "apple/platform/device.hpp"

namespace norva_ocr::apple {

// Records the buffer under its contents address with its length; a null buffer is ignored.
// A buffer at an address already present replaces the one there.
void register_buffer(platform::BufferRef buffer);

// Removes the entry whose base address is exactly `p`; any other address does nothing.
void unregister_buffer(void* p);

// The registered buffer containing `p` (the greatest base b <= p with p < b + length), with
// `*offset` = p - b when `offset` is given; null, `*offset` untouched, when none does.
platform::BufferRef resolve_buffer(const void* p, size_t* offset);

// As resolve_buffer, but null unless the whole range [p, p + bytes) lies in the buffer.
platform::BufferRef resolve_range(const void* p, size_t bytes, size_t* offset);

}  // namespace norva_ocr::apple
