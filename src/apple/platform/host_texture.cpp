// Host stand-in for RGBA8 textures: host memory, rows of width x 4 bytes.

#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "apple/platform/host_detail.hpp"
#include "apple/platform/texture.hpp"

namespace norva_ocr::apple::platform {

// pixels holds height rows of exactly width x 4 bytes with no padding, zeroed at creation.
struct Texture::Impl {
  int width = 0;
  int height = 0;
  uint32_t usage = 0;
  std::vector<uint8_t> pixels;
};

std::shared_ptr<Texture> Texture::create(Device&, int width, int height, uint32_t usage) {
  // Sides are checked before any multiplication, so the size is at most 16384 x 16384 x 4 bytes.
  if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide) return nullptr;
  // As the device answers a texture it cannot make: no texture, not an exception.
  try {
    auto impl = std::make_unique<Impl>();
    impl->width = width;
    impl->height = height;
    impl->usage = usage;
    impl->pixels.assign(static_cast<size_t>(width) * height * 4, 0);
    return std::make_shared<Texture>(std::move(impl));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

Texture::Texture(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Texture::~Texture() = default;

int Texture::width() const { return impl_->width; }
int Texture::height() const { return impl_->height; }
uint32_t Texture::usage() const { return impl_->usage; }

void Texture::replace_region(const void* bytes, size_t bytes_per_row) {
  const size_t row = static_cast<size_t>(impl_->width) * 4;
  // bytes_per_row may exceed width x 4 for padded source rows; only the first width x 4 bytes of
  // each row are copied.
  if (bytes == nullptr || bytes_per_row < row)
    throw std::invalid_argument("texture replace_region: null source or short rows");
  const auto* src = static_cast<const uint8_t*>(bytes);
  for (int y = 0; y < impl_->height; ++y)
    std::memcpy(impl_->pixels.data() + y * row, src + y * bytes_per_row, row);
}

void Texture::get_bytes(void* out, size_t bytes_per_row) const {
  const size_t row = static_cast<size_t>(impl_->width) * 4;
  // Padding past width x 4 in each destination row is left untouched.
  if (out == nullptr || bytes_per_row < row)
    throw std::invalid_argument("texture get_bytes: null destination or short rows");
  auto* dst = static_cast<uint8_t*>(out);
  for (int y = 0; y < impl_->height; ++y)
    std::memcpy(dst + y * bytes_per_row, impl_->pixels.data() + y * row, row);
}

namespace detail {

// The returned view points into the texture's own vector, so it is valid only while the texture
// lives.
HostTexture host_texture(const Texture& texture) {
  Texture::Impl& t = texture.impl();
  return HostTexture{t.pixels.data(), t.width, t.height, static_cast<size_t>(t.width) * 4,
                     t.usage};
}

}  // namespace detail

}  // namespace norva_ocr::apple::platform
