#pragma once
// What the host implementation files share among themselves; nothing outside
// src/apple/platform/host_* includes this.

#include <cstddef>
#include <cstdint>

#include "apple/platform/texture.hpp"

namespace norva_ocr::apple::platform::detail {

// A texture's storage as the host shaders see it: rows of width x 4 bytes R, G, B, A.
struct HostTexture {
  uint8_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  size_t row_bytes = 0;
  uint32_t usage = 0;
};

HostTexture host_texture(const Texture& texture);

}  // namespace norva_ocr::apple::platform::detail
