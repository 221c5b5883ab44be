/*
 * Cuts each text box out of the page into a fixed-size input slot, runs the angle classifier on
 * it, and turns a box 180 degrees when the scores say it is upside down. With CLS_BATCH every crop
 * goes into one tensor and one run; otherwise a single slot is reused with one run per box. run
 * does nothing until load_model has succeeded.
 */
#include "analysis/classification/ort_paddle_cls.hpp"

#include <algorithm>

#include "analysis/classification/score_rows.hpp"
#include "analysis/recognition/text_crop.hpp"
#include "norva_ocr/env.hpp"
#include "norva_ocr/log.hpp"
#include "norva_ocr/log_ratelimit.hpp"

namespace norva_ocr::classification {

namespace {

// Read once per process, so a later change to CLS_BATCH is not seen.
bool batch_mode() {
  static const bool batch = env::flag_is_one("CLS_BATCH");
  return batch;
}

// Kept per thread: crops of one call are cut one after another into the same matrix.
cv::Mat& crop_scratch() {
  thread_local cv::Mat warped;
  return warped;
}

}  // namespace

bool prepare_cls_crop(const cv::Mat& page, const Box& box, float* slot) {
  // Zeroed first, so a crop that fails leaves zeros in its batch slot rather than an earlier
  // crop's pixels.
  std::fill(slot, slot + kClsSlotFloats, 0.0f);
  cv::Mat& warped = crop_scratch();
  try {
    recognition::warp_text_crop(page, box, kClsHeight, kClsWidth, warped);
  } catch (const cv::Exception& e) {
    static log::RateLimitSlot slot_crop;
    log::log_limited(slot_crop, NORVA_LOG_SITE, log::kWarn,
                     "cpu cls: a crop could not be cut from the page; its box is left as it is", "error",
                     std::string(e.what()));
    // False makes run leave this box as it is.
    return false;
  }
  recognition::crop_to_planes(warped, kClsWidth, slot);
  return true;
}

OrtPaddleCls::OrtPaddleCls() = default;
OrtPaddleCls::~OrtPaddleCls() = default;
OrtPaddleCls::OrtPaddleCls(OrtPaddleCls&&) noexcept = default;
OrtPaddleCls& OrtPaddleCls::operator=(OrtPaddleCls&&) noexcept = default;

bool OrtPaddleCls::load_model(const std::string& path) {
  engine_ = engine::make_stage_engine(path, use_ep, ep);
  // Probed at the batch the stage runs: one crop per run, or several with CLS_BATCH.
  const std::vector<int64_t> probe{batch_mode() ? 2 : 1, 3, kClsHeight, kClsWidth};
  if (engine_->load() && gives_score_rows(*engine_, probe, kClsClasses, kClsRefusal)) return true;
  // With no engine, run returns at once.
  engine_.reset();
  return false;
}

void OrtPaddleCls::run(const cv::Mat& page, std::vector<Box>& boxes) {
  if (boxes.empty() || !engine_) return;
  if (batch_mode()) {
    const size_t n = boxes.size();
    tensor_.resize(kClsSlotFloats * n);
    // One flag per box for whether its crop was cut, so a zeroed slot's scores never turn its box.
    cut_.assign(n, 0);
    for (size_t i = 0; i < n; ++i) cut_[i] = prepare_cls_crop(page, boxes[i], tensor_.data() + i * kClsSlotFloats);
    shape_.assign({static_cast<int64_t>(n), 3, kClsHeight, kClsWidth});
    const engine::OrtOutput out = engine_->infer(tensor_.data(), shape_);
    // If the output is too short for n boxes, every box is left unchanged.
    if (out.data.size() < 2 * n) return;
    for (size_t i = 0; i < n; ++i)
      if (cut_[i] != 0 && detail::cls_says_turned(out.data[2 * i], out.data[2 * i + 1]))
        boxes[i] = rotate_box_180(boxes[i]);
    return;
  }
  tensor_.resize(kClsSlotFloats);
  shape_.assign({1, 3, kClsHeight, kClsWidth});
  for (Box& box : boxes) {
    if (!prepare_cls_crop(page, box, tensor_.data())) continue;
    const engine::OrtOutput out = engine_->infer(tensor_.data(), shape_);
    if (out.data.size() >= 2 && detail::cls_says_turned(out.data[0], out.data[1]))
      box = rotate_box_180(box);
  }
}

}  // namespace norva_ocr::classification
