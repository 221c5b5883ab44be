#pragma once
// Encoded image bytes to an 8-bit B, G, R matrix on the host.

#include <cstddef>
#include <cstdint>

#include <opencv2/core/mat.hpp>

namespace norva_ocr::cpu {

// PNG through the fast decoder; JPEG, BMP, GIF, TIFF and WebP through OpenCV once their
// header dimensions pass the decoded-image limits. Never throws: every failure, an unknown
// format and an oversized image give an empty matrix.
cv::Mat decode_image_bytes(const uint8_t* data, size_t length);

}  // namespace norva_ocr::cpu
