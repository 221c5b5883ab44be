#pragma once
// Turning recognized lines into result items, with the text stage's degradation notes.

#include <vector>

#include "norva_ocr/backend/records.hpp"
#include "norva_ocr/types.hpp"
#include "pipeline/unified/ocr_pipeline_result.hpp"

namespace norva_ocr::pipeline {

// Lines scoring below this are not reported.
inline constexpr float kMinItemScore = 0.5f;

// Appends one item per (text, box) pair with a score of at least 0.5 and a non-empty text,
// in box order, and notes under-returned, all-empty and dropped recognitions in `result`.
// `words`, when given: per box its words, moved into its item (a box past its end has none).
void assemble_text_items(const std::vector<Box>& boxes, const std::vector<backend::RecResult>& texts,
                         int dropped, OcrPipelineResult& result,
                         std::vector<std::vector<OCRWord>>* words = nullptr);

// A page that was not read must not pass for a blank page: these note on the text stage
// that its pixels never reached the stages (the upload failed), or that the detector failed
// on it.
void note_page_not_uploaded(OcrPipelineResult& result);
void note_detection_failed(OcrPipelineResult& result);

}  // namespace norva_ocr::pipeline
