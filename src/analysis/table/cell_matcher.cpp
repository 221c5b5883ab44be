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

// The lines as the matcher sees them: a line that no cell can hold (an edge NaN or infinite,
// or no area) becomes an empty box at the origin, which no band look-up visits.
std::vector<std::array<float, 4>> matchable_boxes(const std::vector<OcrLine>& lines) {
  std::vector<std::array<float, 4>> boxes;
  boxes.reserve(lines.size());
  for (const OcrLine& l : lines) {
    const bool finite = std::all_of(l.box.begin(), l.box.end(), [](float v) { return std::isfinite(v); });
    boxes.push_back(finite && area_of(l.box) > 0.0f ? l.box : std::array<float, 4>{});
  }
  return boxes;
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

// Two lines side by side on one text row in one cell, while another cell that also holds the
// whole of one of them stays empty: the model drew a cell too wide over its neighbour (a header
// cell over the next column's title). The line on that cell's side moves into it.
void part_side_by_side(std::vector<size_t>& chosen, const std::vector<std::vector<Candidate>>& candidates,
                       const std::vector<MatchedCell>& cells, const std::vector<std::array<float, 4>>& line_boxes) {
  std::vector<size_t> held(cells.size(), 0);
  for (const size_t c : chosen)
    if (c != SIZE_MAX) ++held[c];
  const auto centre_x = [](const std::array<float, 4>& b) { return b[0] + b[2]; };
  for (size_t i = 0; i < chosen.size(); ++i) {
    const size_t c = chosen[i];
    if (c == SIZE_MAX || held[c] < 2 || candidates[i].size() < 2) continue;
    // Its neighbour in the cell: another line of the same text row, clear of it.
    size_t mate = SIZE_MAX;
    for (size_t j = 0; j < chosen.size() && mate == SIZE_MAX; ++j)
      if (j != i && chosen[j] == c && same_text_row(line_boxes[i], line_boxes[j]) &&
          (line_boxes[j][2] <= line_boxes[i][0] || line_boxes[i][2] <= line_boxes[j][0]))
        mate = j;
    if (mate == SIZE_MAX) continue;
    const float side = centre_x(line_boxes[i]) - centre_x(line_boxes[mate]);
    size_t target = SIZE_MAX;
    float best = 0.0f;
    for (const Candidate& k : candidates[i]) {
      if (k.cell == c || held[k.cell] != 0 || (centre_x(cells[k.cell].box) - centre_x(cells[c].box)) * side <= 0.0f)
        continue;
      if (k.share > best) {
        best = k.share;
        target = k.cell;
      }
    }
    if (target == SIZE_MAX) continue;
    --held[c];
    ++held[target];
    chosen[i] = target;
  }
}

}  // namespace

namespace detail {

BandIndex::BandIndex(const std::vector<std::array<float, 4>>& boxes) : boxes_(&boxes) {
  std::vector<float> heights;
  for (const auto& b : boxes)
    if (std::isfinite(b[1]) && std::isfinite(b[3]) && b[3] > b[1]) heights.push_back(b[3] - b[1]);
  if (!heights.empty()) {
    std::nth_element(heights.begin(), heights.begin() + static_cast<std::ptrdiff_t>(heights.size() / 2),
                     heights.end());
    reach_ = 4.0f * heights[heights.size() / 2];
  }
  for (uint32_t i = 0; i < boxes.size(); ++i) {
    const auto& b = boxes[i];
    if (std::isfinite(b[1]) && std::isfinite(b[3]) && b[3] > b[1] && b[3] - b[1] <= reach_)
      by_top_.emplace_back(b[1], i);
    else if (!(b[3] <= b[1]))  // a box without height overlaps no band; NaN and infinities do
      tall_.push_back(i);
  }
  std::sort(by_top_.begin(), by_top_.end());
}

}  // namespace detail

