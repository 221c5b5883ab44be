#include "pipeline/unified/reading_order.hpp"

#include <algorithm>
#include <cstdint>
#include <numeric>

#include "pipeline/unified/child_blocks.hpp"
#include "pipeline/unified/layout_geometry.hpp"
#include "pipeline/unified/special_blocks.hpp"
#include "pipeline/unified/text_lines.hpp"
#include "pipeline/unified/xy_cut.hpp"

namespace norva_ocr::layout {
namespace {

constexpr int32_t kZoneCount = 3;

// Corner sums in 64 bits: four int32 coordinates can leave the int32 range.
int64_t sum_x(const Box& b) { return int64_t{b[0][0]} + b[1][0] + b[2][0] + b[3][0]; }
int64_t sum_y(const Box& b) { return int64_t{b[0][1]} + b[1][1] + b[2][1] + b[3][1]; }

// XY-cut order of all positions; positions the cut leaves out follow in ascending order.
std::vector<int32_t> complete_xy_cut(const std::vector<BBox>& boxes, int32_t min_gap) {
  std::vector<int> positions(boxes.size());
  std::iota(positions.begin(), positions.end(), 0);
  std::vector<int> order;
  order.reserve(boxes.size());
  recursive_xy_cut(boxes, positions, order, min_gap);
  if (order.size() < boxes.size()) {
    std::vector<bool> placed(boxes.size(), false);
    for (int p : order) placed[static_cast<size_t>(p)] = true;
    for (size_t p = 0; p < boxes.size(); ++p)
      if (!placed[p]) order.push_back(static_cast<int>(p));
  }
  return order;
}

// Right-to-left columns become left-to-right ones. Min and max swap so boxes stay upright.
std::vector<BBox> mirrored_x(const std::vector<BBox>& boxes) {
  int64_t m = 0;
  for (const auto& b : boxes) m = std::max<int64_t>(m, b[2]);
  auto flip = [m](int x) {
    return static_cast<int>(std::clamp<int64_t>(m - x, INT32_MIN, INT32_MAX));
  };
  std::vector<BBox> out;
  out.reserve(boxes.size());
  for (const auto& b : boxes) out.push_back({flip(b[2]), b[1], flip(b[0]), b[3]});
  return out;
}

// Median of the items' heights (the upper one of an even count), at least 1.
int64_t median_item_height(const std::vector<OCRResultItem>& items) {
  std::vector<int64_t> heights;
  heights.reserve(items.size());
  for (const auto& it : items) heights.push_back(std::max<int64_t>(height_of(bounds_of(it.box)), 1));
  if (heights.empty()) return 1;
  std::nth_element(heights.begin(), heights.begin() + static_cast<std::ptrdiff_t>(heights.size() / 2), heights.end());
  return heights[heights.size() / 2];
}

// Width of the union of the items' x extents.
int64_t items_width(const std::vector<OCRResultItem>& items) {
  int64_t lo = INT64_MAX, hi = INT64_MIN;
  for (const auto& it : items) {
    const BBox b = bounds_of(it.box);
    lo = std::min<int64_t>(lo, b[0]);
    hi = std::max<int64_t>(hi, b[2]);
  }
  return items.empty() ? 0 : hi - lo;
}

// Column (0 left, 1 right) of each member when the region's items stand in the two columns of
// the page, else empty. The items must span at least three quarters of `page_width` (the
// width of all the page's items), so a two-column list inside the text (names beside their
// descriptions) is not one. The columns are split at an empty vertical gutter, at least
// `min_gap` wide, whose centre lies in the middle fifth of the items' width; each side must
// hold at least three items spanning a quarter of that width, so an index entry's page
// numbers do not form a column of their own.
std::vector<int32_t> two_columns(const std::vector<OCRResultItem>& items, const std::vector<int32_t>& members,
                                 int64_t min_gap, int64_t page_width) {
  constexpr size_t kMinColumnItems = 3;
  std::vector<BBox> boxes;
  boxes.reserve(members.size());
  for (int32_t j : members) boxes.push_back(bounds_of(items[static_cast<size_t>(j)].box));
  std::vector<BBox> by_x = boxes;
  std::sort(by_x.begin(), by_x.end(), [](const BBox& a, const BBox& b) { return a[0] < b[0]; });

  const int64_t left = by_x.front()[0];
  int64_t right = left;
  for (const BBox& b : by_x) right = std::max<int64_t>(right, b[2]);
  const int64_t extent = right - left;
  if (4 * extent < 3 * page_width) return {};
  // Gutter centres and the middle in doubled coordinates, to stay in integers.
  const int64_t middle2 = left + right;
  int64_t reach = by_x.front()[2], best_offset = -1, gutter_end = 0;
  for (size_t k = 1; k < by_x.size(); ++k) {
    const int64_t start = by_x[k][0];
    if (start - reach >= min_gap) {
      const int64_t offset = std::abs(reach + start - middle2);
      if (10 * offset <= 2 * extent && (best_offset < 0 || offset < best_offset)) {
        best_offset = offset;
        gutter_end = start;
      }
    }
    reach = std::max<int64_t>(reach, by_x[k][2]);
  }
  if (best_offset < 0) return {};

  std::vector<int32_t> column(members.size());
  size_t count[2] = {0, 0};
  int64_t lo[2] = {INT64_MAX, INT64_MAX}, hi[2] = {INT64_MIN, INT64_MIN};
  for (size_t k = 0; k < boxes.size(); ++k) {
    const int32_t c = boxes[k][0] >= gutter_end ? 1 : 0;
    column[k] = c;
    ++count[c];
    lo[c] = std::min<int64_t>(lo[c], boxes[k][0]);
    hi[c] = std::max<int64_t>(hi[c], boxes[k][2]);
  }
  for (int c = 0; c < 2; ++c)
    if (count[c] < kMinColumnItems || 4 * (hi[c] - lo[c]) < extent) return {};
  return column;
}

// Cell of each member when a table region holds a grid of centred blocks (a paper's authors,
// each a name over an affiliation and an address, boxed by the layout model as a table),
// else empty. The members part into bands at gaps of half the median item height down the
// page, and a band into columns at gutters at least that height wide. A band is a row
// of blocks when it has at least two columns, each of at least two lines whose centres lie
// within a quarter of the median height of each other while their left edges spread over
// half of it and at least four times as far as the centres (centred lines of unequal
// widths). A table's rows of cells are left-aligned text or numbers of like widths; a
// grid of blocks is read block by block, each band's blocks left to right, where a table is
// read row by row. The cell value orders bands first, then columns.
std::vector<int32_t> centred_blocks(const std::vector<OCRResultItem>& items, const std::vector<int32_t>& members) {
  constexpr size_t kMinLines = 2;
  const size_t n = members.size();
  std::vector<BBox> boxes;
  boxes.reserve(n);
  std::vector<int64_t> heights;
  for (int32_t j : members) {
    boxes.push_back(bounds_of(items[static_cast<size_t>(j)].box));
    heights.push_back(std::max<int64_t>(height_of(boxes.back()), 1));
  }
  std::sort(heights.begin(), heights.end());
  const int64_t h = heights[n / 2];
  std::vector<size_t> by_y(n);
  std::iota(by_y.begin(), by_y.end(), size_t{0});
  std::stable_sort(by_y.begin(), by_y.end(), [&](size_t a, size_t b) { return boxes[a][1] < boxes[b][1]; });
  std::vector<int32_t> cell(n, 0);
  bool any_grid = false;
  int64_t band_bottom = INT64_MIN;
  std::vector<size_t> band;
  int32_t band_index = -1;
  auto close_band = [&]() {
    if (band.empty()) return;
    std::vector<size_t> by_x = band;
    std::stable_sort(by_x.begin(), by_x.end(), [&](size_t a, size_t b) { return boxes[a][0] < boxes[b][0]; });
    std::vector<std::vector<size_t>> columns{{by_x.front()}};
    int64_t reach = boxes[by_x.front()][2];
    for (size_t k = 1; k < by_x.size(); ++k) {
      if (boxes[by_x[k]][0] - reach >= h) columns.emplace_back();
      columns.back().push_back(by_x[k]);
      reach = std::max<int64_t>(reach, boxes[by_x[k]][2]);
    }
    bool grid = columns.size() >= 2;
    for (const auto& col : columns) {
      if (!grid) break;
      int64_t lo_c = INT64_MAX, hi_c = INT64_MIN, lo_l = INT64_MAX, hi_l = INT64_MIN;
      for (size_t k : col) {
        const int64_t c2 = int64_t{boxes[k][0]} + boxes[k][2];  // doubled centre
        lo_c = std::min(lo_c, c2);
        hi_c = std::max(hi_c, c2);
        lo_l = std::min<int64_t>(lo_l, boxes[k][0]);
        hi_l = std::max<int64_t>(hi_l, boxes[k][0]);
      }
      const int64_t centre_spread2 = hi_c - lo_c, left_spread = hi_l - lo_l;
      grid = col.size() >= kMinLines && 2 * centre_spread2 <= h && 2 * left_spread >= h &&
             centre_spread2 <= left_spread / 2;
    }
    ++band_index;
    for (size_t c = 0; c < columns.size(); ++c)
      for (size_t k : columns[c]) cell[k] = band_index * static_cast<int32_t>(n + 1) + (grid ? static_cast<int32_t>(c) : 0);
    any_grid = any_grid || grid;
    band.clear();
  };
  for (size_t k : by_y) {
    if (!band.empty() && 2 * (int64_t{boxes[k][1]} - band_bottom) >= h) close_band();
    band_bottom = band.empty() ? boxes[k][3] : std::max<int64_t>(band_bottom, boxes[k][3]);
    band.push_back(k);
  }
  close_band();
  return any_grid ? cell : std::vector<int32_t>{};
}

// Whether a table region that stands in the two columns of the page (`column` from
// two_columns) is two columns of text the layout model boxed as one table (a contents list
// beside the paper's first section). The rest of the page must be set in columns too (at
// least two lines outside the region, each over a third of the page's width, lie wholly in
// one half of it), and at least one side must read as prose, most of its lines (and at
// least four) filling the side's width. A table's cells are narrower than their half of
// the page, so a wide table with a gap in the middle keeps its rows; so does a table on a
// page without columns, however its cells are set.
bool columns_of_prose(const std::vector<OCRResultItem>& items, const std::vector<int32_t>& members,
                      const std::vector<int32_t>& column) {
  constexpr size_t kMinFullLines = 4;
  constexpr size_t kMinColumnLinesOutside = 2;
  int64_t page_lo = INT64_MAX, page_hi = INT64_MIN;
  for (const auto& it : items) {
    const BBox b = bounds_of(it.box);
    page_lo = std::min<int64_t>(page_lo, b[0]);
    page_hi = std::max<int64_t>(page_hi, b[2]);
  }
  std::vector<int32_t> sorted_members = members;
  std::sort(sorted_members.begin(), sorted_members.end());
  size_t outside = 0;
  for (size_t j = 0; j < items.size(); ++j) {
    if (std::binary_search(sorted_members.begin(), sorted_members.end(), static_cast<int32_t>(j))) continue;
    const BBox b = bounds_of(items[j].box);
    const int64_t middle2 = page_lo + page_hi;  // doubled
    const bool one_half = 2 * int64_t{b[2]} <= middle2 || 2 * int64_t{b[0]} >= middle2;
    outside += one_half && 3 * (int64_t{b[2]} - b[0]) > page_hi - page_lo;
  }
  if (outside < kMinColumnLinesOutside) return false;
  for (int32_t c = 0; c < 2; ++c) {
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    size_t count = 0;
    for (size_t k = 0; k < members.size(); ++k) {
      if (column[k] != c) continue;
      const BBox b = bounds_of(items[static_cast<size_t>(members[k])].box);
      lo = std::min<int64_t>(lo, b[0]);
      hi = std::max<int64_t>(hi, b[2]);
      ++count;
    }
    size_t full = 0;
    for (size_t k = 0; k < members.size(); ++k) {
      if (column[k] != c) continue;
      const BBox b = bounds_of(items[static_cast<size_t>(members[k])].box);
      full += 10 * (int64_t{b[2]} - b[0]) >= 9 * (hi - lo);
    }
    if (full >= kMinFullLines && 2 * full >= count) return true;
  }
  return false;
}

// Items in reading order of lines: sorted by centre y, an item joins the line begun by the
// item above it while its centre lies less than half the median item height below that
// item's centre (fixed row buckets would split a line whose items differ by a pixel across
// a bucket edge); each line goes left to right. A region whose items stand in two columns
// (the layout model boxed both columns of a page as one region) is read column by column,
// each column in that order: row by row would interleave them. Table cells keep the rows,
// unless the table is a grid of centred blocks or two columns of prose (above).
void order_lines(const std::vector<OCRResultItem>& items, int32_t label, int64_t page_width,
                 std::vector<int32_t>& members) {
  if (members.size() < 2) return;
  std::vector<int64_t> heights;
  heights.reserve(members.size());
  for (int32_t j : members) heights.push_back(std::max<int64_t>(height_of(bounds_of(items[static_cast<size_t>(j)].box)), 1));
  std::sort(heights.begin(), heights.end());
  const int64_t median = heights[heights.size() / 2];
  const int64_t gutter = std::max<int64_t>(median / 3, 4);
  std::vector<int32_t> columns;
  if (label != kLabelTable) {
    columns = two_columns(items, members, gutter, page_width);
  } else {
    columns = centred_blocks(items, members);
    if (columns.empty()) {
      columns = two_columns(items, members, gutter, page_width);
      if (!columns.empty() && !columns_of_prose(items, members, columns)) columns.clear();
    }
  }

  struct Key {
    int32_t column;
    int64_t y4;  // four times the centre y (corner sum)
    int64_t x4;
    int32_t item;
    int64_t line = 0;
  };
  std::vector<Key> keys;
  keys.reserve(members.size());
  for (size_t k = 0; k < members.size(); ++k) {
    const Box& b = items[static_cast<size_t>(members[k])].box;
    keys.push_back({columns.empty() ? 0 : columns[k], sum_y(b), sum_x(b), members[k]});
  }
  std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    return a.column != b.column ? a.column < b.column : a.y4 < b.y4;
  });
  const int64_t tolerance4 = 2 * median;  // half the median height, in corner-sum units
  int64_t line = 0, anchor = 0;
  for (size_t k = 0; k < keys.size(); ++k) {
    if (k == 0 || keys[k].column != keys[k - 1].column || keys[k].y4 - anchor >= tolerance4) {
      line += (k > 0);
      anchor = keys[k].y4;
    }
    keys[k].line = line;
  }
  std::stable_sort(keys.begin(), keys.end(),
                   [](const Key& a, const Key& b) { return a.line != b.line ? a.line < b.line : a.x4 < b.x4; });
  for (size_t k = 0; k < keys.size(); ++k) members[k] = keys[k].item;
}

