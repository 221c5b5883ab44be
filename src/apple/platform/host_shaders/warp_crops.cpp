// "warp_crops": crop i is the page sampled through matrix i (crop pixel to page pixel,
// bilinear, edge pixels replicated) for columns below min(width i, W), zero beyond,
// normalised byte x 2 / 255 - 1 into planes R, G, B.

#include <algorithm>

#include "apple/kernels/shader_contract.hpp"
#include "apple/platform/host_shaders/host_shader.hpp"

namespace norva_ocr::apple::platform::detail {

namespace {

// Page position of crop pixel (x, y); a vanishing denominator maps to the origin.
void map_point(const float* m, float x, float y, float& sx, float& sy) {
  const float den = m[6] * x + m[7] * y + m[8];
  if (den == 0.0f) {
    sx = sy = 0.0f;
    return;
  }
  sx = (m[0] * x + m[1] * y + m[2]) / den;
  sy = (m[3] * x + m[4] * y + m[5]) / den;
}

}  // namespace

bool warp_crops_shader(const HostDispatch& d, std::string& error) {
  WarpCropsArgs a;
  HostTexture page;
  if (!d.record(2, a, error) || !d.texture(0, page, error)) return false;
  if (a.count <= 0 || a.height <= 0 || a.width <= 0 || a.channels != 3) {
    error = "warp_crops: count, height and width must be positive and channels 3";
    return false;
  }
  const uint64_t n = static_cast<uint64_t>(a.count);
  const uint64_t plane = static_cast<uint64_t>(a.height) * static_cast<uint64_t>(a.width);
  uint64_t total = 0;
  if (!checked_mul(plane * 3, n, total)) {
    error = "warp_crops: destination size overflows";
    return false;
  }
  float* dst = d.array<float>(0, total, error);
  const float* mats = dst ? d.array<float>(1, n * 9, error) : nullptr;
  const int32_t* widths = mats ? d.array<int32_t>(3, n, error) : nullptr;
  if (widths == nullptr) return false;

  const uint64_t crops = std::min<uint64_t>(d.grid.z, n);
  const uint64_t rows = std::min<uint64_t>(d.grid.y, a.height);
  const uint64_t cols = std::min<uint64_t>(d.grid.x, a.width);
  for (uint64_t i = 0; i < crops; ++i) {
    float* out = dst + i * plane * 3;
    const float* m = mats + i * 9;
    const uint64_t used = static_cast<uint64_t>(std::clamp(widths[i], 0, a.width));
    for (uint64_t y = 0; y < rows; ++y) {
      for (uint64_t x = 0; x < cols; ++x) {
        float rgb[3] = {0.0f, 0.0f, 0.0f};
        const uint64_t at = y * static_cast<uint64_t>(a.width) + x;
        if (x >= used) {
          for (int k = 0; k < 3; ++k) out[k * plane + at] = 0.0f;
          continue;
        }
        float sx = 0.0f, sy = 0.0f;
        map_point(m, static_cast<float>(x), static_cast<float>(y), sx, sy);
        sample_bilinear_rgb(page, sx, sy, rgb);
        for (int k = 0; k < 3; ++k) out[k * plane + at] = (rgb[k] / 255.0f - 0.5f) * 2.0f;
      }
    }
  }
  return true;
}

}  // namespace norva_ocr::apple::platform::detail
