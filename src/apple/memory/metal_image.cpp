/*
 * Copies a decoded 8-bit BGR page to the device. A shared buffer holds the packed B, G, R rows,
 * and a shader-readable texture holds the same pixels as R, G, B, A with alpha 255. The texture is
 * registered under the buffer's contents pointer, so the data pointer of the view leads kernels to
 * it. A move transfers both references and zeroes the source's size. release_ unregisters the
 * texture before dropping the references, so an image that is destroyed or overwritten leaves no
 * registry entry behind.
 */
#include "apple/memory/metal_image.hpp"

#include <cstring>
#include <utility>
#include <vector>

#include "apple/device/metal_device.hpp"
#include "apple/memory/texture_registry.hpp"
#include "apple/platform/system_log.hpp"

namespace norva_ocr::apple {

MetalImage MetalImage::from_host_bgr(const cv::Mat& mat) {
  MetalImage image;
  if (mat.empty() || mat.type() != CV_8UC3 || mtl_device() == nullptr) return image;
  const size_t row = static_cast<size_t>(mat.cols) * 3;
  platform::BufferRef buffer = platform::Buffer::create(*mtl_device(), row * mat.rows);
  platform::TextureRef texture =
      platform::Texture::create(*mtl_device(), mat.cols, mat.rows, platform::kShaderRead);
  if (!buffer || !texture) {
    platform::system_log("[apple] decoded page %dx%d does not fit a device buffer and texture",
                         mat.cols, mat.rows);
    return image;
  }
  auto* packed = static_cast<uint8_t*>(buffer->contents());
  // A host staging copy at 4 bytes per pixel, uploaded in a single replace_region call.
  std::vector<uint8_t> rgba(static_cast<size_t>(mat.cols) * 4 * mat.rows);
  for (int y = 0; y < mat.rows; ++y) {
    const uint8_t* src = mat.ptr<uint8_t>(y);
    // Rows are copied one at a time because the matrix may pad its rows, while the buffer is
    // packed with no padding; 1,000 columns give 3,000-byte rows.
    std::memcpy(packed + y * row, src, row);
    uint8_t* px = rgba.data() + static_cast<size_t>(y) * mat.cols * 4;
    for (int x = 0; x < mat.cols; ++x, src += 3, px += 4) {
      // Swaps B and R, so the texture holds R, G, B with opaque alpha.
      px[0] = src[2];
      px[1] = src[1];
      px[2] = src[0];
      px[3] = 255;
    }
  }
  texture->replace_region(rgba.data(), static_cast<size_t>(mat.cols) * 4);
  register_texture(buffer->contents(), texture);
  image.texture_ = std::move(texture);
  image.buffer_ = std::move(buffer);
  image.rows_ = mat.rows;
  image.cols_ = mat.cols;
  return image;
}

MetalImage::MetalImage(MetalImage&& other) noexcept
    : texture_(std::move(other.texture_)),
      buffer_(std::move(other.buffer_)),
      rows_(std::exchange(other.rows_, 0)),
      cols_(std::exchange(other.cols_, 0)) {}

MetalImage& MetalImage::operator=(MetalImage&& other) noexcept {
  if (this != &other) {
    release_();
    texture_ = std::move(other.texture_);
    buffer_ = std::move(other.buffer_);
    rows_ = std::exchange(other.rows_, 0);
    cols_ = std::exchange(other.cols_, 0);
  }
  return *this;
}

MetalImage::~MetalImage() { release_(); }

void MetalImage::release_() {
  // The buffer's contents pointer is the registry key, so the texture is unregistered before the
  // buffer is dropped.
  if (buffer_) unregister_texture(buffer_->contents());
  texture_.reset();
  buffer_.reset();
  rows_ = cols_ = 0;
}

backend::ImageView MetalImage::view() const {
  backend::ImageView v;
  if (!buffer_) return v;
  v.data = static_cast<const uint8_t*>(buffer_->contents());
  v.row_bytes = static_cast<size_t>(cols_) * 3;
  v.rows = rows_;
  v.cols = cols_;
  v.kind = backend::kAppleShared;
  return v;
}

}  // namespace norva_ocr::apple
