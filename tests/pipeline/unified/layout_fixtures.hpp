#pragma once
// Hand-made items and regions for the reading-order tests.

#include <cstdint>

#include "norva_ocr/analysis/layout/layout_box.hpp"
#include "norva_ocr/types.hpp"

namespace norva_ocr::layout::testing {

inline Box rect(int x0, int y0, int x1, int y1) { return Box{{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}}; }

inline OCRResultItem item(int x0, int y0, int x1, int y1, int32_t layout_id = -1) {
  OCRResultItem it;
  it.box = rect(x0, y0, x1, y1);
  it.layout_id = layout_id;
  return it;
}

inline LayoutBox region(int32_t label, int x0, int y0, int x1, int y1) {
  LayoutBox r;
  r.label = label;
  r.score = 1.0f;
  r.box = rect(x0, y0, x1, y1);
  return r;
}

// A region with line metrics already set, for the rules that only read them.
inline LayoutBox lined_region(int32_t label, int x0, int y0, int x1, int y1, int32_t line_count,
                              int32_t line_height, int32_t first_line_start = 0, int32_t last_line_end = 0) {
  LayoutBox r = region(label, x0, y0, x1, y1);
  r.line_count = line_count;
  r.line_height = line_height;
  r.line_width = x1 - x0;
  r.first_line_start = first_line_start;
  r.last_line_end = last_line_end;
  return r;
}

}  // namespace norva_ocr::layout::testing
