#pragma once
// Encoded image bytes to an 8-bit B, G, R matrix on the host.

#include <cstddef>
#include <cstdint>

#include <opencv2/core/mat.hpp>

namespace norva_ocr::cpu {

// The header decides: its format's full signature and header are validated and its size
// checked against the decoded-image limits, then only that format's decoder sees the bytes
// (PNG: spng, 16-bit through OpenCV's PNG reader; JPEG and BMP: OpenCV; TIFF: libtiff; WebP:
// libwebp). GIF is refused: OpenCV has no GIF reader, and its format detection would hand the
// bytes to whichever other decoder claims them. Never throws: every failure, an unknown or
// unsupported format and an oversized image give an empty matrix.
cv::Mat decode_image_bytes(const uint8_t* data, size_t length);

}  // namespace norva_ocr::cpu