class PageOrder {
 public:
  PageOrder(const std::vector<OCRResultItem>& items, std::vector<LayoutBox>& layout, int32_t min_gap)
      : items_(items), layout_(layout), min_gap_(min_gap), members_(layout.size()) {}

  std::vector<int32_t> run() {
    region_boxes_.reserve(layout_.size());
    for (const auto& r : layout_) region_boxes_.push_back(bounds_of(r.box));
    for (size_t j = 0; j < items_.size(); ++j)
      if (is_region_index(items_[j].layout_id, layout_.size()))
        members_[static_cast<size_t>(items_[j].layout_id)].push_back(static_cast<int32_t>(j));
    const int64_t page_width = items_width(items_);
    page_width_ = page_width;
    item_height_ = median_item_height(items_);
    for (size_t r = 0; r < members_.size(); ++r)
      order_lines(items_, layout_[r].label, page_width, members_[r]);

    if (too_few_in_labelled_regions()) return order_items_by_position(items_);

    cluster_text_lines(items_, layout_);
    direction_ = infer_page_direction(layout_);
    compute_line_averages();
    links_ = detect_child_blocks(layout_, average_line_height_);
    is_child_.assign(layout_.size(), false);
    for (const auto& l : links_)
      for (int32_t c : l.children)
        if (is_region_index(c, layout_.size())) is_child_[static_cast<size_t>(c)] = true;

    group_loose_items();
    place_zone_blocks_in_body();
    join_margin_rows();

    emitted_.assign(items_.size(), false);
    order_.reserve(items_.size());
    for (int32_t zone = 0; zone < kZoneCount; ++zone) order_zone(zone);
    for (size_t j = 0; j < items_.size(); ++j)
      if (!emitted_[j]) order_.push_back(static_cast<int32_t>(j));
    return std::move(order_);
  }

