#pragma once
// Records shared by every stage of the engine.

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace norva_ocr {

// One corner, (x, y) in page pixels.
using Point = std::array<int32_t, 2>;

// A quadrilateral with corners top-left, top-right, bottom-right, bottom-left.
// Turning a box by 180 degrees swaps the first two corners with the last two.
using Box = std::array<Point, 4>;

inline Box rotate_box_180(const Box& b) { return Box{b[2], b[3], b[0], b[1]}; }

// The axis-aligned box with these edges, corners in the order above.
inline Box box_from_bounds(int32_t left, int32_t top, int32_t right, int32_t bottom) {
  return Box{Point{left, top}, Point{right, top}, Point{right, bottom}, Point{left, bottom}};
}

// Axis-aligned bounds of a box, {min x, min y, max x, max y}; the corners need not be in order.
inline std::array<int32_t, 4> box_bounds(const Box& b) {
  std::array<int32_t, 4> r{b[0][0], b[0][1], b[0][0], b[0][1]};
  for (const Point& p : b) {
    r[0] = std::min(r[0], p[0]);
    r[1] = std::min(r[1], p[1]);
    r[2] = std::max(r[2], p[0]);
    r[3] = std::max(r[3], p[1]);
  }
  return r;
}

// Area of bounds {min x, min y, max x, max y}; 0 unless both sides are positive. Exact for
// any int32 bounds: each side is below 2^32, so the product fits 64 unsigned bits.
inline uint64_t bounds_area(const std::array<int32_t, 4>& b) {
  const int64_t w = int64_t{b[2]} - b[0];
  const int64_t h = int64_t{b[3]} - b[1];
  if (w <= 0 || h <= 0) return 0;
  return static_cast<uint64_t>(w) * static_cast<uint64_t>(h);
}

// One word of a line: a maximal run of non-space characters of its text.
struct OCRWord {
  std::string text;        // UTF-8
  float confidence = 0.0f;  // mean of its characters' maximum probabilities
  // In page pixels, corners in the order the text reads (as the line's box): top-left,
  // top-right, bottom-right, bottom-left of the word as it stands in its line.
  Box box{};
};

// One recognized text line.
struct OCRResultItem {
  std::string text;        // UTF-8
  float confidence = 0.0f;
  Box box{};
  std::string source;      // left empty by the pipeline
  int32_t id = -1;         // index in the page once items are assigned to layout regions
  int32_t layout_id = -1;  // first layout region containing the box centre, -1 = none
  std::vector<OCRWord> words;  // in reading order; empty unless a request asked for words
};

}  // namespace norva_ocr
