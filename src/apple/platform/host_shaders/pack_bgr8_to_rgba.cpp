// "pack_bgr8_to_rgba": the target's pixel (x, y) becomes R, G, B of page pixel (x, y) and
// alpha 255.

#include <algorithm>

#include "apple/kernels/shader_contract.hpp"
#include "apple/platform/host_shaders/host_shader.hpp"

namespace norva_ocr::apple::platform::detail {

bool pack_bgr8_to_rgba_shader(const HostDispatch& d, std::string& error) {
  PackBgr8Args a;
  HostTexture target;
  if (!d.record(1, a, error) || !d.texture(0, target, error)) return false;
  // Writing needs the texture's usage to include kShaderWrite.
  if ((target.usage & kShaderWrite) == 0) {
    error = "pack_bgr8_to_rgba: target texture is not writable";
    return false;
  }
  // An empty page writes nothing and needs no page buffer bound.
  if (a.cols == 0 || a.rows == 0) return true;
  if (a.cols > static_cast<uint32_t>(target.width) ||
      a.rows > static_cast<uint32_t>(target.height)) {
    error = "pack_bgr8_to_rgba: page larger than its target texture";
    return false;
  }
  const uint64_t row_bytes = static_cast<uint64_t>(a.cols) * 3;
  if (a.stride < row_bytes) {
    error = "pack_bgr8_to_rgba: row stride shorter than a row";
    return false;
  }
  // The last row needs only its pixels, not a full stride: stride 16, 3 rows and 4 columns need
  // 16*2+12 = 44 bytes.
  const uint64_t extent = static_cast<uint64_t>(a.stride) * (a.rows - 1) + row_bytes;
  const uint8_t* page = d.array<uint8_t>(0, extent, error);
  if (page == nullptr) return false;

  // A grid smaller than the page fills only its top-left part, and a larger grid is capped at the
  // page.
  const uint64_t rows = std::min<uint64_t>(d.grid.y, a.rows);
  const uint64_t cols = std::min<uint64_t>(d.grid.x, a.cols);
  for (uint64_t y = 0; y < rows; ++y) {
    const uint8_t* src = page + y * a.stride;
    uint8_t* px = target.pixels + y * target.row_bytes;
    for (uint64_t x = 0; x < cols; ++x, src += 3, px += 4) {
      // Page bytes are B, G, R, so they are reversed into R, G, B with opaque alpha.
      px[0] = src[2];
      px[1] = src[1];
      px[2] = src[0];
      px[3] = 255;
    }
  }
  return true;
}

}  // namespace norva_ocr::apple::platform::detail