 private:
  bool in_real_region(const OCRResultItem& item) const {
    return is_region_index(item.layout_id, layout_.size()) &&
           layout_[static_cast<size_t>(item.layout_id)].label != kSupplementaryLabel;
  }

  // Too few items in labelled regions (under 5 %, at least 1) makes the regions useless.
  bool too_few_in_labelled_regions() const {
    const int64_t n = static_cast<int64_t>(items_.size());
    const int64_t inside = std::count_if(items_.begin(), items_.end(),
                                         [this](const OCRResultItem& it) { return in_real_region(it); });
    return inside < std::max<int64_t>(1, ((5 * n + 99) / 4) / 25);
  }

  // Mean line height of the text regions, for the child links.
  void compute_line_averages() {
    int64_t height_sum = 0, count = 0;
    for (const auto& r : layout_) {
      if (r.label != kLabelText || r.line_height < 1) continue;
      height_sum += r.line_height;
      ++count;
    }
    if (count > 0) average_line_height_ = static_cast<int32_t>(height_sum / count);
  }

  // A region whose zone label contradicts where it stands is read as an ordinary body block:
  // a footer, footnote or reference region with body text both above and below it is in the
  // middle of the body (the layout model gave the label to body text, a manual's chapter,
  // say), and a header region with text above it is not at the top margin (a slide's title
  // under its navigation bar, a subtitle under its title), nor is one that heads the block
  // right under it (below). Left in their zones, they would be read after (or before) the
  // blocks around them.
  void place_zone_blocks_in_body() {
    zone_.resize(layout_.size());
    for (size_t i = 0; i < layout_.size(); ++i) {
      zone_[i] = zone_of(layout_[i].label);
      const bool misplaced = zone_[i] == 2 ? body_beside(i, true) && body_beside(i, false)
                                           : zone_[i] == 0 && (body_beside(i, false) || opens_a_block(i));
      if (misplaced || (zone_[i] == 2 && in_a_column(i))) zone_[i] = 1;
    }
  }

