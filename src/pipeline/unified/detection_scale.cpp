#include "pipeline/unified/detection_scale.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "norva_ocr/log_ratelimit.hpp"
#include "pipeline/unified/stage_notes.hpp"
#include "pipeline/unified/text_items.hpp"

namespace norva_ocr::pipeline {

namespace {

// The detector's scale on the caller's page: the pipeline's own scaling first.
float scale_on_page(float detector_scale, const PageScale& page) {
  if (!page.scaled()) return detector_scale;
  const float rows = static_cast<float>(page.scaled_rows) / static_cast<float>(page.rows);
  const float cols = static_cast<float>(page.scaled_cols) / static_cast<float>(page.cols);
  return detector_scale * std::min(rows, cols);
}

std::string scale_text(float scale) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3g", static_cast<double>(scale));
  return text;
}

void note_text_too_small(OcrPipelineResult& result, const PageScale& page, float scale) {
  const auto smallest = static_cast<int32_t>(std::ceil(kDetectableTextHeight / scale));
  static log::RateLimitSlot slot;
  log::log_limited(slot, NORVA_LOG_SITE, log::kWarn,
                   "detection: the page is shrunk to fit the detector's input, so text on it shorter "
                   "than min_text_px is too small to find; raise DET_MAX_SIDE_LIMIT (at most 4096) or "
                   "cut the page into overlapping pieces",
                   "width", page.cols, "height", page.rows, "scale", scale_text(scale), "min_text_px",
                   smallest);
  append_note(result.text_warning,
              "text stage: detection saw this " + std::to_string(page.cols) + " x " +
                  std::to_string(page.rows) + " page at scale " + scale_text(scale) +
                  ", so text on it shorter than " + std::to_string(smallest) +
                  " px is too small to find; raise DET_MAX_SIDE_LIMIT (at most 4096) or cut the "
                  "page into overlapping pieces");
}

}  // namespace

bool shrinks_ordinary_text(int32_t rows, int32_t cols, float scale) {
  const float ordinary =
      std::max(kOrdinaryTextHeight, kOrdinaryTextShare * static_cast<float>(std::min(rows, cols)));
  return scale > 0.0f && scale * ordinary < kDetectableTextHeight;
}

void note_page_detection(OcrPipelineResult& result, const backend::PageDetection& detected,
                         const PageScale& page) {
  if (detected.failed) {
    note_detection_failed(result);
    return;
  }
  const float scale = scale_on_page(detected.scale, page);
  if (shrinks_ordinary_text(page.rows, page.cols, scale)) note_text_too_small(result, page, scale);
}

}  // namespace norva_ocr::pipeline
