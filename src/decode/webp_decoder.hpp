#pragma once
// WebP pages through libwebp, whose own header check decides what is a WebP file.

#include <cstddef>
#include <cstdint>

#include <opencv2/core.hpp>

namespace norva_ocr::decode {

class WebpDecoder {
 public:
  // 8-bit B, G, R (alpha dropped, not blended); an empty matrix for anything libwebp refuses,
  // an animation, or a size over the decoded-image limits. Never throws, logs nothing.
  static cv::Mat decode(const uint8_t* data, size_t length);
};

}  // namespace norva_ocr::decode