  // A body region with lines of its own, read as a block (not as loose pieces).
  bool holds_body(size_t k) const {
    const int32_t label = layout_[k].label;
    return label != kSupplementaryLabel && zone_of(label) == 1 && !members_[k].empty() &&
           order_label_for(label) != kLoosePieceBlock;
  }

  // Whether header region i is the heading of the body block right under it rather than a
  // running head: that block starts within a line height below it, and one of the two
  // lies across the other's width (within a line height): a heading left-aligned with or
  // centred over its block, or a heading's second line centred under its first. A
  // column's first heading at the top of the page is labelled a header; a running head
  // stands further off the body.
  bool opens_a_block(size_t i) const {
    if (layout_[i].label != kLabelHeader) return false;
    const BBox& b = region_boxes_[i];
    for (size_t k = 0; k < layout_.size(); ++k) {
      if (k == i || !holds_body(k)) continue;
      const BBox& q = region_boxes_[k];
      const int64_t h = item_height_;
      const bool within = (b[0] >= q[0] - h && b[2] <= q[2] + h) || (q[0] >= b[0] - h && q[2] <= b[2] + h);
      if (q[1] >= b[3] && q[1] - b[3] <= h && within) return true;
    }
    return false;
  }

  // Whether bottom region i stands in one column of the body: at most three fifths of the
  // page wide, with a body region holding text beside it (in another column, level with some
  // of it; lines outside every region, a margin label say, do not count). Notes at the foot
  // of a column are read after that column, before the next one.
  bool in_a_column(size_t i) const {
    const BBox& b = region_boxes_[i];
    if (5 * width_of(b) > 3 * page_width_) return false;
    auto beside = [&b](const BBox& q) {
      return std::min(q[2], b[2]) <= std::max(q[0], b[0]) && std::min(q[3], b[3]) > std::max(q[1], b[1]);
    };
    for (size_t k = 0; k < layout_.size(); ++k) {
      if (k == i || !holds_body(k)) continue;
      if (beside(region_boxes_[k])) return true;
    }
    return false;
  }

