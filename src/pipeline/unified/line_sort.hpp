#pragma once
// Ordering of detected text boxes into reading lines.

#include <vector>

#include "norva_ocr/types.hpp"

namespace norva_ocr::pipeline {

// A box joins the current line while its top-left y is less than 11 pixels below the
// line's first box (the anchor, not the previous box); lines are then read left to right.
void sort_boxes_into_lines(std::vector<Box>& boxes);

}  // namespace norva_ocr::pipeline
