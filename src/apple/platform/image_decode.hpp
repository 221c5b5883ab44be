#pragma once
// Platform seam: encoded page bytes to 8-bit B, G, R pixels.
//
// Every decode of the Apple backend goes through here. The decoder reads the header first
// and refuses images past the decoded-size limits before any pixel memory is taken; only the
// decoder of the format the header names is reached. On the host (host_image_decode.cpp)
// this is the CPU path's checked decoder.

#include <cstddef>
#include <cstdint>

#include <opencv2/core/mat.hpp>

namespace norva_ocr::apple::platform {

// An 8-bit three-channel B, G, R matrix; empty for unknown, broken or oversized input.
// Never throws.
cv::Mat decode_bgr(const uint8_t* data, size_t length);

}  // namespace norva_ocr::apple::platform