  // A small body block (at most three lines high and a third of the page wide) on one row
  // with a header block at the top of the page (or a footer block at its foot), with no body
  // block above (below) it, belongs to that running line: a date beside a document's
  // acronym, an author's name beside a footer. Read in the body, it would come before
  // (after) the rest of its row. The last paragraph of a column beside the other column's
  // footnotes is wider. Rows are joined until none changes, so a line beside a joined block
  // joins too.
  void join_margin_rows() {
    loose_zone_.assign(loose_blocks_.size(), 1);
    struct Block {
      BBox box;
      int32_t* zone;
      bool piece;  // a loose piece (a page number): neither body nor a row's anchor
    };
    std::vector<Block> blocks;
    for (size_t i = 0; i < layout_.size(); ++i) {
      if (layout_[i].label == kSupplementaryLabel || is_child_[i] || !holds_text(i)) continue;
      blocks.push_back({cut_box(i), &zone_[i], order_label_for(layout_[i].label) == kLoosePieceBlock});
    }
    for (size_t g = 0; g < loose_blocks_.size(); ++g) blocks.push_back({loose_blocks_[g].box, &loose_zone_[g], false});
    const int64_t short_block = 3 * item_height_;
    for (bool changed = true; changed;) {
      changed = false;
      for (Block& b : blocks) {
        if (*b.zone != 1 || b.piece || height_of(b.box) > short_block || 3 * width_of(b.box) > page_width_) continue;
        for (const int32_t zone : {0, 2}) {
          const bool on_row = std::any_of(blocks.begin(), blocks.end(), [&](const Block& m) {
            return *m.zone == zone && !m.piece && same_row(m.box, b.box);
          });
          const bool body_beyond = std::any_of(blocks.begin(), blocks.end(), [&](const Block& q) {
            if (&q == &b || *q.zone != 1 || q.piece) return false;
            return zone == 2 ? q.box[1] >= b.box[3] : q.box[3] <= b.box[1];
          });
          if (on_row && !body_beyond) {
            *b.zone = zone;
            changed = true;
            break;
          }
        }
      }
    }
  }

  // Whether two boxes overlap down the page by half the lower one's height.
  static bool same_row(const BBox& a, const BBox& b) {
    const int64_t overlap = int64_t{std::min(a[3], b[3])} - std::max(a[1], b[1]);
    return 2 * overlap >= std::min<int64_t>(height_of(a), height_of(b));
  }

  // Whether a body region with text (not a loose piece such as a page number) or a block
  // of lines outside every region lies entirely below (or above) region i and shares some
  // of its x extent.
  bool body_beside(size_t i, bool below) const {
    const BBox& b = region_boxes_[i];
    for (const auto& g : loose_blocks_) {
      const BBox& q = g.box;
      const bool beside = below ? q[1] >= b[3] : q[3] <= b[1];
      if (beside && std::min(q[2], b[2]) > std::max(q[0], b[0])) return true;
    }
    for (size_t k = 0; k < layout_.size(); ++k) {
      if (k == i || !holds_body(k)) continue;
      const BBox& q = region_boxes_[k];
      const bool beside = below ? q[1] >= b[3] : q[3] <= b[1];
      if (beside && std::min(q[2], b[2]) > std::max(q[0], b[0])) return true;
    }
    return false;
  }

