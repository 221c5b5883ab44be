/*
 * Builds a 46-float feature row for every pair of a page's text items and turns the scorer's
 * before-probabilities into a reading order. learned_reading_order takes the rule-based order
 * first, which also writes the regions' line metrics. It returns that order unchanged for pages
 * outside 3..kMaxLearnedLines items, pages with no regions, or when the scorer fails. Otherwise
 * pair_features normalises boxes to a page frame (the items' joint extent and median height),
 * finds column gutters and emits the rows. order_from_pair_scores then picks items greedily,
 * keeping the rule order when that agrees better with the probabilities.
 */
#include "pipeline/unified/learned_order.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>

#include "pipeline/unified/layout_geometry.hpp"
#include "pipeline/unified/reading_order.hpp"

namespace norva_ocr::layout {
namespace {

// Label value of an item outside every region (the supplementary region is -1).
constexpr float kNoRegion = -2.0f;
// At most this many columns, so at most three gutters are kept.
constexpr size_t kMaxColumns = 4;

// The defaults of 1 keep the normalising divisions finite when there are no boxes.
struct PageFrame {
  double left = 0, top = 0, width = 1, height = 1, line = 1;  // line: median item height
};

PageFrame frame_of(const std::vector<BBox>& boxes) {
  PageFrame f;
  int64_t l = INT64_MAX, t = INT64_MAX, r = INT64_MIN, b = INT64_MIN;
  std::vector<int64_t> heights;
  heights.reserve(boxes.size());
  for (const BBox& q : boxes) {
    l = std::min<int64_t>(l, q[0]);
    t = std::min<int64_t>(t, q[1]);
    r = std::max<int64_t>(r, q[2]);
    b = std::max<int64_t>(b, q[3]);
    heights.push_back(std::max<int64_t>(height_of(q), 1));
  }
  if (boxes.empty()) return f;
  // This takes the upper median: for heights 8, 10, 12, 30, index 2 gives 12. Each height is at
  // least 1, so per-line values never divide by zero.
  std::nth_element(heights.begin(), heights.begin() + static_cast<std::ptrdiff_t>(heights.size() / 2), heights.end());
  f.left = static_cast<double>(l);
  f.top = static_cast<double>(t);
  f.width = static_cast<double>(std::max<int64_t>(r - l, 1));
  f.height = static_cast<double>(std::max<int64_t>(b - t, 1));
  f.line = static_cast<double>(heights[heights.size() / 2]);
  return f;
}

// Gutters of the page: gaps at least half a line wide in the union of the x extents of the
// lines under 55% of the page's width (wider ones span the columns), whose centres lie in
// the middle 80% of the page. Returned as doubled centres, left to right.
std::vector<int64_t> gutters(const std::vector<BBox>& boxes, const PageFrame& f) {
  std::vector<const BBox*> narrow;
  for (const BBox& b : boxes)
    if (static_cast<double>(width_of(b)) < 0.55 * f.width) narrow.push_back(&b);
  // This sweeps the narrow boxes by left edge; `reach` is the furthest right edge seen so far, and
  // a gap opens where the next box starts beyond it. With a line height of 30, reach 400 and the
  // next start 420, the gap of 20 is at least 15. If the gap's centre, 410 less the frame's left
  // edge, lies within 10%..90% of the width, 820 is stored; doubling keeps the centre an integer.
  std::sort(narrow.begin(), narrow.end(), [](const BBox* a, const BBox* b) { return (*a)[0] < (*b)[0]; });
  std::vector<int64_t> out;
  if (narrow.empty()) return out;
  int64_t reach = (*narrow.front())[2];
  for (size_t k = 1; k < narrow.size(); ++k) {
    const int64_t start = (*narrow[k])[0];
    const double centre = 0.5 * static_cast<double>(reach + start) - f.left;
    if (static_cast<double>(start - reach) >= 0.5 * f.line && centre > 0.1 * f.width && centre < 0.9 * f.width)
      out.push_back(reach + start);
    reach = std::max<int64_t>(reach, (*narrow[k])[2]);
  }
  // Four or more gutters are cut to the first three, keeping the leftmost.
  if (out.size() >= kMaxColumns) out.resize(kMaxColumns - 1);
  return out;
}

// The test is strict: boxes that only touch at an edge do not overlap.
bool x_overlap(const BBox& a, const BBox& b) { return std::min(a[2], b[2]) > std::max(a[0], b[0]); }

// Overlap over the smaller extent: 1 when one holds the other, negative for a gap, from -5.
float overlap_ratio(int a0, int a1, int b0, int b1) {
  // For 0..10 against 5..20, an overlap of 5 over the smaller extent of 10 gives 0.5. For 0..10
  // against 30..40 it gives -20/10 = -2. The smaller extent is at least 1, so a zero-width span
  // never divides by zero.
  const double overlap = static_cast<double>(std::min(a1, b1)) - std::max(a0, b0);
  const double smaller = static_cast<double>(std::max(std::min(a1 - a0, b1 - b0), 1));
  return static_cast<float>(std::clamp(overlap / smaller, -5.0, 1.0));
}

}  // namespace

void pair_features(const std::vector<OCRResultItem>& items, const std::vector<LayoutBox>& layout,
                   const std::vector<int32_t>& rule_order, std::vector<float>& rows) {
  const size_t n = items.size();
  rows.clear();
  // Fewer than two items have no pairs, so rows stays empty.
  if (n < 2) return;
  std::vector<BBox> boxes;
  boxes.reserve(n);
  for (const auto& it : items) boxes.push_back(bounds_of(it.box));
  const PageFrame f = frame_of(boxes);
  const std::vector<int64_t> cuts = gutters(boxes, f);

  auto nx = [&f](double x) { return static_cast<float>((x - f.left) / f.width); };
  auto ny = [&f](double y) { return static_cast<float>((y - f.top) / f.height); };
  auto per_line = [&f](double v) { return static_cast<float>(v / f.line); };

  struct Line {
    std::array<float, 6> own;
    std::array<float, 4> region;
    float label, score, zone, column, rule_rank;
    int64_t position;
  };
  std::vector<Line> lines(n);
  std::vector<int32_t> rule_rank(n, 0);
  // This is each item's rank in the rule order. Every entry must be an index below n, and items it
  // omits keep rank 0.
  for (size_t r = 0; r < rule_order.size() && r < n; ++r) rule_rank[static_cast<size_t>(rule_order[r])] = static_cast<int32_t>(r);
  const std::vector<int32_t> by_position = order_items_by_position(items);
  for (size_t k = 0; k < n; ++k) {
    const BBox& b = boxes[k];
    Line& l = lines[k];
    l.own = {nx(b[0]), nx(b[2]), ny(b[1]), ny(b[3]), static_cast<float>(width_of(b) / f.width),
             per_line(static_cast<double>(height_of(b)))};
    const int32_t id = items[k].layout_id;
    const bool in_region = is_region_index(id, layout.size());
    // An item outside every valid region uses its own box as its region, with label kNoRegion and
    // score 0.
    const BBox rb = in_region ? bounds_of(layout[static_cast<size_t>(id)].box) : b;
    l.region = {nx(rb[0]), nx(rb[2]), ny(rb[1]), ny(rb[3])};
    const int32_t label = in_region ? layout[static_cast<size_t>(id)].label : -2;
    l.label = in_region ? static_cast<float>(label) : kNoRegion;
    l.score = in_region ? layout[static_cast<size_t>(id)].score : 0.0f;
    l.zone = static_cast<float>(in_region ? zone_of(label) : 1);
    const int64_t centre2 = int64_t{b[0]} + b[2];
    // The column is the count of gutters left of the item's doubled x centre, compared against the
    // doubled gutter centres. A box spanning 500..700 has 1200, so a gutter stored as 820 puts it
    // in column 1.
    l.column = static_cast<float>(std::count_if(cuts.begin(), cuts.end(), [centre2](int64_t c) { return c < centre2; }));
    l.rule_rank = static_cast<float>(rule_rank[k]);
  }
  for (size_t r = 0; r < by_position.size(); ++r) lines[static_cast<size_t>(by_position[r])].position = static_cast<int64_t>(r);

  // Items by centre y, for the lines lying between the two of a pair.
  std::vector<size_t> by_y(n), y_rank(n);
  std::iota(by_y.begin(), by_y.end(), size_t{0});
  // The sort is stable, so items with equal doubled y centres keep index order, and each pair
  // always sees the same lines between them.
  std::stable_sort(by_y.begin(), by_y.end(), [&](size_t a, size_t b) {
    return int64_t{boxes[a][1]} + boxes[a][3] < int64_t{boxes[b][1]} + boxes[b][3];
  });
  for (size_t r = 0; r < n; ++r) y_rank[by_y[r]] = r;

  const float count = static_cast<float>(n);
  // The row is positional, and its pieces add up to kPairFeatureCount: 12 box, 6 offsets, 2
  // overlaps, 7 label/score/zone/same-region, 8 region, 4 rank and position, 3 column, 3
  // between-line counts and 1 item count.
  rows.reserve(n * (n - 1) / 2 * kPairFeatureCount);
  for (size_t i = 0; i < n; ++i) {
    const BBox& a = boxes[i];
    const Line& la = lines[i];
    for (size_t j = i + 1; j < n; ++j) {
      const BBox& b = boxes[j];
      const Line& lb = lines[j];
      rows.insert(rows.end(), la.own.begin(), la.own.end());
      rows.insert(rows.end(), lb.own.begin(), lb.own.end());
      // Each offset is b minus a in median line heights: left edges, right edges, x centres, y
      // centres, then a's bottom to b's top and a's right to b's left.
      rows.push_back(per_line(static_cast<double>(b[0]) - a[0]));
      rows.push_back(per_line(static_cast<double>(b[2]) - a[2]));
      rows.push_back(per_line(0.5 * ((static_cast<double>(b[0]) + b[2]) - (static_cast<double>(a[0]) + a[2]))));
      rows.push_back(per_line(0.5 * ((static_cast<double>(b[1]) + b[3]) - (static_cast<double>(a[1]) + a[3]))));
      rows.push_back(per_line(static_cast<double>(b[1]) - a[3]));
      rows.push_back(per_line(static_cast<double>(b[0]) - a[2]));
      rows.push_back(overlap_ratio(a[0], a[2], b[0], b[2]));
      rows.push_back(overlap_ratio(a[1], a[3], b[1], b[3]));
      rows.push_back(la.label);
      rows.push_back(lb.label);
      rows.push_back(la.score);
      rows.push_back(lb.score);
      rows.push_back(la.zone);
      rows.push_back(lb.zone);
      rows.push_back(items[i].layout_id == items[j].layout_id ? 1.0f : 0.0f);
      rows.insert(rows.end(), la.region.begin(), la.region.end());
      rows.insert(rows.end(), lb.region.begin(), lb.region.end());
      rows.push_back(la.rule_rank / count);
      rows.push_back(lb.rule_rank / count);
      rows.push_back(lb.rule_rank - la.rule_rank);
      rows.push_back(static_cast<float>(lb.position - la.position));
      rows.push_back(static_cast<float>(cuts.size() + 1));
      rows.push_back(la.column);
      rows.push_back(lb.column);
      // Lines between the two down the page: those under (over) each, and those across both
      // (a heading or a wide line between two blocks that parts them).
      int32_t under_a = 0, under_b = 0, across = 0;
      const size_t lo = std::min(y_rank[i], y_rank[j]), hi = std::max(y_rank[i], y_rank[j]);
      // This scans the items strictly between the pair in y order, so building all rows takes on
      // the order of n cubed steps; kMaxLearnedLines bounds n.
      for (size_t r = lo + 1; r < hi; ++r) {
        const BBox& c = boxes[by_y[r]];
        const bool oa = x_overlap(a, c), ob = x_overlap(b, c);
        under_a += oa;
        under_b += ob;
        across += oa && ob;
      }
      rows.push_back(static_cast<float>(under_a));
      rows.push_back(static_cast<float>(under_b));
      rows.push_back(static_cast<float>(across));
      rows.push_back(count);
    }
  }
}

std::vector<int32_t> order_from_pair_scores(size_t count, const std::vector<float>& before,
                                            const std::vector<int32_t>& rule_order) {
  std::vector<int32_t> rule_rank(count, 0);
  for (size_t r = 0; r < rule_order.size() && r < count; ++r) rule_rank[static_cast<size_t>(rule_order[r])] = static_cast<int32_t>(r);
  // p(i, j) for every ordered pair, from the rows of i < j.
  std::vector<float> p(count * count, 0.5f);
  size_t k = 0;
  for (size_t i = 0; i < count; ++i)
    for (size_t j = i + 1; j < count; ++j, ++k) {
      const float v = k < before.size() && std::isfinite(before[k]) ? std::clamp(before[k], 0.0f, 1.0f) : 0.5f;
      p[i * count + j] = v;
      p[j * count + i] = 1.0f - v;
    }
  // wins[i] is the sum of i's probabilities of coming before each other item.
  std::vector<double> wins(count, 0.0);
  for (size_t i = 0; i < count; ++i)
    for (size_t j = 0; j < count; ++j)
      if (i != j) wins[i] += p[i * count + j];
  std::vector<bool> taken(count, false);
  std::vector<int32_t> order;
  order.reserve(count);
  // Each step takes the remaining item with the most wins, ties within 1e-9 going to the lower
  // rule rank. It then subtracts from each remaining item's wins that item's probability of
  // preceding the taken one. With p(0,1)=0.9, p(0,2)=0.6 and p(1,2)=0.7, the wins are 1.5, 0.8 and
  // 0.7. After item 0 is taken they become 0.7 and 0.3, giving the order 0, 1, 2.
  for (size_t step = 0; step < count; ++step) {
    size_t best = count;
    for (size_t i = 0; i < count; ++i) {
      if (taken[i]) continue;
      // best == count is tested first, so wins[best] is read only once a candidate exists.
      if (best == count || wins[i] > wins[best] + 1e-9 ||
          (std::abs(wins[i] - wins[best]) <= 1e-9 && rule_rank[i] < rule_rank[best]))
        best = i;
    }
    taken[best] = true;
    order.push_back(static_cast<int32_t>(best));
    for (size_t i = 0; i < count; ++i)
      if (!taken[i]) wins[i] -= p[i * count + best];
  }
  // The greedy pass can miss: the rules' order stays when the pairs agree with it more.
  auto agreement = [&](const std::vector<int32_t>& o) {
    double sum = 0.0;
    for (size_t a = 0; a < o.size(); ++a)
      for (size_t b = a + 1; b < o.size(); ++b) sum += p[static_cast<size_t>(o[a]) * count + static_cast<size_t>(o[b])];
    return sum;
  };
  // Agreement is the sum of p over every pair in the given order. The rule order competes only
  // when it lists every item, and a tie keeps the greedy order.
  if (rule_order.size() == count && agreement(rule_order) > agreement(order)) return rule_order;
  return order;
}

LearnedOrder learned_reading_order(const std::vector<OCRResultItem>& items, std::vector<LayoutBox>& layout,
                                   int32_t min_gap, IPairScorer& scorer) {
  LearnedOrder out;
  out.order = assign_reading_order_for_results(items, layout, min_gap);
  const size_t n = items.size();
  // The rule order is computed first because it is both the fallback and a feature of every row.
  if (n < 3 || n > kMaxLearnedLines || layout.empty()) return out;
  std::vector<float> rows;
  pair_features(items, layout, out.order, rows);
  // For 320 items this is 51,040 rows of 46 floats.
  const size_t pairs = n * (n - 1) / 2;
  std::vector<float> before;
  std::string error;
  // A scorer that reports success but returns the wrong number of scores is also treated as a
  // failure.
  if (!scorer.score(rows, pairs, kPairFeatureCount, before, error) || before.size() != pairs) {
    out.failure = error.empty() ? "the reading-order model gave no score for some pairs" : error;
    return out;
  }
  out.order = order_from_pair_scores(n, before, out.order);
  return out;
}

}  // namespace norva_ocr::layout
