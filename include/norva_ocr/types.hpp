#pragma once
// Records shared by every stage of the engine.

#include <array>
#include <cstdint>
#include <string>

namespace norva_ocr {

// One corner, (x, y) in page pixels.
using Point = std::array<int32_t, 2>;

// A quadrilateral with corners top-left, top-right, bottom-right, bottom-left.
// Turning a box by 180 degrees swaps the first two corners with the last two.
using Box = std::array<Point, 4>;

inline Box rotate_box_180(const Box& b) { return Box{b[2], b[3], b[0], b[1]}; }

// One recognized text line.
struct OCRResultItem {
  std::string text;        // UTF-8
  float confidence = 0.0f;
  Box box{};
  std::string source;      // left empty by the pipeline
  int32_t id = -1;         // index in the page once items are assigned to layout regions
  int32_t layout_id = -1;  // first layout region containing the box centre, -1 = none
};

}  // namespace norva_ocr
