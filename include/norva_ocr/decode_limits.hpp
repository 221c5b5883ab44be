#pragma once
// Size limits for decoded images: MAX_IMAGE_DIM (largest width or height, 64..65535,
// default 16384) and MAX_IMAGE_PIXELS_MP (megapixels, 1..4096, default 128). Read once.

#include <cstdint>

#include "norva_ocr/env.hpp"

namespace norva_ocr::decode {

namespace detail {

inline int32_t read_clamped(const char* name, int64_t def, int64_t lo, int64_t hi) {
  const char* v = env::detail::get_set(name);
  if (v == nullptr) return static_cast<int32_t>(def);
  env::detail::record(name, v);
  long long n = 0;
  if (!env::detail::parse_int(v, n)) return static_cast<int32_t>(def);
  if (n < lo) return static_cast<int32_t>(lo);
  if (n > hi) return static_cast<int32_t>(hi);
  return static_cast<int32_t>(n);
}

inline int32_t& max_image_dim_slot() {
  static int32_t dim = read_clamped("MAX_IMAGE_DIM", 16384, 64, 65535);
  return dim;
}

}  // namespace detail

inline int32_t max_image_dim() { return detail::max_image_dim_slot(); }

inline int64_t max_image_pixels() {
  static const int64_t pixels =
      static_cast<int64_t>(detail::read_clamped("MAX_IMAGE_PIXELS_MP", 128, 1, 4096)) * 1000000;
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
