#pragma once
// Axis-aligned boxes and the layout label ids that reading order keys its rules on.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>

#include "norva_ocr/analysis/layout/layout_box.hpp"
#include "norva_ocr/types.hpp"

namespace norva_ocr::layout {

// min x, min y, max x, max y.
using BBox = std::array<int, 4>;

inline constexpr int32_t kLabelAsideText = 2;
inline constexpr int32_t kLabelChart = 3;
inline constexpr int32_t kLabelDocTitle = 6;
inline constexpr int32_t kLabelFigureTitle = 7;
inline constexpr int32_t kLabelFooter = 8;
inline constexpr int32_t kLabelFooterImage = 9;
inline constexpr int32_t kLabelFootnote = 10;
inline constexpr int32_t kLabelFormulaNumber = 11;
inline constexpr int32_t kLabelHeader = 12;
inline constexpr int32_t kLabelHeaderImage = 13;
inline constexpr int32_t kLabelImage = 14;
inline constexpr int32_t kLabelNumber = 16;
inline constexpr int32_t kLabelParagraphTitle = 17;
inline constexpr int32_t kLabelReference = 18;
inline constexpr int32_t kLabelReferenceContent = 19;
inline constexpr int32_t kLabelSeal = 20;
inline constexpr int32_t kLabelTable = 21;
inline constexpr int32_t kLabelText = 22;
inline constexpr int32_t kLabelVisionFootnote = 24;

static_assert(kLayoutLabelNames[kLabelAsideText] == "aside_text");
static_assert(kLayoutLabelNames[kLabelChart] == "chart");
static_assert(kLayoutLabelNames[kLabelDocTitle] == "doc_title");
static_assert(kLayoutLabelNames[kLabelFigureTitle] == "figure_title");
static_assert(kLayoutLabelNames[kLabelFooter] == "footer");
static_assert(kLayoutLabelNames[kLabelFooterImage] == "footer_image");
static_assert(kLayoutLabelNames[kLabelFootnote] == "footnote");
static_assert(kLayoutLabelNames[kLabelFormulaNumber] == "formula_number");
static_assert(kLayoutLabelNames[kLabelHeader] == "header");
static_assert(kLayoutLabelNames[kLabelHeaderImage] == "header_image");
static_assert(kLayoutLabelNames[kLabelImage] == "image");
static_assert(kLayoutLabelNames[kLabelNumber] == "number");
static_assert(kLayoutLabelNames[kLabelParagraphTitle] == "paragraph_title");
static_assert(kLayoutLabelNames[kLabelReference] == "reference");
static_assert(kLayoutLabelNames[kLabelReferenceContent] == "reference_content");
static_assert(kLayoutLabelNames[kLabelSeal] == "seal");
static_assert(kLayoutLabelNames[kLabelTable] == "table");
static_assert(kLayoutLabelNames[kLabelText] == "text");
static_assert(kLayoutLabelNames[kLabelVisionFootnote] == "vision_footnote");

inline BBox bounds_of(const Box& box) { return box_bounds(box); }

// Differences and products of page coordinates are taken in 64 bits: on very large
// pages they leave the int32 range.
inline int64_t span64(int lo, int hi) { return static_cast<int64_t>(hi) - lo; }
inline int64_t width_of(const BBox& b) { return span64(b[0], b[2]); }
inline int64_t height_of(const BBox& b) { return span64(b[1], b[3]); }
inline int64_t abs_diff(int a, int b) { return std::llabs(static_cast<int64_t>(a) - b); }

// Distance between two boxes: 0 when they overlap on both axes, else the sum over the
// axes on which they do not overlap of the nearer pair of opposite edges.
inline int64_t box_gap(const BBox& a, const BBox& b) {
  int64_t gap = 0;
  for (int axis = 0; axis < 2; ++axis) {
    const int lo = axis, hi = axis + 2;
    if (std::min(a[hi], b[hi]) - static_cast<int64_t>(std::max(a[lo], b[lo])) > 0) continue;
    gap += std::min(abs_diff(a[hi], b[lo]), abs_diff(a[lo], b[hi]));
  }
  return gap;
}

inline bool is_region_index(int64_t id, size_t region_count) {
  return id >= 0 && static_cast<uint64_t>(id) < region_count;
}

}  // namespace norva_ocr::layout
