/*
 * Builds the page's result items by pairing each detected box with the recognition result at the
 * same index, and records on the text stage why text may be missing. assemble_text_items keeps
 * pairs that pass the score and empty-text filter, then notes when the recognizer returned too few
 * results, returned nothing usable, or dropped crops. The note_page_* functions set text_unread,
 * which run and run_batch turn into a PageNotReadError, so a failed page is never mistaken for a
 * blank one.
 */
#include "pipeline/unified/text_items.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "pipeline/unified/stage_notes.hpp"

namespace norva_ocr::pipeline {

void assemble_text_items(const std::vector<Box>& boxes, const std::vector<backend::RecResult>& texts,
                         int dropped, OcrPipelineResult& result, std::vector<std::vector<OCRWord>>* words) {
  const size_t box_count = boxes.size();
  // Results past the box count are ignored without a note. For example, 5 boxes and 3 texts give n
  // = 3, and the note reports 2 of 5 unrecognized.
  const size_t n = std::min(texts.size(), box_count);
  if (texts.size() < box_count) {
    note_stage_degraded(result.text_degraded, result.text_warning, "text",
                        static_cast<int64_t>(box_count - n), static_cast<int64_t>(box_count),
                        "were not recognized (recognizer under-returned: it produced fewer "
                        "results than detection found boxes)");
  }

  size_t made = 0;
  for (size_t i = 0; i < n; ++i) {
    const auto& [text, score] = texts[i];
    if (score < kMinItemScore || text.empty()) continue;  // NaN compares false and is kept
    OCRResultItem item;
    item.text = text;
    item.confidence = score;
    item.box = boxes[i];
    // The words are moved out, leaving the caller's entry for this box empty. A kept item past the
    // end of `words` gets no words.
    if (words != nullptr && i < words->size()) item.words = std::move((*words)[i]);
    result.items.push_back(std::move(item));
    ++made;
  }

  // A page with no boxes gets no note. Otherwise the note fires whenever every pair was filtered
  // out, whether by score or by empty text, or when no results came back at all.
  if (box_count > 0 && made == 0) {
    append_stage_note(result.text_degraded, result.text_warning,
                      "text stage degraded: detection found " + std::to_string(box_count) +
                          " text region(s) but recognition produced no usable text (all crops "
                          "decoded empty/blank; not a genuinely blank page)");
  }
  // `dropped` is a count the caller reads from the recognizer. This note is added independently of
  // the two notes above.
  if (dropped > 0) {
    append_stage_note(result.text_degraded, result.text_warning,
                      "text stage degraded: recognition dropped " + std::to_string(dropped) +
                          " crop(s) (the recognizer failed on them; they are not blank)");
  }
}

namespace {

void note_page_not_read(OcrPipelineResult& result, const std::string& what) {
  // This flag is what makes the single-page and batch entry points raise instead of returning no
  // items.
  result.text_unread = true;
  append_stage_note(result.text_degraded, result.text_warning,
                    "text stage degraded: " + what + ", so it was not read; it is not blank");
}

}  // namespace

void note_page_not_uploaded(OcrPipelineResult& result) {
  note_page_not_read(result, "the page could not be uploaded (staging allocation failed)");
}

void note_detection_failed(OcrPipelineResult& result) {
  note_page_not_read(result,
                     "detection failed on the page (its run failed or timed out, or the model "
                     "output was unusable)");
}

}  // namespace norva_ocr::pipeline
