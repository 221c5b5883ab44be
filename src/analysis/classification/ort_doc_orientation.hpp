#pragma once
// Page orientation: 0, 90, 180 or 270 degrees from a 224 x 224 centre window of the page
// scaled so its shorter side is 256.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/ort_engine.hpp"
#include "norva_ocr/backend/backend.hpp"

namespace norva_ocr::classification {

inline constexpr int kOrientationSide = 224;
inline constexpr int kOrientationShortSide = 256;

namespace detail {

// Fills `planes` (3 x 224 x 224, planes R, G, B, ImageNet-normalised) from the centre window.
// Only the window is sampled (bilinear, as a resize of the whole page would sample it), so a
// page of extreme aspect ratio costs no more than a square one.
void orientation_input(const cv::Mat& page, std::vector<float>& planes, cv::Mat& window_scratch);

// The angle for four scores: the best class when it beats max(0, the others) by 0.25.
int orientation_from_scores(const float* scores, size_t count);

}  // namespace detail

class OrtDocOrientation {
 public:
  OrtDocOrientation();
  ~OrtDocOrientation();
  OrtDocOrientation(OrtDocOrientation&&) noexcept;
  OrtDocOrientation& operator=(OrtDocOrientation&&) noexcept;

  bool load_model(const std::string& path);
  // 0 whenever it cannot decide (no model, empty or non-B,G,R page, short output).
  int detect(const cv::Mat& page);

  backend::EpConfig ep;  // set by the stage factory before loading
  bool use_ep = false;

 private:
  std::unique_ptr<engine::OrtEngine> engine_;
  std::vector<float> planes_;
  cv::Mat window_;
};

}  // namespace norva_ocr::classification
