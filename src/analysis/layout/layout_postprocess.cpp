/*
 * Post-processes layout boxes, read as axis-aligned rectangles from corners 0 and 2.
 * suppress_overlaps keeps boxes in the given order and drops later ones that overlap a kept one;
 * drop_full_page_images removes image boxes covering most of the page; nearest_parents finds each
 * box's smallest container; merge_nested drops inner or outer boxes according to the merge mode
 * and rewrites parent links to indices of the surviving list. The parents passed to merge_nested
 * must index the same vector it receives. layout_merge_mode reads the mode from the environment
 * once per process.
 */
#include "analysis/layout/layout_postprocess.hpp"

#include <algorithm>
#include <cstdint>

#include "norva_ocr/env.hpp"

namespace norva_ocr::layout {

namespace {

constexpr int32_t kImageLabel = 14;
// A box counts as inside another when at least this share of its area is covered.
constexpr float kCoverFraction = 0.9f;

struct Rect {
  int64_t x1, y1, x2, y2;
};

Rect rect_of(const LayoutBox& b) {
  return {b.box[0][0], b.box[0][1], b.box[2][0], b.box[2][1]};
}

// Inclusive pixel counts, as the suppression rule measures regions.
float overlap_inclusive(const Rect& a, const Rect& b) {
  const int64_t iw = std::max<int64_t>(0, std::min(a.x2, b.x2) - std::max(a.x1, b.x1) + 1);
  const int64_t ih = std::max<int64_t>(0, std::min(a.y2, b.y2) - std::max(a.y1, b.y1) + 1);
  const int64_t inter = iw * ih;
  const int64_t area_a = (a.x2 - a.x1 + 1) * (a.y2 - a.y1 + 1);
  const int64_t area_b = (b.x2 - b.x1 + 1) * (b.y2 - b.y1 + 1);
  const int64_t uni = area_a + area_b - inter;
  return uni > 0 ? static_cast<float>(inter) / static_cast<float>(uni) : 0.0f;
}

// Exclusive measure, unlike overlap_inclusive: a box with x1 == x2 has area 0.
int64_t area_of(const Rect& r) { return (r.x2 - r.x1) * (r.y2 - r.y1); }

// Share of `inner` covered by `outer`; a region of area 0 is covered by nothing.
float covered_fraction(const Rect& inner, const Rect& outer) {
  const int64_t area = area_of(inner);
  if (area <= 0) return 0.0f;
  const int64_t iw = std::max<int64_t>(0, std::min(inner.x2, outer.x2) - std::max(inner.x1, outer.x1));
  const int64_t ih = std::max<int64_t>(0, std::min(inner.y2, outer.y2) - std::max(inner.y1, outer.y1));
  return static_cast<float>(static_cast<double>(iw * ih) / static_cast<double>(area));
}

bool is_formula(int32_t label) { return label == 5 || label == 15; }

}  // namespace

int layout_merge_mode() {
  // Read once per process; a value outside the listed words is handled by env::get_word, and "all"
  // maps to no merging.
  static const int mode = detail::parse_merge_mode(env::get_word(
      "LAYOUT_MERGE_MODE", "all", {"all", "outer", "large", "inner", "small"},
      "all, outer (or large), inner (or small)"));
  return mode;
}

namespace detail {

int parse_merge_mode(const std::string& value) {
  if (value == "outer" || value == "large") return kMergeKeepOuter;
  if (value == "inner" || value == "small") return kMergeKeepInner;
  return kMergeNone;
}

// Boxes earlier in the vector win. A box already dropped never suppresses others, and only kept
// boxes do. The threshold is IoU 0.6 for the same label and 0.98 across labels. Quadratic in the
// box count.
void suppress_overlaps(std::vector<LayoutBox>& sorted) {
  std::vector<char> gone(sorted.size(), 0);
  std::vector<LayoutBox> kept;
  kept.reserve(sorted.size());
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (gone[i]) continue;
    kept.push_back(sorted[i]);
    const Rect a = rect_of(sorted[i]);
    for (size_t j = i + 1; j < sorted.size(); ++j) {
      if (gone[j]) continue;
      const float limit = sorted[i].label == sorted[j].label ? 0.6f : 0.98f;
      if (overlap_inclusive(a, rect_of(sorted[j])) >= limit) gone[j] = 1;
    }
  }
  sorted.swap(kept);
}

void drop_full_page_images(std::vector<LayoutBox>& boxes, int page_rows, int page_cols) {
  const float page = static_cast<float>(page_rows) * static_cast<float>(page_cols);
  // Example: a 1000-row by 800-column page is taller than wide, so the limit is 0.82 * 800000 =
  // 656000 pixels.
  const float limit = (page_rows > page_cols ? 0.82f : 0.93f) * page;
  boxes.erase(std::remove_if(boxes.begin(), boxes.end(),
                             [&](const LayoutBox& b) {
                               return b.label == kImageLabel &&
                                      static_cast<float>(area_of(rect_of(b))) > limit;
                             }),
              boxes.end());
}

std::vector<int> nearest_parents(const std::vector<LayoutBox>& boxes) {
  const size_t n = boxes.size();
  std::vector<Rect> rects(n);
  std::vector<int64_t> areas(n);
  for (size_t i = 0; i < n; ++i) {
    rects[i] = rect_of(boxes[i]);
    areas[i] = area_of(rects[i]);
  }
  std::vector<int> parents(n, -1);
  for (size_t j = 0; j < n; ++j) {
    int best = -1;
    for (size_t k = 0; k < n; ++k) {
      if (k == j) continue;
      // Strictly larger area, or equal area with a lower index, so of two equal boxes only the
      // lower index can contain the higher. Each box gets -1 when nothing contains it.
      const bool larger = areas[k] > areas[j] || (areas[k] == areas[j] && k < j);
      if (!larger || covered_fraction(rects[j], rects[k]) < kCoverFraction) continue;
      // Smallest container wins; on equal areas the higher index.
      if (best < 0 || areas[k] < areas[best] || (areas[k] == areas[best] && static_cast<int>(k) > best))
        best = static_cast<int>(k);
    }
    parents[j] = best;
  }
  return parents;
}

std::vector<LayoutBox> merge_nested(const std::vector<LayoutBox>& boxes,
                                    const std::vector<int>& parents, int mode) {
  const size_t n = boxes.size();
  std::vector<char> inside(n, 0), container(n, 0);
  // These flags ignore `parents` and mark every containing pair, not only the nearest one.
  if (mode != kMergeNone) {
    for (size_t j = 0; j < n; ++j) {
      const Rect rj = rect_of(boxes[j]);
      for (size_t k = 0; k < n; ++k) {
        if (k == j) continue;
        // A formula sits inside formulas only, so inline maths never vanishes into its text.
        if (is_formula(boxes[j].label) && !is_formula(boxes[k].label)) continue;
        if (covered_fraction(rj, rect_of(boxes[k])) < kCoverFraction) continue;
        inside[j] = 1;
        container[k] = 1;
      }
    }
  }
  std::vector<int> out_index(n, -1);
  std::vector<LayoutBox> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // Keep-outer drops every box inside another; keep-inner drops containers that are not
    // themselves inside anything; no-merge keeps all.
    const bool drop = (mode == kMergeKeepOuter && inside[i]) ||
                      (mode == kMergeKeepInner && container[i] && !inside[i]);
    if (drop) continue;
    out_index[i] = static_cast<int>(out.size());
    out.push_back(boxes[i]);
  }
  for (size_t i = 0; i < n; ++i) {
    if (out_index[i] < 0) continue;
    int p = parents[i];
    while (p >= 0 && out_index[static_cast<size_t>(p)] < 0) p = parents[static_cast<size_t>(p)];
    out[static_cast<size_t>(out_index[i])].parent_id = p >= 0 ? out_index[static_cast<size_t>(p)] : -1;
  }
  return out;
}

}  // namespace detail
}  // namespace norva_ocr::layout