  // Items outside every region, gathered into blocks of neighbouring lines: an item joins
  // the block whose last line it continues on the same row at most a line height away, or
  // lies under, at most a line height below it, sharing half the narrower line's width, the
  // taller of the two at most half as high again as the other (a code listing, an author
  // row, a caption; a slide's title under a navigation bar's entry is a block of its own). A join that would make the block overlap
  // another block or a region with text is refused: the block would hide their gaps from
  // the cut. Each block is then read as one, where it stands, its lines in line order.
  void group_loose_items() {
    std::vector<int32_t> loose;
    std::vector<int64_t> heights;
    for (size_t j = 0; j < items_.size(); ++j) {
      if (in_real_region(items_[j])) continue;
      loose.push_back(static_cast<int32_t>(j));
      heights.push_back(std::max<int64_t>(height_of(bounds_of(items_[j].box)), 1));
    }
    if (loose.empty()) return;
    std::sort(heights.begin(), heights.end());
    const int64_t h = heights[heights.size() / 2];
    std::stable_sort(loose.begin(), loose.end(), [this](int32_t a, int32_t b) {
      const BBox ba = bounds_of(items_[static_cast<size_t>(a)].box), bb = bounds_of(items_[static_cast<size_t>(b)].box);
      return ba[1] != bb[1] ? ba[1] < bb[1] : ba[0] < bb[0];
    });
    std::vector<BBox> text_regions;
    for (size_t r = 0; r < layout_.size(); ++r)
      if (layout_[r].label != kSupplementaryLabel && !members_[r].empty()) text_regions.push_back(region_boxes_[r]);

    for (int32_t j : loose) {
      const BBox b = bounds_of(items_[static_cast<size_t>(j)].box);
      size_t home = loose_blocks_.size();
      for (size_t g = 0; g < loose_blocks_.size() && home == loose_blocks_.size(); ++g) {
        const BBox& last = loose_blocks_[g].last;
        const int64_t x_overlap = std::min<int64_t>(last[2], b[2]) - std::max<int64_t>(last[0], b[0]);
        const int64_t y_overlap = std::min<int64_t>(last[3], b[3]) - std::max<int64_t>(last[1], b[1]);
        const int64_t narrower = std::min(width_of(last), width_of(b));
        const int64_t taller = std::max(height_of(last), height_of(b)), lower = std::min(height_of(last), height_of(b));
        const bool under = 2 * x_overlap >= narrower && int64_t{b[1]} - last[3] <= h && y_overlap < height_of(b) / 2 &&
                           2 * taller <= 3 * lower;
        const bool same_row = 2 * y_overlap >= std::min(height_of(b), height_of(last)) && -x_overlap <= h;
        if ((under || same_row) && !overlaps_others(grown(loose_blocks_[g].box, b), g, text_regions)) home = g;
      }
      if (home == loose_blocks_.size()) loose_blocks_.push_back({b, b, {}});
      LooseBlock& block = loose_blocks_[home];
      block.box = grown(block.box, b);
      block.last = b;
      block.items.push_back(j);
    }
    const int64_t page_width = items_width(items_);
    for (auto& g : loose_blocks_) order_lines(items_, kSupplementaryLabel, page_width, g.items);
  }

  static BBox grown(const BBox& a, const BBox& b) {
    return {std::min(a[0], b[0]), std::min(a[1], b[1]), std::max(a[2], b[2]), std::max(a[3], b[3])};
  }

  static bool intersects(const BBox& a, const BBox& b) {
    return std::min(a[2], b[2]) > std::max(a[0], b[0]) && std::min(a[3], b[3]) > std::max(a[1], b[1]);
  }

  bool overlaps_others(const BBox& box, size_t self, const std::vector<BBox>& text_regions) const {
    for (size_t g = 0; g < loose_blocks_.size(); ++g)
      if (g != self && intersects(box, loose_blocks_[g].box)) return true;
    return std::any_of(text_regions.begin(), text_regions.end(), [&](const BBox& r) { return intersects(box, r); });
  }

