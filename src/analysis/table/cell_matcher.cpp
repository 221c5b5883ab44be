#include "analysis/table/cell_matcher.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "norva_ocr/env.hpp"
#include "norva_ocr/log.hpp"

namespace norva_ocr::table {

namespace {

constexpr int kGrid = 16;
constexpr float kDefaultInter = 0.5f;
constexpr float kDefaultFallback = 0.15f;

float area_of(const std::array<float, 4>& b) {
  return std::max(b[2] - b[0], 0.0f) * std::max(b[3] - b[1], 0.0f);
}

// Whole value as a float (strtof rules); false when anything is left over.
bool parse_float(const char* s, float& out) {
  char* end = nullptr;
  const float v = std::strtof(s, &end);
  if (end == s || *end != '\0') return false;
  out = v;
  return true;
}

// Maps a coordinate to its grid bucket 0..15 along one axis.
struct Axis {
  float origin;
  float extent;
  int bucket(float v) const {
    const float scaled = (v - origin) / extent * static_cast<float>(kGrid);
    if (!(scaled > 0.0f)) return 0;  // also NaN
    if (scaled >= static_cast<float>(kGrid - 1)) return kGrid - 1;
    return static_cast<int>(scaled);
  }
};

struct BucketRange {
  int x0, x1, y0, y1;
  bool empty() const { return x0 > x1 || y0 > y1; }
};

BucketRange range_of(const std::array<float, 4>& box, const Axis& ax, const Axis& ay) {
  return {ax.bucket(box[0]), ax.bucket(box[2]), ay.bucket(box[1]), ay.bucket(box[3])};
}

// Line indices per bucket in one flat list: bucket b holds entries [offsets[b], offsets[b+1]).
struct BucketGrid {
  std::vector<uint32_t> offsets = std::vector<uint32_t>(kGrid * kGrid + 1, 0);
  std::vector<uint32_t> entries;
};

BucketGrid build_grid(const std::vector<BucketRange>& ranges) {
  BucketGrid grid;
  for (const BucketRange& r : ranges) {
    if (r.empty()) continue;
    for (int by = r.y0; by <= r.y1; ++by)
      for (int bx = r.x0; bx <= r.x1; ++bx) ++grid.offsets[static_cast<size_t>(by * kGrid + bx) + 1];
  }
  for (size_t b = 0; b < kGrid * kGrid; ++b) grid.offsets[b + 1] += grid.offsets[b];
  grid.entries.resize(grid.offsets.back());
  std::vector<uint32_t> fill(grid.offsets.begin(), grid.offsets.end() - 1);
  for (uint32_t i = 0; i < ranges.size(); ++i) {
    const BucketRange& r = ranges[i];
    if (r.empty()) continue;
    for (int by = r.y0; by <= r.y1; ++by)
      for (int bx = r.x0; bx <= r.x1; ++bx) grid.entries[fill[static_cast<size_t>(by * kGrid + bx)]++] = i;
  }
  return grid;
}

// Whether cell a's centre lies strictly nearer the line's centre than cell b's: the tie-break
// when both hold the whole line (a line inside two overlapping cells).
bool nearer(const std::array<float, 4>& a, const std::array<float, 4>& b, const std::array<float, 4>& line) {
  auto distance = [&](const std::array<float, 4>& cell) {
    const float dx = (cell[0] + cell[2]) - (line[0] + line[2]);
    const float dy = (cell[1] + cell[3]) - (line[1] + line[3]);
    return dx * dx + dy * dy;
  };
  return distance(a) < distance(b);
}

struct Candidate {
  size_t cell;
  float share;  // of the line inside the cell
};

// The candidate holding the largest share of the line; among equal shares the one whose
// centre is nearest the line's.
size_t largest_share(const std::vector<Candidate>& candidates, const std::vector<MatchedCell>& cells,
                     const std::array<float, 4>& line) {
  size_t best = 0;
  for (size_t k = 1; k < candidates.size(); ++k) {
    const Candidate& c = candidates[k];
    const Candidate& b = candidates[best];
    if (c.share > b.share || (c.share == b.share && nearer(cells[c.cell].box, cells[b.cell].box, line))) best = k;
  }
  return candidates[best].cell;
}

using detail::same_text_row;

// One cell per line (SIZE_MAX: none). A line with one candidate takes it. A line with several
// goes to the structure row that already holds a line of its own text row (the model's rows
// drift down a table, and near its end a cell of the next row may hold more of a line than
// the cell of the row the line is on); failing that, to the largest share.
std::vector<size_t> choose_cells(const std::vector<std::vector<Candidate>>& candidates,
                                 const std::vector<MatchedCell>& cells, const std::vector<OcrLine>& lines,
                                 const std::vector<int32_t>& cell_rows) {
  std::vector<size_t> chosen(lines.size(), SIZE_MAX);
  for (size_t i = 0; i < lines.size(); ++i)
    if (candidates[i].size() == 1) chosen[i] = candidates[i][0].cell;
  auto row_of = [&](size_t cell) { return cell < cell_rows.size() ? cell_rows[cell] : -1; };
  for (size_t i = 0; i < lines.size(); ++i) {
    if (candidates[i].size() < 2) continue;
    size_t pick = SIZE_MAX;
    bool several_rows = false;
    for (const Candidate& c : candidates[i]) {
      const int32_t row = row_of(c.cell);
      if (row < 0) continue;
      bool holds_mate = false;
      for (size_t j = 0; j < lines.size() && !holds_mate; ++j)
        holds_mate = j != i && candidates[j].size() == 1 && row_of(chosen[j]) == row &&
                     same_text_row(lines[i].box, lines[j].box);
      if (!holds_mate) continue;
      if (pick != SIZE_MAX && row_of(pick) != row) several_rows = true;
      if (pick == SIZE_MAX) pick = c.cell;
    }
    chosen[i] = pick != SIZE_MAX && !several_rows ? pick : largest_share(candidates[i], cells, lines[i].box);
  }
  return chosen;
}

// A cell that reads two text rows while a line's text-row mates all sit in another structure
// row: the line moves to the empty cell of that row holding most of it (above `min_share`).
// The model's cell of one row can grow over the next row's line and leave that row's cell
// short of it.
void follow_text_rows(std::vector<size_t>& chosen, const std::vector<MatchedCell>& cells,
                      const std::vector<OcrLine>& lines, const std::vector<int32_t>& cell_rows, float min_share) {
  if (cell_rows.empty()) return;
  auto row_of = [&](size_t cell) { return cell < cell_rows.size() ? cell_rows[cell] : -1; };
  std::vector<size_t> count(cells.size(), 0);
  for (size_t c : chosen)
    if (c != SIZE_MAX) ++count[c];
  for (size_t i = 0; i < lines.size(); ++i) {
    const size_t c = chosen[i];
    if (c == SIZE_MAX || count[c] < 2 || row_of(c) < 0) continue;
    bool two_rows = false;
    int32_t mate_row = -1;
    bool unclear = false;
    for (size_t j = 0; j < lines.size(); ++j) {
      if (j == i || chosen[j] == SIZE_MAX) continue;
      const bool mate = same_text_row(lines[i].box, lines[j].box);
      if (!mate) {
        two_rows = two_rows || chosen[j] == c;
        continue;
      }
      const int32_t row = row_of(chosen[j]);
      if (row == row_of(c) || row < 0 || (mate_row >= 0 && row != mate_row)) unclear = true;
      mate_row = row;
    }
    if (!two_rows || unclear || mate_row < 0) continue;
    size_t target = SIZE_MAX;
    float best = min_share;
    for (size_t k = 0; k < cells.size(); ++k) {
      if (row_of(k) != mate_row || count[k] != 0) continue;
      const float share = compute_inter(cells[k].box, lines[i].box);
      if (share > best) best = share, target = k;
    }
    if (target == SIZE_MAX) continue;
    --count[c];
    ++count[target];
    chosen[i] = target;
  }
}

void sort_cell_lines(std::vector<MatchedCell>& cells, const std::vector<OcrLine>& lines) {
  // Kept in float: a line far off the page (or at infinity) has no integer band. Assigned
  // lines have a positive area, so no coordinate read here is NaN.
  auto band = [&](size_t i) { return std::floor(lines[i].box[1] * 0.125f); };
  for (MatchedCell& cell : cells) {
    std::sort(cell.lines.begin(), cell.lines.end(), [&](size_t a, size_t b) {
      const float ba = band(a), bb = band(b);
      if (ba != bb) return ba < bb;
      return lines[a].box[0] < lines[b].box[0];
    });
  }
}

}  // namespace

float compute_inter(const std::array<float, 4>& a, const std::array<float, 4>& b) {
  const float area_b = area_of(b);
  if (!(area_b > 0.0f)) return 0.0f;
  const float w = std::max(std::min(a[2], b[2]) - std::max(a[0], b[0]), 0.0f);
  const float h = std::max(std::min(a[3], b[3]) - std::max(a[1], b[1]), 0.0f);
  return w * h / area_b;
}

std::array<float, 4> quad_to_bbox(const std::array<int, 8>& quad) {
  int x0 = quad[0], y0 = quad[1], x1 = quad[0], y1 = quad[1];
  for (size_t i = 2; i < 8; i += 2) {
    x0 = std::min(x0, quad[i]);
    x1 = std::max(x1, quad[i]);
    y0 = std::min(y0, quad[i + 1]);
    y1 = std::max(y1, quad[i + 1]);
  }
  return {static_cast<float>(x0), static_cast<float>(y0), static_cast<float>(x1),
          static_cast<float>(y1)};
}

int32_t row_alignment_shift(const std::vector<std::array<int, 8>>& cells, const std::vector<OcrLine>& lines) {
  if (cells.empty() || lines.empty()) return 0;
  std::vector<std::array<float, 4>> boxes;
  std::vector<float> heights;
  boxes.reserve(cells.size());
  for (const auto& q : cells) {
    boxes.push_back(quad_to_bbox(q));
    const float h = boxes.back()[3] - boxes.back()[1];
    if (h > 0.0f) heights.push_back(h);
  }
  std::vector<size_t> used;  // lines with an area; others hold nothing anywhere
  for (size_t i = 0; i < lines.size(); ++i)
    if (area_of(lines[i].box) > 0.0f && std::isfinite(lines[i].box[1]) && std::isfinite(lines[i].box[3]))
      used.push_back(i);
  if (heights.empty() || used.empty()) return 0;
  std::nth_element(heights.begin(), heights.begin() + static_cast<std::ptrdiff_t>(heights.size() / 2), heights.end());
  const float median = std::min(heights[heights.size() / 2], 1.0e6f);
  const auto reach = static_cast<int32_t>(median / 2.0f);
  if (reach < 1) return 0;

  // Sum over lines of the largest share of the line one cell holds, the cells moved by dy.
  auto held = [&](int32_t dy) {
    const auto d = static_cast<float>(dy);
    double total = 0.0;
    for (size_t i : used) {
      const std::array<float, 4>& line = lines[i].box;
      float best = 0.0f;
      for (const auto& b : boxes) {
        if (b[0] >= line[2] || b[2] <= line[0] || b[1] + d >= line[3] || b[3] + d <= line[1]) continue;
        best = std::max(best, compute_inter({b[0], b[1] + d, b[2], b[3] + d}, line));
      }
      total += best;
    }
    return total;
  };
  const double as_found = held(0);
  double best = as_found;
  int32_t best_dy = 0;
  // Nearest shifts first, so of equal ones the smallest wins; tall cells are scanned in at
  // most 32 steps each way, a pixel being no finer than they need.
  const int32_t stride = std::max(1, reach / 32);
  for (int32_t step = stride; step <= reach; step += stride) {
    for (const int32_t dy : {-step, step}) {
      const double h = held(dy);
      if (h > best) best = h, best_dy = dy;
    }
  }
  return best - as_found > 0.1 * static_cast<double>(used.size()) ? best_dy : 0;
}

namespace detail {

bool same_text_row(const std::array<float, 4>& a, const std::array<float, 4>& b) {
  const float overlap = std::min(a[3], b[3]) - std::max(a[1], b[1]);
  return overlap > 0.5f * std::min(a[3] - a[1], b[3] - b[1]);
}

env::Reading<float> read_match_inter(const char* value) {
  float v = 0.0f;
  if (std::strpbrk(value, "xX") != nullptr) return {kDefaultInter, false};  // decimal only
  if (!parse_float(value, v) || !std::isfinite(v)) return {kDefaultInter, false};
  const float used = std::clamp(v, 0.0f, 1.0f);
  if (!(used > 0.0f)) return {kDefaultInter, false};
  return {used, used == v};
}

env::Reading<float> read_match_fallback(const char* value) {
  float v = 0.0f;
  if (parse_float(value, v) && !std::isnan(v)) return {v, true};
  return {kDefaultFallback, false};
}

float parse_match_inter(const char* value) { return value == nullptr ? kDefaultInter : read_match_inter(value).value; }

float parse_match_fallback(const char* value) {
  return value == nullptr ? kDefaultFallback : read_match_fallback(value).value;
}

}  // namespace detail

float match_inter_threshold() {
  static const float value = env::get_setting<float>("TABLE_MATCH_INTER", kDefaultInter, detail::read_match_inter,
                                                      "a decimal number above 0, up to 1");
  return value;
}

float match_fallback_threshold() {
  static const float value = env::get_setting<float>("TABLE_MATCH_FALLBACK", kDefaultFallback,
                                                      detail::read_match_fallback, "a number");
  return value;
}

std::vector<MatchedCell> match_cells_to_ocr(const std::vector<std::array<int, 8>>& cells,
                                            const std::vector<OcrLine>& lines) {
  return match_cells_to_ocr(cells, lines, match_inter_threshold(), match_fallback_threshold());
}

std::vector<MatchedCell> match_cells_to_ocr(const std::vector<std::array<int, 8>>& cells,
                                            const std::vector<OcrLine>& lines,
                                            float inter_threshold, float fallback_threshold) {
  return match_cells_to_ocr(cells, lines, inter_threshold, fallback_threshold, {});
}

std::vector<MatchedCell> match_cells_to_ocr(const std::vector<std::array<int, 8>>& cells,
                                            const std::vector<OcrLine>& lines, float inter_threshold,
                                            float fallback_threshold, const std::vector<int32_t>& cell_rows) {
  std::vector<MatchedCell> out(cells.size());
  for (size_t c = 0; c < cells.size(); ++c) out[c].box = quad_to_bbox(cells[c]);
  if (lines.empty()) return out;

  float mx = lines[0].box[0], my = lines[0].box[1], Mx = mx, My = my;
  for (const OcrLine& l : lines) {
    mx = std::min(mx, l.box[0]);
    my = std::min(my, l.box[1]);
    Mx = std::max(Mx, l.box[2]);
    My = std::max(My, l.box[3]);
  }
  const Axis ax{mx, std::max(Mx - mx, 1.0f)};
  const Axis ay{my, std::max(My - my, 1.0f)};

  std::vector<BucketRange> ranges(lines.size());
  std::vector<float> areas(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    ranges[i] = range_of(lines[i].box, ax, ay);
    areas[i] = area_of(lines[i].box);
  }
  const BucketGrid grid = build_grid(ranges);

  // Every cell holding more than the threshold's share of a line is a candidate for it; the
  // line goes to one of them only (drifting rows make the structure's cell boxes overlap, and
  // a line in two cells would be read twice).
  std::vector<std::vector<Candidate>> candidates(lines.size());
  std::vector<size_t> seen_by(lines.size(), SIZE_MAX);  // last cell that looked at the line
  for (size_t c = 0; c < out.size(); ++c) {
    const BucketRange r = range_of(out[c].box, ax, ay);
    if (r.empty()) continue;
    for (int by = r.y0; by <= r.y1; ++by) {
      for (int bx = r.x0; bx <= r.x1; ++bx) {
        const size_t b = static_cast<size_t>(by * kGrid + bx);
        for (uint32_t e = grid.offsets[b]; e < grid.offsets[b + 1]; ++e) {
          const uint32_t i = grid.entries[e];
          if (seen_by[i] == c) continue;
          seen_by[i] = c;
          const float overlap = areas[i] > 0.0f ? compute_inter(out[c].box, lines[i].box) : 0.0f;
          if (overlap > inter_threshold) candidates[i].push_back({c, overlap});
        }
      }
    }
  }
  std::vector<size_t> chosen = choose_cells(candidates, out, lines, cell_rows);
  // A line no cell holds the main share of goes to the cell holding most of it; it is chosen
  // before the text-row check, which may still move it to its own row's cell.
  for (size_t i = 0; i < lines.size() && !out.empty(); ++i) {
    if (chosen[i] != SIZE_MAX || !candidates[i].empty() || !(areas[i] > 0.0f)) continue;
    float best = 0.0f;
    size_t best_cell = SIZE_MAX;
    for (size_t c = 0; c < out.size(); ++c) {
      const float overlap = compute_inter(out[c].box, lines[i].box);
      if (overlap > best) {
        best = overlap;
        best_cell = c;
      }
    }
    if (best_cell != SIZE_MAX && best > fallback_threshold) chosen[i] = best_cell;
  }
  follow_text_rows(chosen, out, lines, cell_rows, fallback_threshold);
  for (size_t i = 0; i < lines.size(); ++i)
    if (chosen[i] != SIZE_MAX) out[chosen[i]].lines.push_back(i);

  sort_cell_lines(out, lines);
  return out;
}

}  // namespace norva_ocr::table
