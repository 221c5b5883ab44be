#pragma once
// Text-line angle classifier: turns boxes whose line the model reads as upside down by 180
// degrees, in place, so the recognizer reads them the right way up.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/ort_engine.hpp"
#include "norva_ocr/backend/backend.hpp"
#include "norva_ocr/types.hpp"

namespace norva_ocr::classification {

inline constexpr int kClsHeight = 80;
inline constexpr int kClsWidth = 160;
inline constexpr size_t kClsSlotFloats = static_cast<size_t>(3) * kClsHeight * kClsWidth;

// One crop into one zero-filled slot of 3 x 80 x 160 floats (planes R, G, B); false, with the
// slot left zero and a warning, when the page refuses the crop (the box is then left alone).
bool prepare_cls_crop(const cv::Mat& page, const Box& box, float* slot);

namespace detail {

// Upside down when p1 > p0 and p1 > 0.9.
inline bool cls_says_turned(float p0, float p1) { return p1 > p0 && p1 > 0.9f; }

}  // namespace detail

class OrtPaddleCls {
 public:
  OrtPaddleCls();
  ~OrtPaddleCls();
  OrtPaddleCls(OrtPaddleCls&&) noexcept;
  OrtPaddleCls& operator=(OrtPaddleCls&&) noexcept;

  bool load_model(const std::string& path);
  // Unusable output, or a crop the page refuses, leaves the boxes as they are. CLS_BATCH=1
  // runs all boxes at once.
  void run(const cv::Mat& page, std::vector<Box>& boxes);

  backend::EpConfig ep;  // set by the stage factory before loading
  bool use_ep = false;

 private:
  std::unique_ptr<engine::OrtEngine> engine_;
  std::vector<float> tensor_;
  std::vector<int64_t> shape_;
  std::vector<uint8_t> cut_;  // per box of a batch: its crop was cut
};

}  // namespace norva_ocr::classification
