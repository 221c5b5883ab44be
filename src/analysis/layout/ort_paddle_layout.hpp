#pragma once
// Layout stage: a PicoDet-style model over the page resized to 800 x 800, one (N, 7) row per
// candidate region; rows are decoded, suppressed, filtered, linked to their containers and
// optionally merged (LAYOUT_MERGE_MODE). Runs its own ONNX Runtime session.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/ort_threads.hpp"
#include "norva_ocr/analysis/layout/layout_box.hpp"

namespace norva_ocr::layout {

class OrtPaddleLayout {
 public:
  OrtPaddleLayout();
  ~OrtPaddleLayout();
  OrtPaddleLayout(OrtPaddleLayout&&) noexcept;
  OrtPaddleLayout& operator=(OrtPaddleLayout&&) noexcept;

  // False, with one line on standard error, when the session cannot be created or the model
  // does not fit the stage: inputs "image" float [1, 3, 800, 800], optionally "im_shape" and
  // "scale_factor" float [1, 2], and an (N, 7) float output.
  bool load_model(const std::string& path);

  // Regions in descending score order; empty on any unusable output or runtime error.
  std::vector<LayoutBox> run(const cv::Mat& page, float threshold);
  // Why the last run lost regions (it failed, or dropped unusable rows); empty otherwise.
  const std::string& failure() const { return failure_; }
  // The loaded session's thread settings; zeros when nothing is loaded.
  engine::SessionThreads threads() const;

  // Set to 1 only by the Apple backend, before loading.
  uint8_t want_coreml = 0;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::string failure_;
};

}  // namespace norva_ocr::layout
