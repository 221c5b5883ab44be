#pragma once
// What one page request asks for and everything it produced.

#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "norva_ocr/analysis/layout/layout_box.hpp"
#include "norva_ocr/backend/records.hpp"
#include "norva_ocr/types.hpp"

namespace norva_ocr::pipeline {

// `run` uses `text` and `words` alone; the other flags drive the layout path.
struct RunFlags {
  bool layout = false;
  bool reading_order = false;
  bool tables = false;
  bool formulas = false;
  bool text = true;
  bool find_tables = true;  // add the tables the layout model missed (needs layout and text)
  bool words = false;  // each item's words, placed on the page
  // The reading order from the learned pair model (the rule-based one when false, or when the
  // model cannot be used: the result's layout_warning then says why).
  bool learned_order = false;
};

// One dispatched formula region; the first four fields line up with backend::TableResult.
struct FormulaResult {
  int32_t layout_id = -1;
  std::string latex;
  float score = 0.0f;
  Box box{};
};

// A table or formula region whose string result is still being computed.
struct PendingRegion {
  int32_t layout_index = -1;
  Box box{};  // the adjusted crop for a table, the region's own box for a formula
  float score = 0.0f;
  std::future<std::string> result;
};

struct OcrPipelineResult {
  std::vector<OCRResultItem> items;  // in reading-line order
  std::vector<layout::LayoutBox> layout;
  std::vector<int32_t> reading_order;  // item indices
  std::vector<backend::TableResult> tables;
  std::vector<FormulaResult> formulas;
  std::function<std::string(const std::string&)> formula_parser;
  std::function<std::string(const std::string&)> table_parser;
  std::vector<PendingRegion> pending_formulas;
  std::vector<PendingRegion> pending_tables;
  bool formula_degraded = false;
  std::string formula_warning;
  bool table_degraded = false;
  std::string table_warning;
  bool text_degraded = false;
  std::string text_warning;
  // Set with the text stage's note when detection saw the page too small for text of
  // ordinary height: what that loses, the stages built on the lines (tables) lose too.
  std::string detection_shrink;
  // Set with the note when the page was not read at all (its upload or its detection failed):
  // no items then says nothing about the page. `run` and `run_batch`, which return items only,
  // raise instead.
  bool text_unread = false;
  // Set when the layout run failed or dropped unusable output, so that missing regions are
  // not mistaken for a page without any.
  bool layout_degraded = false;
  std::string layout_warning;

  OcrPipelineResult() = default;
  OcrPipelineResult(OcrPipelineResult&&) = default;
  OcrPipelineResult& operator=(OcrPipelineResult&&) = default;
  OcrPipelineResult(const OcrPipelineResult&) = delete;
  OcrPipelineResult& operator=(const OcrPipelineResult&) = delete;
};

}  // namespace norva_ocr::pipeline