  // The box the cut sees for region i, grown over its descendants, which are read with it
  // and so must not stand apart from it in the cut: across, the regions' own boxes (a
  // paragraph spans its column even when its lines are short); down, the extent of their
  // items when they hold any. The layout model's boxes often reach over the block below
  // (or hold it whole); the cut would then see one block where the text has two.
  BBox cut_box(size_t i) const {
    BBox box = region_boxes_[i];
    BBox text{INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
    auto take = [&](size_t r) {
      box = grown(box, region_boxes_[r]);
      for (int32_t j : members_[r]) text = grown(text, bounds_of(items_[static_cast<size_t>(j)].box));
    };
    take(i);
    for (int32_t d : flatten_descendants(static_cast<int32_t>(i), links_, layout_)) take(static_cast<size_t>(d));
    if (text[1] <= text[3]) {
      box[0] = std::min(box[0], text[0]);
      box[2] = std::max(box[2], text[2]);
      box[1] = text[1];
      box[3] = text[3];
    }
    return box;
  }

  bool holds_text(size_t i) const {
    if (!members_[i].empty()) return true;
    for (int32_t d : flatten_descendants(static_cast<int32_t>(i), links_, layout_))
      if (!members_[static_cast<size_t>(d)].empty()) return true;
    return false;
  }

  // Every block of the zone is placed by the cut where it stands on the page: titles,
  // captions, pictures and notes too. Their labels say what they are, not where they are
  // read; rules that moved them by label put headings before the paragraph above them or
  // after the block they open, and a title spanning two columns after the first column.
  void order_zone(int32_t zone) {
    std::vector<BBox> cut_boxes;
    std::vector<int32_t> cut_ids;  // region index, or -(loose block) - 2
    for (size_t i = 0; i < layout_.size(); ++i) {
      const int32_t label = layout_[i].label;
      if (label == kSupplementaryLabel || is_child_[i] || zone_[i] != zone || !holds_text(i)) continue;
      cut_boxes.push_back(cut_box(i));
      cut_ids.push_back(static_cast<int32_t>(i));
    }
    for (size_t g = 0; g < loose_blocks_.size(); ++g) {
      if (loose_zone_[g] == zone) {
        cut_boxes.push_back(loose_blocks_[g].box);
        cut_ids.push_back(-static_cast<int32_t>(g) - 2);
      }
    }
    // Boxes of neighbouring lines and blocks touch or overlap by a pixel or two (a detector
    // box is padded around its text); trimmed across the lines by an eighth of a line
    // height, they leave the gap between them that the cut needs.
    const int axis = direction_ == kVertical ? 0 : 1;
    const int64_t trim = item_height_ / 8;
    for (auto& b : cut_boxes) {
      const int64_t t = std::min<int64_t>(trim, std::max<int64_t>(span64(b[axis], b[axis + 2]) - 1, 0) / 2);
      b[axis] = static_cast<int>(b[axis] + t);
      b[axis + 2] = static_cast<int>(b[axis + 2] - t);
    }
    if (zone == 1 && direction_ != kVertical) read_top_row_first(cut_boxes, cut_ids);
    const std::vector<int32_t> cut =
        complete_xy_cut(direction_ == kVertical ? mirrored_x(cut_boxes) : cut_boxes, min_gap_);
    for (int32_t p : cut) emit_block(cut_ids[static_cast<size_t>(p)]);
  }

  // A row of at least three short blocks over everything else in the body (a slide's
  // navigation bar, a strip of section names) is read across before the rest. The cut goes
  // down columns first, so it would read each of them with whatever lies under it. Two
  // blocks on the top row may be two columns' first lines, so they are left to the cut.
  void read_top_row_first(std::vector<BBox>& boxes, std::vector<int32_t>& ids) {
    constexpr size_t kMinRow = 3;
    if (boxes.size() <= kMinRow) return;
    size_t top = 0;
    for (size_t k = 1; k < boxes.size(); ++k)
      if (boxes[k][1] < boxes[top][1]) top = k;
    std::vector<size_t> row;
    int64_t bottom = boxes[top][3];
    for (size_t k = 0; k < boxes.size(); ++k)
      if (same_row(boxes[top], boxes[k])) {
        row.push_back(k);
        bottom = std::max<int64_t>(bottom, boxes[k][3]);
      }
    if (row.size() < kMinRow) return;
    for (size_t k : row)
      if (height_of(boxes[k]) > 3 * item_height_) return;
    for (size_t k = 0; k < boxes.size(); ++k)
      if (std::find(row.begin(), row.end(), k) == row.end() && boxes[k][1] < bottom) return;
    std::sort(row.begin(), row.end(), [&](size_t a, size_t b) { return boxes[a][0] < boxes[b][0]; });
    for (size_t k : row) emit_block(ids[k]);
    std::vector<BBox> rest_boxes;
    std::vector<int32_t> rest_ids;
    for (size_t k = 0; k < boxes.size(); ++k)
      if (std::find(row.begin(), row.end(), k) == row.end()) {
        rest_boxes.push_back(boxes[k]);
        rest_ids.push_back(ids[k]);
      }
    boxes = std::move(rest_boxes);
    ids = std::move(rest_ids);
  }

  void emit_region(int32_t r) {
    for (int32_t j : members_[static_cast<size_t>(r)]) emit_item(j);
  }

  void emit_item(int32_t j) {
    if (emitted_[static_cast<size_t>(j)]) return;
    emitted_[static_cast<size_t>(j)] = true;
    order_.push_back(j);
  }

  // A region is read with its descendants; those that stand wholly above it (a table's
  // title) are read before it, the others after it.
  void emit_block(int32_t id) {
    if (id >= 0) {
      const std::vector<int32_t> descendants = flatten_descendants(id, links_, layout_);
      const int top = region_boxes_[static_cast<size_t>(id)][1];
      auto above = [&](int32_t d) { return region_boxes_[static_cast<size_t>(d)][3] <= top; };
      for (int32_t d : descendants)
        if (above(d)) emit_region(d);
      emit_region(id);
      for (int32_t d : descendants)
        if (!above(d)) emit_region(d);
    } else {
      for (int32_t j : loose_blocks_[static_cast<size_t>(-id - 2)].items) emit_item(j);
    }
  }

  struct LooseBlock {
    BBox box;
    BBox last;                   // the item that joined last
    std::vector<int32_t> items;  // in line order
  };

  const std::vector<OCRResultItem>& items_;
  std::vector<LayoutBox>& layout_;
  const int32_t min_gap_;
  std::vector<BBox> region_boxes_;
  std::vector<std::vector<int32_t>> members_;  // per region, in line order
  Direction direction_ = kHorizontal;
  int32_t average_line_height_ = 0;
  std::vector<ChildLinks> links_;
  std::vector<bool> is_child_;
  std::vector<int32_t> zone_;   // per region; misplaced header and bottom blocks move to 1
  std::vector<LooseBlock> loose_blocks_;
  std::vector<int32_t> loose_zone_;  // per loose block: 1, or the zone of the margin row it is on
  int64_t item_height_ = 0;  // median over the page's items
  int64_t page_width_ = 0;   // width of all the page's items
  std::vector<bool> emitted_;
  std::vector<int32_t> order_;
};

}  // namespace

