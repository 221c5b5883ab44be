#pragma once
// PNG pages straight into an 8-bit B, G, R matrix, with the decoded-image limits applied to
// the header before any pixel memory exists. 16-bit files go through OpenCV.

#include <cstddef>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

namespace norva_ocr::decode {

// Per-thread row buffer of the decoder: grows to the longest row seen, never shrinks.
std::vector<uint8_t>& png_workbuf();

class FastPngDecoder {
 public:
  // An empty matrix on any failure; never throws, logs nothing. Animated files give their
  // first (default) image; alpha is dropped, not blended.
  static cv::Mat decode(const uint8_t* data, size_t length);
};

}  // namespace norva_ocr::decode
