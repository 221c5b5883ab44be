#pragma once
// Size limits for decoded images: MAX_IMAGE_DIM (largest width or height, 64..65535,
// default 16384) and MAX_IMAGE_PIXELS_MP (megapixels, 1..4096, default 128). Read once.

#include <cstdint>

#include "norva_ocr/env.hpp"

namespace norva_ocr::decode {

namespace detail {

inline int32_t& max_image_dim_slot() {
  static int32_t dim = env::get_int_clamped("MAX_IMAGE_DIM", 16384, 64, 65535);
  return dim;
}

}  // namespace detail

inline int32_t max_image_dim() { return detail::max_image_dim_slot(); }

inline int64_t max_image_pixels() {
  static const int64_t pixels =
      static_cast<int64_t>(env::get_int_clamped("MAX_IMAGE_PIXELS_MP", 128, 1, 4096)) * 1000000;
  return pixels;
}

inline bool exceeds_max_pixels(int64_t width, int64_t height) {
  return width * height > max_image_pixels();
}

// Width first, then height, then area.
inline bool image_too_large(int64_t width, int64_t height) {
  return width > max_image_dim() || height > max_image_dim() || exceeds_max_pixels(width, height);
}

}  // namespace norva_ocr::decode
