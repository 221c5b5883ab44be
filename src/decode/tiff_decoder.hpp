#pragma once
// TIFF pages through libtiff's RGBA reader, straight from memory, with the decoded-image limits
// applied to the directory libtiff itself read and every allocation of libtiff capped, so a
// few bytes declaring huge strips or tiles cannot reserve memory for them.

#include <cstddef>
#include <cstdint>

#include <opencv2/core.hpp>

namespace norva_ocr::decode {

class TiffDecoder {
 public:
  // The first image of the file as 8-bit B, G, R (alpha dropped); an empty matrix on any
  // failure. Never throws, logs nothing.
  static cv::Mat decode(const uint8_t* data, size_t length);
};

}  // namespace norva_ocr::decode
