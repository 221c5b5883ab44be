/*
 * Numbers a page's layout regions and text items, and gives each item the index of the first
 * region, in layout order, whose box holds the item's centre (the mean of its corners). Items that
 * match no region share one supplementary region, appended last, whose box bounds them all.
 * assign_items_to_layout skips a layout whose first region already has id 0. That is also the id
 * assign_items_without_regions gives its single region, so once either function has run, the other
 * finds nothing to do.
 */
#include "pipeline/unified/layout_assignment.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace norva_ocr::pipeline {

namespace {

// The fields start inverted so that the first point added sets every edge; until then, contains is
// false for every point.
struct Bounds {
  int32_t min_x = std::numeric_limits<int32_t>::max();
  int32_t min_y = std::numeric_limits<int32_t>::max();
  int32_t max_x = std::numeric_limits<int32_t>::min();
  int32_t max_y = std::numeric_limits<int32_t>::min();

  void add(const Box& box) {
    for (const auto& p : box) {
      min_x = std::min(min_x, p[0]);
      min_y = std::min(min_y, p[1]);
      max_x = std::max(max_x, p[0]);
      max_y = std::max(max_y, p[1]);
    }
  }
  // Borders count as inside.
  bool contains(float x, float y) const {
    return static_cast<float>(min_x) <= x && x <= static_cast<float>(max_x) &&
           static_cast<float>(min_y) <= y && y <= static_cast<float>(max_y);
  }
};

// The box is the axis-aligned rectangle of `outside`, listed top-left, top-right, bottom-right,
// bottom-left. Its id is `index`, so it matches its slot once pushed.
layout::LayoutBox supplementary_region(const Bounds& outside, size_t index) {
  layout::LayoutBox extra;
  extra.label = -1;
  extra.score = 1.0f;
  extra.box = Box{Point{outside.min_x, outside.min_y}, Point{outside.max_x, outside.min_y},
                  Point{outside.max_x, outside.max_y}, Point{outside.min_x, outside.max_y}};
  extra.id = static_cast<int32_t>(index);
  extra.parent_id = -1;
  extra.order = -1;
  return extra;
}

}  // namespace

void assign_items_without_regions(OcrPipelineResult& result, std::vector<layout::LayoutBox>& layout) {
  if (!layout.empty() || result.items.empty()) return;
  Bounds all;
  for (size_t j = 0; j < result.items.size(); ++j) {
    result.items[j].id = static_cast<int32_t>(j);
    result.items[j].layout_id = 0;
    all.add(result.items[j].box);
  }
  layout.push_back(supplementary_region(all, 0));
}

void assign_items_to_layout(OcrPipelineResult& result, std::vector<layout::LayoutBox>& layout) {
  if (layout.empty() || layout.front().id == 0) return;

  std::vector<Bounds> bounds(layout.size());
  for (size_t i = 0; i < layout.size(); ++i) {
    layout[i].id = static_cast<int32_t>(i);
    bounds[i].add(layout[i].box);
  }

  Bounds outside;
  bool any_outside = false;
  for (size_t j = 0; j < result.items.size(); ++j) {
    OCRResultItem& item = result.items[j];
    item.id = static_cast<int32_t>(j);
    const Box& b = item.box;
    // Summed in float32 in corner order, as every consumer of the centre computes it.
    const float cx = (static_cast<float>(b[0][0]) + static_cast<float>(b[1][0]) +
                      static_cast<float>(b[2][0]) + static_cast<float>(b[3][0])) * 0.25f;
    const float cy = (static_cast<float>(b[0][1]) + static_cast<float>(b[1][1]) +
                      static_cast<float>(b[2][1]) + static_cast<float>(b[3][1])) * 0.25f;
    // The first match wins, so a centre inside overlapping regions goes to the earlier one. A box
    // with corners (0,0), (10,0), (10,4), (0,4) has centre (5,2), and a region spanning x 0..5
    // still takes it, since borders count.
    for (size_t k = 0; k < bounds.size(); ++k) {
      if (!bounds[k].contains(cx, cy)) continue;
      item.layout_id = static_cast<int32_t>(k);
      break;
    }
    // Only items whose layout_id is still negative are gathered, so this relies on items arriving
    // with a negative layout_id; an item already set keeps its value.
    if (item.layout_id < 0) {
      outside.add(item.box);
      any_outside = true;
    }
  }
  if (!any_outside) return;

  layout.push_back(supplementary_region(outside, layout.size()));
  for (auto& item : result.items)
    if (item.layout_id < 0) item.layout_id = layout.back().id;
}

}  // namespace norva_ocr::pipeline