int32_t zone_of(int32_t label) {
  switch (label) {
    case kLabelHeader:
    case kLabelHeaderImage: return 0;
    case kLabelFooter:
    case kLabelFooterImage:
    case kLabelFootnote:
    case kLabelReference:
    case kLabelReferenceContent:
    case kLabelVisionFootnote: return 2;
    default: return 1;
  }
}

std::vector<int32_t> order_items_by_position(const std::vector<OCRResultItem>& items) {
  struct Key {
    int64_t y;
    int64_t x;
    int32_t item;
  };
  std::vector<Key> keys;
  keys.reserve(items.size());
  for (size_t j = 0; j < items.size(); ++j)
    keys.push_back({sum_y(items[j].box), sum_x(items[j].box), static_cast<int32_t>(j)});
  std::stable_sort(keys.begin(), keys.end(),
                   [](const Key& a, const Key& b) { return a.y != b.y ? a.y < b.y : a.x < b.x; });
  std::vector<int32_t> order;
  order.reserve(keys.size());
  for (const auto& k : keys) order.push_back(k.item);
  return order;
}

std::vector<int32_t> assign_reading_order_for_results(const std::vector<OCRResultItem>& items,
                                                      std::vector<LayoutBox>& layout, int32_t min_gap) {
  if (items.empty()) return {};
  if (layout.empty()) return order_items_by_position(items);
  // No region but the supplementary one (the model found none on the page): the lines are
  // one block, read line by line (column by column when they stand in two columns).
  if (std::all_of(layout.begin(), layout.end(), [](const LayoutBox& r) { return r.label == kSupplementaryLabel; })) {
    std::vector<int32_t> order(items.size());
    std::iota(order.begin(), order.end(), 0);
    order_lines(items, kSupplementaryLabel, items_width(items), order);
    return order;
  }
  return PageOrder(items, layout, min_gap).run();
}

std::vector<int32_t> assign_reading_order(const std::vector<LayoutBox>& layout, int32_t min_gap) {
  std::vector<int32_t> order;
  order.reserve(layout.size());
  for (int32_t zone = 0; zone < kZoneCount; ++zone) {
    std::vector<int32_t> regions;
    std::vector<BBox> boxes;
    for (size_t i = 0; i < layout.size(); ++i) {
      if (zone_of(layout[i].label) != zone) continue;
      regions.push_back(static_cast<int32_t>(i));
      boxes.push_back(bounds_of(layout[i].box));
    }
    if (regions.empty()) continue;
    for (int32_t p : complete_xy_cut(boxes, min_gap)) order.push_back(regions[static_cast<size_t>(p)]);
  }
  return order;
}

}  // namespace norva_ocr::layout