namespace {

using detail::BandIndex;

// One cell per line (SIZE_MAX: none). A line with one candidate takes it. A line with several
// goes to the structure row that already holds a line of its own text row (the model's rows
// drift down a table, and near its end a cell of the next row may hold more of a line than
// the cell of the row the line is on); failing that, to the largest share.
std::vector<size_t> choose_cells(const std::vector<std::vector<Candidate>>& candidates,
                                 const std::vector<MatchedCell>& cells, const std::vector<OcrLine>& lines,
                                 const BandIndex& line_index, const std::vector<int32_t>& cell_rows) {
  std::vector<size_t> chosen(lines.size(), SIZE_MAX);
  for (size_t i = 0; i < lines.size(); ++i)
    if (candidates[i].size() == 1) chosen[i] = candidates[i][0].cell;
  auto row_of = [&](size_t cell) { return cell < cell_rows.size() ? cell_rows[cell] : -1; };
  std::vector<int32_t> mate_rows;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (candidates[i].size() < 2) continue;
    // The structure rows holding a text-row mate that has a cell of its own.
    mate_rows.clear();
    const std::array<float, 4>& box = lines[i].box;
    line_index.visit(box[1], box[3], [&](size_t j) {
      if (j != i && candidates[j].size() == 1 && same_text_row(box, lines[j].box))
        mate_rows.push_back(row_of(chosen[j]));
    });
    size_t pick = SIZE_MAX;
    bool several_rows = false;
    for (const Candidate& c : candidates[i]) {
      const int32_t row = row_of(c.cell);
      if (row < 0 || std::find(mate_rows.begin(), mate_rows.end(), row) == mate_rows.end()) continue;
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
                      const std::vector<OcrLine>& lines, const BandIndex& line_index,
                      const std::vector<int32_t>& cell_rows, float min_share) {
  if (cell_rows.empty()) return;
  auto row_of = [&](size_t cell) { return cell < cell_rows.size() ? cell_rows[cell] : -1; };
  std::vector<std::vector<size_t>> members(cells.size());
  for (size_t i = 0; i < lines.size(); ++i)
    if (chosen[i] != SIZE_MAX) members[chosen[i]].push_back(i);
  // The cells of each structure row, in cell order.
  std::vector<std::pair<int32_t, size_t>> by_row;
  for (size_t k = 0; k < cells.size(); ++k) by_row.emplace_back(row_of(k), k);
  std::sort(by_row.begin(), by_row.end());
  // Per cell, its highest and lowest line (by centre): a line that is no text-row mate of
  // either shows at once that the cell reads two text rows, without a scan of all its lines.
  auto centre = [&](size_t i) { return lines[i].box[1] + lines[i].box[3]; };
  std::vector<std::pair<size_t, size_t>> extremes(cells.size(), {SIZE_MAX, SIZE_MAX});
  auto find_extremes = [&](size_t c) {
    extremes[c] = {SIZE_MAX, SIZE_MAX};
    for (size_t j : members[c]) {
      if (extremes[c].first == SIZE_MAX || centre(j) < centre(extremes[c].first)) extremes[c].first = j;
      if (extremes[c].second == SIZE_MAX || centre(j) > centre(extremes[c].second)) extremes[c].second = j;
    }
  };
  for (size_t c = 0; c < cells.size(); ++c) find_extremes(c);
  auto reads_two_rows = [&](size_t c, size_t i) {
    for (const size_t j : {extremes[c].first, extremes[c].second})
      if (j != i && j != SIZE_MAX && !same_text_row(lines[i].box, lines[j].box)) return true;
    for (size_t j : members[c])
      if (j != i && !same_text_row(lines[i].box, lines[j].box)) return true;
    return false;
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    const size_t c = chosen[i];
    if (c == SIZE_MAX || members[c].size() < 2 || row_of(c) < 0 || !reads_two_rows(c, i)) continue;
    int32_t mate_row = -1;
    bool unclear = false;
    line_index.visit(lines[i].box[1], lines[i].box[3], [&](size_t j) {
      if (j == i || chosen[j] == SIZE_MAX || !same_text_row(lines[i].box, lines[j].box)) return;
      const int32_t row = row_of(chosen[j]);
      if (row == row_of(c) || row < 0 || (mate_row >= 0 && row != mate_row)) unclear = true;
      mate_row = row;
    });
    if (unclear || mate_row < 0) continue;
    size_t target = SIZE_MAX;
    float best = min_share;
    const auto range = std::equal_range(by_row.begin(), by_row.end(), std::pair<int32_t, size_t>(mate_row, 0),
                                        [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto it = range.first; it != range.second; ++it) {
      const size_t k = it->second;
      if (!members[k].empty()) continue;
      const float share = compute_inter(cells[k].box, lines[i].box);
      if (share > best) best = share, target = k;
    }
    if (target == SIZE_MAX) continue;
    std::vector<size_t>& from = members[c];
    from.erase(std::find(from.begin(), from.end(), i));
    members[target].push_back(i);
    chosen[i] = target;
    find_extremes(c);
    find_extremes(target);
  }
}

// A cell's lines in the page's order: text rows from the top, each left to right. Lines go
// into one text row when they overlap by more than half the lower one, so the two lines of a
// wrapped cell (the second starting left of the first in a centred header) stay in reading
// order whatever pixel band their tops fall into.
void sort_cell_lines(std::vector<MatchedCell>& cells, const std::vector<OcrLine>& lines) {
  // Assigned lines have a finite box with an area.
  auto centre = [&](size_t i) { return lines[i].box[1] + lines[i].box[3]; };
  for (MatchedCell& cell : cells) {
    std::vector<size_t>& v = cell.lines;
    if (v.size() < 2) continue;
    std::sort(v.begin(), v.end(), [&](size_t a, size_t b) { return centre(a) < centre(b) || (centre(a) == centre(b) && a < b); });
    for (size_t first = 0; first < v.size();) {
      size_t end = first + 1;
      while (end < v.size() && same_text_row(lines[v[first]].box, lines[v[end]].box)) ++end;
      std::sort(v.begin() + static_cast<std::ptrdiff_t>(first), v.begin() + static_cast<std::ptrdiff_t>(end),
                [&](size_t a, size_t b) { return lines[a].box[0] < lines[b].box[0] || (lines[a].box[0] == lines[b].box[0] && a < b); });
      first = end;
    }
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

  // Text rows of the lines: each line's row number, lines sorted by centre and joined to the
  // row whose first line they overlap by more than half.
  std::vector<size_t> by_centre = used;
  std::sort(by_centre.begin(), by_centre.end(), [&](size_t a, size_t b) {
    return lines[a].box[1] + lines[a].box[3] < lines[b].box[1] + lines[b].box[3];
  });
  std::vector<uint32_t> text_row(lines.size(), 0);
  uint32_t rows = 0;
  for (size_t k = 0, first = 0; k < by_centre.size(); ++k) {
    if (k > 0 && !same_text_row(lines[by_centre[first]].box, lines[by_centre[k]].box)) ++rows, first = k;
    text_row[by_centre[k]] = rows;
  }

  // For the cells moved by dy: the sum over lines of the largest share of the line one cell
  // holds, and the merges, the text rows beyond the first that the cells holding most of
  // their lines gather (a cell reading two rows as one).
  const BandIndex cell_index(boxes);
  std::vector<size_t> best_cell(lines.size());
  std::vector<std::pair<size_t, uint32_t>> gathered;
  auto held = [&](int32_t dy, size_t& merges) {
    const auto d = static_cast<float>(dy);
    double total = 0.0;
    gathered.clear();
    for (size_t i : used) {
      const std::array<float, 4>& line = lines[i].box;
      float best = 0.0f;
      size_t pick = SIZE_MAX;
      // A cell moved by d overlaps the line where the cell as found overlaps the line moved by -d.
      cell_index.visit(line[1] - d, line[3] - d, [&](size_t c) {
        const std::array<float, 4>& b = boxes[c];
        if (b[0] >= line[2] || b[2] <= line[0] || b[1] + d >= line[3] || b[3] + d <= line[1]) return;
        const float share = compute_inter({b[0], b[1] + d, b[2], b[3] + d}, line);
        if (share > best || (share == best && c < pick)) best = share, pick = c;
      });
      total += best;
      if (pick != SIZE_MAX) gathered.emplace_back(pick, text_row[i]);
    }
    std::sort(gathered.begin(), gathered.end());
    gathered.erase(std::unique(gathered.begin(), gathered.end()), gathered.end());
    merges = 0;
    for (size_t k = 1; k < gathered.size(); ++k) merges += gathered[k].first == gathered[k - 1].first ? 1 : 0;
    return total;
  };
  size_t merges_as_found = 0;
  const double as_found = held(0, merges_as_found);
  double best = as_found;
  int32_t best_dy = 0;
  // Nearest shifts first, so of equal ones the smallest wins; tall cells are scanned in at
  // most 32 steps each way, a pixel being no finer than they need. A shift under which the
  // cells gather more text rows into one than as found is passed over: it would merge two
  // rows of the page and move every row below it up by one.
  const int32_t stride = std::max(1, reach / 32);
  for (int32_t step = stride; step <= reach; step += stride) {
    for (const int32_t dy : {-step, step}) {
      size_t merges = 0;
      const double h = held(dy, merges);
      if (h > best && merges <= merges_as_found) best = h, best_dy = dy;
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

  // Lines that can be held at all (finite, with an area) indexed by their rows, the cells
  // likewise: each look-up visits the boxes near one band only.
  const std::vector<std::array<float, 4>> line_boxes = matchable_boxes(lines);
  const BandIndex line_index(line_boxes);
  std::vector<std::array<float, 4>> cell_boxes;
  cell_boxes.reserve(out.size());
  for (const MatchedCell& c : out) cell_boxes.push_back(c.box);
  const BandIndex cell_index(cell_boxes);

  // Every cell holding more than the threshold's share of a line is a candidate for it; the
  // line goes to one of them only (drifting rows make the structure's cell boxes overlap, and
  // a line in two cells would be read twice).
  std::vector<std::vector<Candidate>> candidates(lines.size());
  for (size_t c = 0; c < out.size(); ++c) {
    const std::array<float, 4>& cell = out[c].box;
    line_index.visit(cell[1], cell[3], [&](size_t i) {
      if (line_boxes[i][0] >= cell[2] || line_boxes[i][2] <= cell[0]) return;
      const float overlap = compute_inter(cell, line_boxes[i]);
      if (overlap > inter_threshold) candidates[i].push_back({c, overlap});
    });
  }
  std::vector<size_t> chosen = choose_cells(candidates, out, lines, line_index, cell_rows);
  // A line no cell holds the main share of goes to the cell holding most of it (the first in
  // cell order among equal shares); it is chosen before the text-row check, which may still
  // move it to its own row's cell.
  for (size_t i = 0; i < lines.size() && !out.empty(); ++i) {
    if (chosen[i] != SIZE_MAX || !candidates[i].empty() || !(area_of(line_boxes[i]) > 0.0f)) continue;
    float best = 0.0f;
    size_t best_cell = SIZE_MAX;
    cell_index.visit(line_boxes[i][1], line_boxes[i][3], [&](size_t c) {
      const float overlap = compute_inter(out[c].box, line_boxes[i]);
      if (overlap > best || (overlap == best && overlap > 0.0f && c < best_cell)) {
        best = overlap;
        best_cell = c;
      }
    });
    if (best_cell != SIZE_MAX && best > fallback_threshold) chosen[i] = best_cell;
  }
  follow_text_rows(chosen, out, lines, line_index, cell_rows, fallback_threshold);
  part_side_by_side(chosen, candidates, out, line_boxes);
  for (size_t i = 0; i < lines.size(); ++i)
    if (chosen[i] != SIZE_MAX) out[chosen[i]].lines.push_back(i);

  sort_cell_lines(out, lines);
  return out;
}

}  // namespace norva_ocr::table
