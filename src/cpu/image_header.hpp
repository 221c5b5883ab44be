#pragma once
// Image dimensions read from an encoded file's header, so the decoded-size limits can be
// applied before a decoder allocates the pixels.

#include <cstddef>
#include <cstdint>

namespace norva_ocr::cpu::detail {

struct HeaderDims {
  int64_t width = 0;
  int64_t height = 0;
};

// JPEG, BMP, GIF, TIFF and WebP (lossy, lossless and extended); false when the header is
// unknown, truncated or malformed.
bool read_header_dims(const uint8_t* data, size_t length, HeaderDims& out);

}  // namespace norva_ocr::cpu::detail
