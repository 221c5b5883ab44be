#pragma once
// The kernel seam on the Apple GPU: resizing, crop warping, thresholding and argmax run as
// compute functions of the shader library, encoded on the caller's Metal queue without
// waiting (inside a batch nothing is committed until the batch ends). Pages are sampled
// through their cached textures; every device pointer must lie in a buffer of the Metal
// allocator. The host kernels are the reference for the arithmetic.

#include <memory>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "apple/memory/metal_image.hpp"
#include "norva_ocr/backend/device.hpp"

namespace norva_ocr::apple {

class MetalKernels final : public backend::IKernels {
 public:
  backend::KernelCaps caps() const override;
  // Through the platform's checked decoder; the view is valid until the next successful
  // decode or the kernels' destruction. A failed decode keeps the page held before.
  backend::ImageView decode_image(const uint8_t* data, size_t length,
                                  backend::DeviceQueue& queue) override;
  void resize_normalize(const backend::ImageView& src, float* dst, int width, int height,
                        const backend::NormParams& norm, backend::DeviceQueue& queue) override;
  // As resize_normalize, the page resized into the content_width x content_height rectangle
  // at the destination's top left.
  void resize_normalize_content(const backend::ImageView& src, float* dst, int width, int height,
                                int content_width, int content_height,
                                const backend::NormParams& norm, backend::DeviceQueue& queue);
  // Accepts only the recognizer's fixed normalisation (byte x 2 / 255 - 1, planes R, G, B).
  void warp_crops(const backend::ImageView& src, const float* matrices, const int* widths,
                  float* dst, int count, int height, int width, const backend::NormParams& norm,
                  backend::DeviceQueue& queue) override;
  void threshold(const float* prob, uint8_t* mask, int width, int height, int count, float thresh,
                 backend::DeviceQueue& queue) override;
  // Waits for the queue, then extracts oriented boxes on the host from shared memory.
  std::vector<Box> db_postprocess(const float* prob, const uint8_t* bitmap, int width, int height,
                                  const backend::DbPostParams& params,
                                  backend::DeviceQueue& queue) override;
  void argmax(const float* logits, int* indices, float* values, int a, int b, int classes,
              backend::DeviceQueue& queue) override;
  // Not implemented on this backend: logs once per process and writes nothing.
  void preprocess_region(const backend::ImageView& src, const backend::Rect& region,
                         backend::PreprocKind kind, float* dst,
                         backend::DeviceQueue& queue) override;

 private:
  std::unique_ptr<MetalImage> decoded_;
  std::vector<cv::Point> score_points_;
  cv::Mat score_mask_;
  std::vector<std::vector<cv::Point>> contours_;
  std::vector<cv::Vec4i> hierarchy_;
};

}  // namespace norva_ocr::apple
