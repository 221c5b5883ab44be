#pragma once
// Layout regions and their label names.

#include <array>
#include <cstdint>
#include <string_view>

#include "norva_ocr/types.hpp"

namespace norva_ocr::layout {

// Text direction of a region or a page.
enum Direction : int32_t { kHorizontal = 0, kVertical = 1 };

inline constexpr std::array<std::string_view, 25> kLayoutLabelNames = {
    "abstract",        "algorithm",         "aside_text",   "chart",        "content",
    "display_formula", "doc_title",         "figure_title", "footer",       "footer_image",
    "footnote",        "formula_number",    "header",       "header_image", "image",
    "inline_formula",  "number",            "paragraph_title", "reference", "reference_content",
    "seal",            "table",             "text",         "vertical_text", "vision_footnote"};

// Label id -1 is the supplementary region gathering items outside every region.
inline constexpr int32_t kSupplementaryLabel = -1;

// The name of a label id: "SupplementaryRegion" for -1, empty for unknown ids.
inline std::string_view layout_label_name(int32_t label) {
  if (label == kSupplementaryLabel) return "SupplementaryRegion";
  if (label < 0 || label >= static_cast<int32_t>(kLayoutLabelNames.size())) return {};
  return kLayoutLabelNames[static_cast<size_t>(label)];
}

// Label id of a name, or -2 when the name is not a layout label.
inline int32_t layout_label_id(std::string_view name) {
  for (size_t i = 0; i < kLayoutLabelNames.size(); ++i)
    if (kLayoutLabelNames[i] == name) return static_cast<int32_t>(i);
  return -2;
}

// Where a region came from: the layout model, or the table finder that adds the tables the
// model missed.
enum RegionSource : uint8_t { kFromModel = 0, kFromFinder = 1 };

// One layout region. The six line metrics are written by reading order; the
// layout stage delivers them as 0.
struct LayoutBox {
  int32_t label = 0;
  float score = 0.0f;
  Box box{};
  int32_t id = -1;
  int32_t parent_id = -1;
  int32_t order = 0;  // the model's order value
  int32_t is_vertical = 0;
  int32_t line_count = 0;
  int32_t line_height = 0;
  int32_t line_width = 0;
  int32_t first_line_start = 0;
  int32_t last_line_end = 0;
  RegionSource source = kFromModel;
};

}  // namespace norva_ocr::layout
