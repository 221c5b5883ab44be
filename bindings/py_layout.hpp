#pragma once
// The native records behind the Python result classes of layout requests.

#include <cstdint>
#include <string>
#include <vector>

#include "pipeline/unified/ocr_pipeline_result.hpp"
#include "py_item.hpp"

namespace norva_py {

struct PyLayout {
  std::string label;
  float score = 0.0f;
  norva_ocr::Box box{};
  int32_t id = -1;
  int32_t parent_id = -1;
  std::string source;  // "model", "finder", or "supplementary" for the region of items outside all others
};

// A table (HTML) or a formula (LaTeX) region.
struct PyStructured {
  int32_t layout_id = -1;
  std::string content;
  float score = 0.0f;
  norva_ocr::Box box{};
};

struct PyResult {
  std::vector<PyItem> items;
  std::vector<PyLayout> layout;
  std::vector<int32_t> reading_order;
  std::vector<PyStructured> tables;
  std::vector<PyStructured> formulas;
  bool text_degraded = false;
  std::string text_warning;
  bool table_degraded = false;
  std::string table_warning;
  bool formula_degraded = false;
  std::string formula_warning;
  bool layout_degraded = false;
  std::string layout_warning;

  // Pending regions and parsers are not shown: synchronous requests leave them empty.
  // `words_asked`: the request asked for words (each item carries its list).
  static PyResult from(norva_ocr::pipeline::OcrPipelineResult&& result, bool words_asked);
};

}  // namespace norva_py
