// "resize_normalize": the page resized (bilinear, half-pixel centres like the host twin's
// resize) into the content rectangle at the destination's top left, normalised into three
// float planes; outside the content the planes hold the normalised value of a zero pixel.

#include <algorithm>

#include "apple/kernels/shader_contract.hpp"
#include "apple/platform/host_shaders/host_shader.hpp"

namespace norva_ocr::apple::platform::detail {

bool resize_normalize_shader(const HostDispatch& d, std::string& error) {
  ResizeNormalizeArgs a;
  HostTexture page;
  if (!d.record(1, a, error) || !d.texture(0, page, error)) return false;
  if (a.dst_width <= 0 || a.dst_height <= 0) {
    error = "resize_normalize: destination size must be positive";
    return false;
  }
  if (a.letterbox != 0) {
    error = "resize_normalize: letterbox is not supported";
    return false;
  }
  if (a.src_width != static_cast<uint32_t>(page.width) ||
      a.src_height != static_cast<uint32_t>(page.height)) {
    error = "resize_normalize: source size differs from its texture";
    return false;
  }
  const int w = a.dst_width;
  const int h = a.dst_height;
  const uint64_t plane = static_cast<uint64_t>(w) * static_cast<uint64_t>(h);
  float* dst = d.array<float>(0, plane * 3, error);
  if (dst == nullptr) return false;

  int cw = w, ch = h;
  if (a.content_width != 0 || a.content_height != 0) {
    cw = std::clamp(a.content_width, 1, w);
    ch = std::clamp(a.content_height, 1, h);
  }
  const float scale_x = static_cast<float>(page.width) / static_cast<float>(cw);
  const float scale_y = static_cast<float>(page.height) / static_cast<float>(ch);
  // Plane k reads B, G, R channel k, or channel 2 - k for R, G, B planes; the texture holds
  // R, G, B, so B, G, R channel c is texture channel 2 - c.
  int tex_channel[3];
  for (int k = 0; k < 3; ++k) tex_channel[k] = a.order != 0 ? k : 2 - k;

  const uint64_t rows = std::min<uint64_t>(d.grid.y, h);
  const uint64_t cols = std::min<uint64_t>(d.grid.x, w);
  for (uint64_t y = 0; y < rows; ++y) {
    for (uint64_t x = 0; x < cols; ++x) {
      float rgb[3] = {0.0f, 0.0f, 0.0f};
      if (x < static_cast<uint64_t>(cw) && y < static_cast<uint64_t>(ch)) {
        const float sx = (static_cast<float>(x) + 0.5f) * scale_x - 0.5f;
        const float sy = (static_cast<float>(y) + 0.5f) * scale_y - 0.5f;
        sample_bilinear_rgb(page, std::max(sx, 0.0f), std::max(sy, 0.0f), rgb);
      }
      const uint64_t at = y * static_cast<uint64_t>(w) + x;
      for (int k = 0; k < 3; ++k)
        dst[k * plane + at] = (rgb[tex_channel[k]] / 255.0f - a.mean[k]) * a.inv_std[k];
    }
  }
  return true;
}

}  // namespace norva_ocr::apple::platform::detail
