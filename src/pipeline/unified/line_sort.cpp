/*
 * Sorts detected boxes into reading lines in three steps. A stable sort by top-left y, then x,
 * comes first. A pass then starts a new line whenever a box's y is at least kLineTolerance below
 * the line's first box. A second stable sort orders by line number, then x.
 */
#include "pipeline/unified/line_sort.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace norva_ocr::pipeline {

namespace {
constexpr int32_t kLineTolerance = 11;  // pixels below the line's anchor that still join it
}

void sort_boxes_into_lines(std::vector<Box>& boxes) {
  if (boxes.size() < 2) return;
  std::stable_sort(boxes.begin(), boxes.end(), [](const Box& a, const Box& b) {
    return a[0][1] != b[0][1] ? a[0][1] < b[0][1] : a[0][0] < b[0][0];
  });

  std::vector<std::pair<int32_t, Box>> lined;
  lined.reserve(boxes.size());
  int32_t line = 0;
  int32_t anchor_y = boxes[0][0][1];
  // With an anchor at y 100, a box at 108 joins (8 below) and one at 111 starts a new line (11
  // below). A slow drift therefore cannot chain boxes into one tall line.
  for (size_t i = 0; i < boxes.size(); ++i) {
    const int32_t y = boxes[i][0][1];
    if (i > 0 && int64_t{y} - anchor_y >= kLineTolerance) {  // 64-bit: y may span the int32 range
      ++line;
      anchor_y = y;
    }
    lined.emplace_back(line, boxes[i]);
  }

  std::stable_sort(lined.begin(), lined.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second[0][0] < b.second[0][0];
  });
  for (size_t i = 0; i < boxes.size(); ++i) boxes[i] = lined[i].second;
}

}  // namespace norva_ocr::pipeline
