/*
 * Builds the warning text a page stage leaves when it loses regions: note_stage_degraded formats a
 * count note, and append_stage_note raises the degraded flag before appending it.
 */
#include "pipeline/unified/stage_notes.hpp"

namespace norva_ocr::pipeline {

void append_note(std::string& warning, std::string_view note) {
  // An empty warning takes the note bare, so notes "a" then "b" give "a; b" with no leading
  // separator.
  if (!warning.empty()) warning += "; ";
  warning += note;
}

void append_stage_note(bool& degraded, std::string& warning, std::string_view note) {
  degraded = true;
  append_note(warning, note);
}

void note_stage_degraded(bool& degraded, std::string& warning, std::string_view stage,
                         int64_t missing, int64_t total, std::string_view reason) {
  std::string note(stage);
  note += " stage degraded: ";
  note += std::to_string(missing);
  note += " of ";
  note += std::to_string(total);
  note += " region(s) ";
  note += reason;
  append_stage_note(degraded, warning, note);
}

}  // namespace norva_ocr::pipeline
