/*
 * Maps a kernel function name to its host implementation, and gives host shaders a bilinear RGB
 * sampler for RGBA8 textures. find_host_shader searches a fixed table of five name and function
 * pairs in order, and returns null when no name matches. sample_bilinear_rgb clamps the
 * coordinate, blends the four neighbouring texels by their fractional distances, and never reads
 * the alpha byte.
 */
#include <cmath>

#include "apple/kernels/shader_contract.hpp"
#include "apple/platform/host_shaders/host_shader.hpp"

namespace norva_ocr::apple::platform::detail {

HostShader find_host_shader(std::string_view name) {
  struct Entry {
    std::string_view name;
    HostShader shader;
  };
  static constexpr Entry kTable[] = {
      {kFnResizeNormalize, &resize_normalize_shader},
      {kFnWarpCrops, &warp_crops_shader},
      {kFnThresholdU8, &threshold_u8_shader},
      {kFnArgmax, &argmax_shader},
      {kFnPackBgr8ToRgba, &pack_bgr8_to_rgba_shader},
  };
  for (const Entry& e : kTable)
    if (e.name == name) return e.shader;
  return nullptr;
}

void sample_bilinear_rgb(const HostTexture& t, float x, float y, float rgb[3]) {
  // Clamped in float first: converting a far-off coordinate to int would overflow.
  auto clamp_coord = [](float v, int size) {
    if (!std::isfinite(v)) return 0.0f;
    // The range -1..size keeps the later int casts small. For example, x = -0.4 stays -0.4 and
    // floors to -1, giving ax = 0.6; x0 and x1 both clamp to column 0, so the edge pixel is
    // replicated.
    return std::fmin(std::fmax(v, -1.0f), static_cast<float>(size));
  };
  x = clamp_coord(x, t.width);
  y = clamp_coord(y, t.height);
  const float fx0 = std::floor(x);
  const float fy0 = std::floor(y);
  const float ax = x - fx0;
  const float ay = y - fy0;
  auto clamp_index = [](int v, int size) { return v < 0 ? 0 : (v >= size ? size - 1 : v); };
  const int x0 = clamp_index(static_cast<int>(fx0), t.width);
  const int x1 = clamp_index(static_cast<int>(fx0) + 1, t.width);
  const int y0 = clamp_index(static_cast<int>(fy0), t.height);
  const int y1 = clamp_index(static_cast<int>(fy0) + 1, t.height);
  const uint8_t* r0 = t.pixels + static_cast<size_t>(y0) * t.row_bytes;
  const uint8_t* r1 = t.pixels + static_cast<size_t>(y1) * t.row_bytes;
  for (int ch = 0; ch < 3; ++ch) {
    // Channel ch of texel x sits at x * 4 + ch from the start of its row, so index 3 (alpha) is
    // skipped.
    const float p00 = r0[x0 * 4 + ch], p01 = r0[x1 * 4 + ch];
    const float p10 = r1[x0 * 4 + ch], p11 = r1[x1 * 4 + ch];
    const float top = p00 + (p01 - p00) * ax;
    const float bottom = p10 + (p11 - p10) * ax;
    rgb[ch] = top + (bottom - top) * ay;
  }
}

}  // namespace norva_ocr::apple::platform::detail
