// Host stand-in for the system image decoder: the CPU path's checked decoder.

#include "apple/platform/image_decode.hpp"
#include "cpu/image_decode.hpp"

namespace norva_ocr::apple::platform {

cv::Mat decode_bgr(const uint8_t* data, size_t length) {
  return cpu::decode_image_bytes(data, length);
}

}  // namespace norva_ocr::apple::platform
