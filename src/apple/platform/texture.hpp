#pragma once
// Platform seam: 2-D RGBA8 textures (unsigned normalised, no mipmaps), the only kind the
// Apple kernels sample. On the host (host_texture.cpp) a texture is a block of host memory,
// rows of width x 4 bytes R, G, B, A.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "apple/platform/device.hpp"

namespace norva_ocr::apple::platform {

enum TextureUsage : uint32_t { kShaderRead = 1, kShaderWrite = 2 };

class Texture {
 public:
  struct Impl;

  // The largest side a texture may have (Apple GPUs).
  static constexpr int kMaxSide = 16384;

  // Null when a side is outside 1..kMaxSide or the memory cannot be had; never throws for
  // want of memory (callers check for null).
  static std::shared_ptr<Texture> create(Device& device, int width, int height, uint32_t usage);

  explicit Texture(std::unique_ptr<Impl> impl);
  ~Texture();
  Texture(const Texture&) = delete;
  Texture& operator=(const Texture&) = delete;

  int width() const;
  int height() const;
  uint32_t usage() const;

  // The whole texture from or to host memory, rows of width x 4 bytes at `bytes_per_row`;
  // std::invalid_argument when `bytes_per_row` is below width x 4 or a pointer is null.
  void replace_region(const void* bytes, size_t bytes_per_row);
  void get_bytes(void* out, size_t bytes_per_row) const;

  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

using TextureRef = std::shared_ptr<Texture>;

}  // namespace norva_ocr::apple::platform
