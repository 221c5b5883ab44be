#pragma once
// A decoded page that owns its device buffer (packed B, G, R rows) and its RGBA texture. The
// texture is entered in the texture registry under the buffer's contents, so kernels find it
// from the page's view; the buffer itself is not in the buffer registry.

#include <cstdint>

#include <opencv2/core/mat.hpp>

#include "apple/platform/device.hpp"
#include "apple/platform/texture.hpp"
#include "norva_ocr/backend/records.hpp"

namespace norva_ocr::apple {

class MetalImage {
 public:
  MetalImage() = default;
  // An empty image for an empty matrix, one that is not 8-bit three-channel, or a page the
  // device cannot hold.
  static MetalImage from_host_bgr(const cv::Mat& mat);

  MetalImage(MetalImage&& other) noexcept;
  MetalImage& operator=(MetalImage&& other) noexcept;
  MetalImage(const MetalImage&) = delete;
  MetalImage& operator=(const MetalImage&) = delete;
  ~MetalImage();

  // {buffer contents, stride cols x 3, rows, cols, kind 2}; null data when empty.
  backend::ImageView view() const;
  const platform::TextureRef& texture() const { return texture_; }

 private:
  void release_();

  platform::TextureRef texture_;
  platform::BufferRef buffer_;
  int32_t rows_ = 0;
  int32_t cols_ = 0;
};

}  // namespace norva_ocr::apple
