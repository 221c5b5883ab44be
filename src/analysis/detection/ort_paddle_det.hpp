#pragma once
// DB text detector on the ONNX Runtime engine: the page is resized to multiples of 32 under
// the limit rule, normalised, run, thresholded, and its boxes extracted in page pixels.

#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "analysis/detection/det_params.hpp"
#include "engine/ort_engine.hpp"
#include "norva_ocr/backend/backend.hpp"
#include "norva_ocr/types.hpp"

namespace norva_ocr::detection {

namespace detail {

// Input size (columns x rows) for a page under `params`: a multiple of 32, at least 32.
cv::Size det_target_size(int rows, int cols, const DetResizeParams& params);

// The limit that shrank a rows x cols page to its input under `params`: the cap when it
// applied (it applies last), else the side length of a "max" rule, with the setting it answers
// to; none (setting null) when neither shrank the page.
struct ShrinkLimit {
  const char* setting = nullptr;
  int32_t value = 0;
};
ShrinkLimit det_shrink_limit(int rows, int cols, const DetResizeParams& params, const DetLimitSettings& settings);

// What makes two loaded detectors interchangeable: the model path, the effective resize and
// post-processing parameters and, when one was requested, the execution provider.
std::string det_batch_key(const std::string& path, const DetResizeParams& resize,
                          const DbParams& db, const backend::EpConfig* ep);

// Three H x W planes from a resized B, G, R page, plane p from channel p with the stage's
// mean and deviation. The default reads each byte once through per-channel tables; `fused`
// splits the channels and converts each into its plane.
void normalize_det_planes(const cv::Mat& resized, float* planes, bool fused,
                          std::vector<cv::Mat>& channel_scratch);

}  // namespace detail

class OrtPaddleDet {
 public:
  OrtPaddleDet();
  ~OrtPaddleDet();
  OrtPaddleDet(OrtPaddleDet&&) noexcept;
  OrtPaddleDet& operator=(OrtPaddleDet&&) noexcept;

  // Applies the DET_ overrides to the given defaults and keeps them (also when the load
  // fails), then builds a new engine.
  bool load_model(const std::string& path, const DetResizeParams& resize, const DbParams& db);

  // Boxes of an 8-bit B, G, R page, corners top-left, top-right, bottom-right, bottom-left.
  // Any other matrix fails the assertion "img.type() == CV_8UC3".
  std::vector<Box> run(const cv::Mat& img);
  // The latest `run` dropped its page (no engine session, or an output that is not a usable
  // map): its empty box list does not mean the page has no text.
  bool page_dropped() const { return page_dropped_; }
  // The scale at which the latest `run` saw its page's text height: the input's rows over the
  // page's (lines run along the rows, so text height is counted in them).
  float input_scale() const { return input_scale_; }
  // The limit that shrank the latest `run`'s page, and the setting it answers to.
  detail::ShrinkLimit shrink_limit() const { return shrink_limit_; }

  const DetResizeParams& resize_params() const { return resize_; }
  const DbParams& db_params() const { return db_; }
  // Model path, effective parameters and execution provider of the last successful load;
  // empty before one. Two detectors with the same key find the same boxes on a page.
  const std::string& batch_key() const { return batch_key_; }

  backend::EpConfig ep;  // set by the stage factory before loading
  bool use_ep = false;

 private:
  std::vector<Box> decode_map_(const engine::OrtOutput& out, int page_rows, int page_cols, int h,
                               int w);

  DetResizeParams resize_ = kDetResizeDefault;
  detail::DetLimitSettings limit_settings_;
  detail::ShrinkLimit shrink_limit_;
  DbParams db_;
  std::string batch_key_;
  bool page_dropped_ = false;
  float input_scale_ = 0.0f;
  std::unique_ptr<engine::OrtEngine> engine_;

  // Per-page scratch, grown and reused.
  std::vector<float> input_;
  std::vector<int64_t> shape_;
  cv::Mat resized_, bitmap_;
  std::vector<cv::Mat> channels_;
  std::vector<cv::Point> score_points_;
  cv::Mat score_mask_;
  std::vector<std::vector<cv::Point>> contours_;
  std::vector<cv::Vec4i> hierarchy_;
};

}  // namespace norva_ocr::detection
