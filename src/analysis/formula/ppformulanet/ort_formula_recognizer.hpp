#pragma once
// Formula regions of a page to LaTeX on the CPU: each region is cut out of the page, turned
// into a normalised grey plane, run in chunks through the fused formula graph and decoded
// with the formula tokenizer.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "analysis/formula/ppformulanet/formula_tokenizer.hpp"
#include "analysis/formula/ppformulanet/ort_session.hpp"
#include "norva_ocr/types.hpp"

namespace norva_ocr::formula {

// Settings of a recognition call; read from the environment once per process.
struct FormulaRunSettings {
  int32_t chunk = 8;           // crops per graph run, 1..32 (PPFNS_CHUNK)
  bool drop_collapse = false;  // degenerate decodes become "" (PPFNS_DROP_COLLAPSE)
};

const FormulaRunSettings& formula_run_settings();

class OrtFormulaRecognizer {
 public:
  static constexpr const char* kModelFileName = "inference_trt.onnx";

  // `model` is a directory holding kModelFileName, or the model file itself. False, with one
  // line on standard error, when either part fails; the recognizer then keeps the model and
  // tokenizer it held (a ready one stays ready), never one new part with one old.
  bool load(const std::string& model, const std::string& tokenizer);

  // One string per box, in box order ("" for a region that failed); an empty list when not
  // ready, for an empty page or without boxes. `page` is 8-bit B, G, R with any row step.
  std::vector<std::string> recognize_regions(const cv::Mat& page, const std::vector<Box>& boxes);
  std::vector<std::string> recognize_regions(const cv::Mat& page, const std::vector<Box>& boxes,
                                             const FormulaRunSettings& settings);

  // One 8-bit B, G, R crop; "" when not ready, for an empty crop or on failure.
  std::string recognize(const cv::Mat& crop);
  std::string recognize(const cv::Mat& crop, const FormulaRunSettings& settings);

  bool ready() const { return ready_; }

  // Called between the graph runs (chunks) of recognize_regions, where throwing abandons the
  // call (no result comes back); null: none. Stays set until changed.
  void set_between_runs(const std::function<void()>* hook) { between_runs_ = hook; }

 private:
  std::string decode_row_(const int64_t* row, int64_t length, bool drop_collapse) const;

  OrtSession session_;
  std::optional<FormulaTokenizer> tokenizer_;
  bool ready_ = false;
  const std::function<void()>* between_runs_ = nullptr;
};

namespace detail {

// The part of the page a region box covers, clamped so it always lies inside the page and
// excludes the column and row of the box's largest coordinates; at least 1 x 1.
cv::Rect formula_crop_rect(const Box& box, int page_width, int page_height);

}  // namespace detail

}  // namespace norva_ocr::formula
