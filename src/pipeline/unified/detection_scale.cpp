/*
 * Tells the caller when the detector saw a page so shrunk that ordinary text on it was too small
 * to find. note_page_detection turns the detector's scale into a scale on the caller's page and
 * asks shrinks_ordinary_text whether ordinary text falls below the detectable height. If it does,
 * note_text_too_small logs one warning and writes the same finding, with a shrink_hint naming what
 * to raise, into the result. A failed detection gets only the failure note.
 */
#include "pipeline/unified/detection_scale.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>

#include "norva_ocr/log.hpp"
#include "pipeline/unified/stage_notes.hpp"
#include "pipeline/unified/text_items.hpp"

namespace norva_ocr::pipeline {

namespace {

// The detector's scale on the caller's page: the pipeline's own scaling first. Text height
// goes with the rows.
float scale_on_page(float detector_scale, const PageScale& page) {
  if (!page.scaled()) return detector_scale;
  // Example: the pipeline scaled 4000 rows to 2000 before detection and the detector scale is 0.5,
  // so the scale on the page is 0.5 × 2000 / 4000 = 0.25.
  return detector_scale * static_cast<float>(page.scaled_rows) / static_cast<float>(page.rows);
}

std::string scale_text(float scale) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3g", static_cast<double>(scale));
  return text;
}

void note_text_too_small(OcrPipelineResult& result, const backend::PageDetection& detected, const PageScale& page,
                         float scale) {
  // At scale 0.25 this is four times kDetectableTextHeight, rounded up: the shortest text on the
  // page that still reaches the detectable height once shrunk.
  const auto smallest = static_cast<int32_t>(std::ceil(kDetectableTextHeight / scale));
  const std::string hint = shrink_hint(detected.limit, detected.limit_value);
  // One line per page: a burst of long pages must not lose the lines that name them.
  log::log_msg(log::kWarn,
               "detection: the page is shrunk to fit the detector's input, so text on it shorter than min_text_px "
               "is too small to find; " +
                   hint,
               "width", page.cols, "height", page.rows, "scale", scale_text(scale), "min_text_px", smallest);
  result.detection_shrink = "detection saw this " + std::to_string(page.cols) + " x " + std::to_string(page.rows) +
                            " page at scale " + scale_text(scale) + ", so text on it shorter than " +
                            std::to_string(smallest) + " px is too small to find; " + hint;
  append_note(result.text_warning, "text stage: " + result.detection_shrink);
}

}  // namespace

std::string shrink_hint(const char* limit, int32_t limit_value) {
  constexpr std::string_view kCut = "cut the page into overlapping pieces";
  const std::string value = std::to_string(limit_value);
  // Checked first, because the later branches concatenate `limit` into a string.
  if (limit == nullptr) return std::string(kCut);
  // A limit at its largest cannot be raised, so cutting the page is the only advice left.
  if (limit_value >= kLargestDetectorSide)
    return std::string(kCut) + " (" + limit + " is at its largest, " + value + ")";
  const std::string_view name = limit;
  if (name == "DET_MAX_SIDE")
    return "raise DET_MAX_SIDE (now " + value + "; it can only lower DET_MAX_SIDE_LIMIT, both at most 4096) or " +
           std::string(kCut);
  if (name == "DET_LIMIT_SIDE_LEN")
    return "raise DET_LIMIT_SIDE_LEN (now " + value +
           "; DET_LIMIT_TYPE=max shrinks the longer side to it, DET_MAX_SIDE_LIMIT bounds it) or " + std::string(kCut);
  return "raise " + std::string(name) + " (now " + value + ", at most 4096) or " + std::string(kCut);
}

bool shrinks_ordinary_text(int32_t rows, int32_t cols, float scale) {
  // On a large page the share of its shorter side raises the ordinary text height, so a smaller
  // scale is needed before the note fires.
  const float ordinary =
      std::max(kOrdinaryTextHeight, kOrdinaryTextShare * static_cast<float>(std::min(rows, cols)));
  // A scale of 0 or below never counts as shrinking.
  return scale > 0.0f && scale * ordinary < kDetectableTextHeight;
}

void note_page_detection(OcrPipelineResult& result, const backend::PageDetection& detected,
                         const PageScale& page) {
  if (detected.failed) {
    note_detection_failed(result);
    return;
  }
  const float scale = scale_on_page(detected.scale, page);
  if (shrinks_ordinary_text(page.rows, page.cols, scale)) note_text_too_small(result, detected, page, scale);
}

}  // namespace norva_ocr::pipeline
