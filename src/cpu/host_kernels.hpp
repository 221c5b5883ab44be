#pragma once
// The kernel seam on the host with OpenCV: the reference the device kernels mirror. Only
// decode_image has a caller in the engine, and only on backends that decode on the device.

#include <vector>

#include <opencv2/core/mat.hpp>

#include "norva_ocr/backend/device.hpp"

namespace norva_ocr::cpu {

// Scratch is kept per object and reused: one thread at a time.
class HostKernels final : public backend::IKernels {
 public:
  backend::KernelCaps caps() const override;
  backend::ImageView decode_image(const uint8_t* data, size_t length,
                                  backend::DeviceQueue& queue) override;
  void resize_normalize(const backend::ImageView& src, float* dst, int width, int height,
                        const backend::NormParams& norm, backend::DeviceQueue& queue) override;
  void warp_crops(const backend::ImageView& src, const float* matrices, const int* widths,
                  float* dst, int count, int height, int width, const backend::NormParams& norm,
                  backend::DeviceQueue& queue) override;
  void threshold(const float* prob, uint8_t* mask, int width, int height, int count, float thresh,
                 backend::DeviceQueue& queue) override;
  std::vector<Box> db_postprocess(const float* prob, const uint8_t* bitmap, int width, int height,
                                  const backend::DbPostParams& params,
                                  backend::DeviceQueue& queue) override;
  void argmax(const float* logits, int* indices, float* values, int a, int b, int classes,
              backend::DeviceQueue& queue) override;
  void preprocess_region(const backend::ImageView& src, const backend::Rect& region,
                         backend::PreprocKind kind, float* dst,
                         backend::DeviceQueue& queue) override;

 private:
  // Three float planes of plane_h x plane_w from a B, G, R image; only the first copy_w
  // columns of each of the image's rows are written.
  void write_planes_(const cv::Mat& img, float* dst, int plane_h, int plane_w, int copy_w,
                     const backend::NormParams& norm);
  // Scaled to fit width x height keeping the aspect ratio, zero pixels below and right.
  void letterbox_(const cv::Mat& img, int width, int height, cv::Mat& out);

  cv::Mat decoded_;
  cv::Mat resized_, padded_, warped_, window_;
  cv::Mat channels_[3];
  cv::Mat plane_;
  std::vector<cv::Point> score_points_;
  cv::Mat score_mask_;
  std::vector<std::vector<cv::Point>> contours_;
  std::vector<cv::Vec4i> hierarchy_;
  cv::Mat bitmap_;
};

}  // namespace norva_ocr::cpu
