#include "analysis/table/table_postprocess.hpp"

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <utility>
#include <string>
#include <string_view>

#include "analysis/table/cell_matcher.hpp"
#include "analysis/table/table_html.hpp"

namespace norva_ocr::table {

namespace {

// A cell smaller than this (pixels, either side) is not worth a recognizer call.
constexpr int64_t kMinRereadSide = 4;
constexpr float kMinRereadScore = 0.5f;

struct Bounds {
  int64_t x0, y0, x1, y1;
};

Bounds region_bounds(const Box& region) {
  const auto [x0, y0, x1, y1] = box_bounds(region);
  return {std::max<int64_t>(x0, 0), std::max<int64_t>(y0, 0), x1, y1};
}

// Items whose centre lies in the region (edges included) become lines; texts go alongside.
void collect_lines(const std::vector<OCRResultItem>& items, const Bounds& b,
                   std::vector<OcrLine>& lines, std::vector<std::string>& texts) {
  for (const OCRResultItem& item : items) {
    int64_t sx = 0, sy = 0;
    for (const Point& p : item.box) {
      sx += p[0];
      sy += p[1];
    }
    const int64_t cx = sx / 4, cy = sy / 4;
    if (cx < b.x0 || cx > b.x1 || cy < b.y0 || cy > b.y1) continue;
    OcrLine line;
    float left = static_cast<float>(item.box[0][0]), top = static_cast<float>(item.box[0][1]);
    float right = left, bottom = top;
    for (const Point& p : item.box) {
      left = std::min(left, static_cast<float>(p[0]));
      top = std::min(top, static_cast<float>(p[1]));
      right = std::max(right, static_cast<float>(p[0]));
      bottom = std::max(bottom, static_cast<float>(p[1]));
    }
    line.box = {left, top, right, bottom};
    lines.push_back(std::move(line));
    texts.push_back(item.text);
  }
}

Box quad_box(const std::array<int, 8>& q) {
  return Box{Point{q[0], q[1]}, Point{q[2], q[3]}, Point{q[4], q[5]}, Point{q[6], q[7]}};
}

bool is_cell_token(const std::string& token) { return token == "<td" || token == "<td>" || token == "<td></td>"; }

// Placed lines whose ink shows in the cell: some of the height overlaps, and of the width more
// than half of the narrower of the two or more than half the line's height (about a character:
// a cell the model put over the end of a long line would read a garbled copy of it). A
// neighbour column's line grazing the edge does not count.
bool shows_in(const std::array<float, 4>& line, const std::array<float, 4>& cell) {
  const float w = std::min(line[2], cell[2]) - std::max(line[0], cell[0]);
  const float h = std::min(line[3], cell[3]) - std::max(line[1], cell[1]);
  const float narrower = std::min(line[2] - line[0], cell[2] - cell[0]);
  return h > 0.0f && w > 0.5f * std::min(narrower, line[3] - line[1]);
}

// Median height of the region's lines; 0 without lines.
float median_line_height(const std::vector<OcrLine>& lines) {
  if (lines.empty()) return 0.0f;
  std::vector<float> heights;
  heights.reserve(lines.size());
  for (const OcrLine& l : lines) heights.push_back(l.box[3] - l.box[1]);
  std::nth_element(heights.begin(), heights.begin() + static_cast<std::ptrdiff_t>(heights.size() / 2), heights.end());
  return heights[heights.size() / 2];
}

// Float cell coordinates back to int: a quad at the int32 limits rounds past them as float.
int to_int(float v) { return static_cast<int>(std::clamp<double>(v, INT32_MIN, INT32_MAX)); }

// A cell coordinate moved by d, saturating at the int32 limits instead of wrapping.
int moved(int v, int64_t d) { return static_cast<int>(std::clamp<int64_t>(int64_t{v} + d, INT32_MIN, INT32_MAX)); }

}  // namespace

namespace detail {

std::optional<std::array<int, 4>> reread_span(const std::array<int, 8>& quad, const std::vector<OcrLine>& lines,
                                              const std::vector<char>& placed, float min_height) {
  if (std::llabs(int64_t{quad[2]} - quad[0]) < kMinRereadSide || std::llabs(int64_t{quad[5]} - quad[1]) < kMinRereadSide)
    return std::nullopt;
  const std::array<float, 4> cell = quad_to_bbox(quad);
  std::vector<std::pair<float, float>> taken;
  for (size_t i = 0; i < lines.size() && i < placed.size(); ++i)
    if (placed[i] && shows_in(lines[i].box, cell)) taken.emplace_back(lines[i].box[1], lines[i].box[3]);
  if (taken.empty()) return std::array<int, 4>{to_int(cell[0]), to_int(cell[1]), to_int(cell[2]), to_int(cell[3])};
  // The tallest band of the cell that no placed line covers.
  std::sort(taken.begin(), taken.end());
  float best_top = 0.0f, best_bottom = 0.0f, top = cell[1];
  auto consider = [&](float bottom) {
    if (bottom - top > best_bottom - best_top) best_top = top, best_bottom = bottom;
  };
  for (const auto& [t, b] : taken) {
    if (t > top) consider(std::min(t, cell[3]));
    top = std::max(top, b);
  }
  if (top < cell[3]) consider(cell[3]);
  const float height = best_bottom - best_top;
  if (height < static_cast<float>(kMinRereadSide) || height < min_height) return std::nullopt;
  return std::array<int, 4>{to_int(cell[0]), to_int(std::ceil(best_top)), to_int(cell[2]), to_int(best_bottom)};
}

namespace {

float median_of(std::vector<float> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// The column whose band holds more than half the line's width, or -1.
int32_t column_of(const std::array<float, 4>& line, const std::vector<std::pair<float, float>>& bands) {
  const float width = line[2] - line[0];
  if (!(width > 0.0f)) return -1;
  for (size_t k = 0; k < bands.size(); ++k) {
    const float inside = std::min(line[2], bands[k].second) - std::max(line[0], bands[k].first);
    if (inside > 0.5f * width) return static_cast<int32_t>(k);
  }
  return -1;
}

// Splits the first row that qualifies; false when none does.
bool split_one_spanning_row(std::vector<std::string>& tokens, std::vector<std::array<int, 8>>& quads,
                            std::vector<MatchedCell>& cells, const std::vector<OcrLine>& lines) {
  const std::vector<backend::TableCell> grid = build_table_cells(tokens, quads, {}, {});
  if (grid.size() != quads.size() || grid.size() != cells.size()) return false;
  // Column bands: the median left and right edge of each column's single cells.
  std::vector<std::vector<float>> lefts, rights;
  std::vector<size_t> in_row;  // cells per row
  for (size_t c = 0; c < grid.size(); ++c) {
    const backend::TableCell& g = grid[c];
    if (g.row < 0 || g.col < 0) return false;
    if (static_cast<size_t>(g.row) >= in_row.size()) in_row.resize(static_cast<size_t>(g.row) + 1, 0);
    ++in_row[static_cast<size_t>(g.row)];
    if (g.col_span != 1 || g.row_span != 1) continue;
    if (static_cast<size_t>(g.col) >= lefts.size()) lefts.resize(static_cast<size_t>(g.col) + 1), rights.resize(lefts.size());
    const std::array<float, 4> b = quad_to_bbox(quads[c]);
    lefts[static_cast<size_t>(g.col)].push_back(b[0]);
    rights[static_cast<size_t>(g.col)].push_back(b[2]);
  }
  if (lefts.size() < 2) return false;
  std::vector<std::pair<float, float>> bands;
  for (size_t k = 0; k < lefts.size(); ++k) {
    if (lefts[k].empty()) return false;
    bands.emplace_back(median_of(lefts[k]), median_of(rights[k]));
    if (!(bands.back().first < bands.back().second) || (k > 0 && !(bands[k - 1].first < bands.back().first)))
      return false;
  }

  std::vector<size_t> owner(lines.size(), SIZE_MAX);
  for (size_t c = 0; c < cells.size(); ++c)
    for (size_t i : cells[c].lines)
      if (i < owner.size()) owner[i] = c;

  for (size_t c = 0; c < grid.size(); ++c) {
    const backend::TableCell& g = grid[c];
    if (g.col_span < 2 || g.row_span != 1 || in_row[static_cast<size_t>(g.row)] != 1) continue;
    bool covered = false;  // a cell of an earlier row reaching into this one
    for (const backend::TableCell& o : grid) covered = covered || (o.row < g.row && o.row + o.row_span > g.row);
    if (covered) continue;
    // The text row: that of the lines the cell holds, or the one across the cell when it holds
    // none (its headings may all lie outside it).
    const std::vector<size_t>& held = cells[c].lines;
    bool ok = true;
    for (size_t i : held) ok = ok && i < lines.size() && detail::same_text_row(lines[held[0]].box, lines[i].box);
    if (!ok) continue;
    const std::array<float, 4> anchor = held.empty() ? quad_to_bbox(quads[c]) : lines[held[0]].box;
    std::vector<size_t> mates;
    std::vector<std::vector<size_t>> per_column(bands.size());
    size_t columns = 0;
    bool in_columns = true;
    for (size_t i = 0; i < lines.size() && ok; ++i) {
      if (!detail::same_text_row(anchor, lines[i].box)) continue;
      ok = owner[i] == c || owner[i] == SIZE_MAX;
      mates.push_back(i);
      const int32_t k = column_of(lines[i].box, bands);
      if (k < 0) {
        in_columns = false;
        continue;
      }
      columns += per_column[static_cast<size_t>(k)].empty() ? 1 : 0;
      per_column[static_cast<size_t>(k)].push_back(i);
    }
    if (!ok) continue;
    if (!in_columns || columns < 2) {
      // A title over the table: the cell keeps it whole, with the parts of it no cell took.
      for (size_t i : mates)
        if (owner[i] == SIZE_MAX) owner[i] = c, cells[c].lines.push_back(i);
      std::sort(cells[c].lines.begin(), cells[c].lines.end(),
                [&](size_t a, size_t b) { return lines[a].box[0] < lines[b].box[0]; });
      continue;
    }

    // The cell's tokens: from its opening "<td" to its "</td>".
    size_t seen = 0, open = tokens.size();
    for (size_t t = 0; t < tokens.size() && open == tokens.size(); ++t) {
      if (!is_cell_token(tokens[t])) continue;
      if (seen++ == c) open = t;
    }
    if (open == tokens.size() || tokens[open] != "<td") continue;
    const auto close = std::find(tokens.begin() + static_cast<std::ptrdiff_t>(open), tokens.end(), std::string("</td>"));
    // A "<td" the model left open would take the next cell's tokens with it.
    const auto is_cell = [](const std::string& t) { return is_cell_token(t); };
    if (close == tokens.end() || std::any_of(tokens.begin() + static_cast<std::ptrdiff_t>(open) + 1, close, is_cell))
      continue;
    tokens.erase(tokens.begin() + static_cast<std::ptrdiff_t>(open), close + 1);
    tokens.insert(tokens.begin() + static_cast<std::ptrdiff_t>(open), bands.size(), std::string("<td></td>"));

    const std::array<float, 4> row = quad_to_bbox(quads[c]);
    std::vector<std::array<int, 8>> new_quads;
    std::vector<MatchedCell> new_cells;
    for (size_t k = 0; k < bands.size(); ++k) {
      const int x0 = to_int(bands[k].first), x1 = to_int(bands[k].second);
      const int y0 = to_int(row[1]), y1 = to_int(row[3]);
      new_quads.push_back({x0, y0, x1, y0, x1, y1, x0, y1});
      MatchedCell cell;
      cell.box = quad_to_bbox(new_quads.back());
      cell.lines = per_column[k];
      std::sort(cell.lines.begin(), cell.lines.end(),
                [&](size_t a, size_t b) { return lines[a].box[0] < lines[b].box[0]; });
      new_cells.push_back(std::move(cell));
    }
    const auto at = static_cast<std::ptrdiff_t>(c);
    quads.erase(quads.begin() + at);
    quads.insert(quads.begin() + at, new_quads.begin(), new_quads.end());
    cells.erase(cells.begin() + at);
    cells.insert(cells.begin() + at, new_cells.begin(), new_cells.end());
    return true;
  }
  return false;
}

// Index of the first token of the r-th "<tr>" and of its "</tr>", and the index of the row's
// first cell; false when the tokens hold no such row.
bool row_tokens(const std::vector<std::string>& tokens, int32_t r, size_t& open, size_t& close, size_t& first_cell) {
  int32_t row = -1;
  size_t seen = 0;
  for (size_t t = 0; t < tokens.size(); ++t) {
    if (tokens[t] == "<tr>" && ++row == r) {
      open = t;
      first_cell = seen;
      const auto it = std::find(tokens.begin() + static_cast<std::ptrdiff_t>(t), tokens.end(), std::string("</tr>"));
      if (it == tokens.end()) return false;
      close = static_cast<size_t>(it - tokens.begin());
      return true;
    }
    if (is_cell_token(tokens[t])) ++seen;
  }
  return false;
}

// The line of a cell lowest on the page (largest bottom) or the highest (smallest top).
size_t last_line(const MatchedCell& cell, const std::vector<OcrLine>& lines) {
  size_t best = SIZE_MAX;
  for (size_t i : cell.lines)
    if (i < lines.size() && (best == SIZE_MAX || lines[i].box[3] > lines[best].box[3])) best = i;
  return best;
}
size_t first_line(const MatchedCell& cell, const std::vector<OcrLine>& lines) {
  size_t best = SIZE_MAX;
  for (size_t i : cell.lines)
    if (i < lines.size() && (best == SIZE_MAX || lines[i].box[1] < lines[best].box[1])) best = i;
  return best;
}

// Median gap between consecutive text rows of the placed lines; 0 when there are fewer than two.
float median_row_gap(const std::vector<MatchedCell>& cells, const std::vector<OcrLine>& lines) {
  std::vector<size_t> placed;
  for (const MatchedCell& c : cells)
    for (size_t i : c.lines)
      if (i < lines.size()) placed.push_back(i);
  std::sort(placed.begin(), placed.end(), [&](size_t a, size_t b) { return lines[a].box[1] < lines[b].box[1]; });
  std::vector<float> gaps;
  float bottom = 0.0f;
  size_t row_first = SIZE_MAX;
  for (size_t i : placed) {
    if (row_first != SIZE_MAX && detail::same_text_row(lines[row_first].box, lines[i].box)) {
      bottom = std::max(bottom, lines[i].box[3]);
      continue;
    }
    if (row_first != SIZE_MAX) gaps.push_back(lines[i].box[1] - bottom);
    row_first = i;
    bottom = lines[i].box[3];
  }
  return gaps.empty() ? 0.0f : median_of(gaps);
}

// The median left edge of each column's single cells (NaN for a column without one).
std::vector<float> column_lefts(const std::vector<backend::TableCell>& grid, const std::vector<MatchedCell>& cells) {
  std::vector<std::vector<float>> lefts;
  for (size_t c = 0; c < grid.size() && c < cells.size(); ++c) {
    const backend::TableCell& g = grid[c];
    if (g.col < 0 || g.col > 1 << 10 || g.col_span != 1 || g.row_span != 1) continue;
    if (static_cast<size_t>(g.col) >= lefts.size()) lefts.resize(static_cast<size_t>(g.col) + 1);
    lefts[static_cast<size_t>(g.col)].push_back(cells[c].box[0]);
  }
  std::vector<float> out;
  for (const auto& l : lefts) out.push_back(l.empty() ? NAN : median_of(l));
  return out;
}

// Joins the first continuation row found; false when there is none.
// Whether `lower` (with its text) wraps on from `upper` in a column whose widest text ends at
// `right`: its first word, at its share of the line's width by letters, would not have fit
// after `upper` (a space of a third of a line height between). A short value under a short
// value fits, so it stands in a row of its own.
bool wraps_on(const std::array<float, 4>& upper, const std::array<float, 4>& lower, std::string_view text,
              float right, float height) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  if (text.empty()) return false;
  const size_t word = std::min(text.find(' '), text.size());
  const float first_word = (lower[2] - lower[0]) * static_cast<float>(word) / static_cast<float>(text.size());
  return upper[2] + height / 3.0f + first_word > right;
}

bool join_one_continuation_row(std::vector<std::string>& tokens, std::vector<std::array<int, 8>>& quads,
                               std::vector<MatchedCell>& cells, const std::vector<OcrLine>& lines,
                               const std::vector<std::string>& texts, float height, float row_gap) {
  const std::vector<backend::TableCell> grid = build_table_cells(tokens, quads, {}, {});
  if (grid.size() != quads.size() || grid.size() != cells.size()) return false;
  // Per row, its cells by column (single cells only; a row with any other is not joined).
  std::vector<std::vector<size_t>> at;  // at[row][col]: cell index or SIZE_MAX
  std::vector<char> plain;              // per row: all its cells single
  std::vector<float> col_right;         // per column: the right edge of its widest text
  for (size_t c = 0; c < grid.size(); ++c) {
    const backend::TableCell& g = grid[c];
    if (g.row < 0 || g.col < 0 || g.row > 1 << 20 || g.col > 1 << 10) return false;
    const auto r = static_cast<size_t>(g.row), k = static_cast<size_t>(g.col);
    if (r >= at.size()) at.resize(r + 1), plain.resize(r + 1, 1);
    if (g.row_span != 1 || g.col_span != 1) {
      for (size_t rr = r; rr < r + static_cast<size_t>(g.row_span) && rr < at.size(); ++rr) plain[rr] = 0;
      if (r + static_cast<size_t>(g.row_span) > at.size()) at.resize(r + static_cast<size_t>(g.row_span)), plain.resize(at.size(), 0);
      continue;
    }
    if (k >= at[r].size()) at[r].resize(k + 1, SIZE_MAX);
    at[r][k] = c;
    if (k >= col_right.size()) col_right.resize(k + 1, -INFINITY);
    for (size_t i : cells[c].lines)
      if (i < lines.size()) col_right[k] = std::max(col_right[k], lines[i].box[2]);
  }
  auto cell_at = [&](size_t r, size_t k) { return k < at[r].size() ? at[r][k] : SIZE_MAX; };
  // A cell holds text when it holds a line or a re-read text.
  auto filled = [&](size_t c) { return c != SIZE_MAX && !cells[c].lines.empty(); };
  auto has_line = [&](size_t c) { return first_line(cells[c], lines) != SIZE_MAX; };
  const std::vector<float> col_left = column_lefts(grid, cells);
  for (size_t r = 1; r < at.size(); ++r) {
    if (!plain[r] || !plain[r - 1] || at[r].empty() || filled(cell_at(r, 0)) || !filled(cell_at(r - 1, 0))) continue;
    bool continues = true, any = false;
    for (size_t k = 1; k < at[r].size() && continues; ++k) {
      const size_t c = cell_at(r, k);
      if (!filled(c)) continue;
      any = true;
      const size_t above = cell_at(r - 1, k);
      if (!has_line(c) || !filled(above) || !has_line(above)) {
        continues = false;
        break;
      }
      const std::array<float, 4>& upper = lines[last_line(cells[above], lines)].box;
      const size_t lower_line = first_line(cells[c], lines);
      const std::array<float, 4>& lower = lines[lower_line].box;
      const float gap = lower[1] - upper[3];
      const bool full = upper[2] >= col_right[k] - 2.0f * height &&
                        (lower_line >= texts.size() || wraps_on(upper, lower, texts[lower_line], col_right[k], height));
      // A wrapped line starts under the line it continues, not over the empty column before it.
      const bool in_column = lower[0] >= upper[0] - height && k < col_left.size() && lower[0] >= col_left[k] - height;
      continues = full && in_column && gap > -0.5f * height && gap <= std::max(1.25f * row_gap, 0.5f * height);
    }
    if (!continues || !any) continue;
    size_t open = 0, close = 0, first = 0;
    if (!row_tokens(tokens, static_cast<int32_t>(r), open, close, first)) return false;
    size_t count = 0;
    for (size_t t = open; t < close; ++t) count += is_cell_token(tokens[t]) ? 1 : 0;
    if (first + count > cells.size()) return false;
    for (size_t k = 0; k < at[r].size(); ++k) {
      const size_t c = cell_at(r, k), above = cell_at(r - 1, k);
      if (c == SIZE_MAX || above == SIZE_MAX) continue;
      MatchedCell& up = cells[above];
      // Below the cell's own lines: the row taken in lies under the row above.
      up.lines.insert(up.lines.end(), cells[c].lines.begin(), cells[c].lines.end());
      // The cell grows down over the row it took in.
      const int bottom = std::max({quads[above][5], quads[above][7], quads[c][5], quads[c][7]});
      quads[above][5] = quads[above][7] = bottom;
      up.box[3] = std::max(up.box[3], static_cast<float>(bottom));
    }
    tokens.erase(tokens.begin() + static_cast<std::ptrdiff_t>(open), tokens.begin() + static_cast<std::ptrdiff_t>(close) + 1);
    quads.erase(quads.begin() + static_cast<std::ptrdiff_t>(first), quads.begin() + static_cast<std::ptrdiff_t>(first + count));
    cells.erase(cells.begin() + static_cast<std::ptrdiff_t>(first), cells.begin() + static_cast<std::ptrdiff_t>(first + count));
    return true;
  }
  return false;
}

// Splits the first row that qualifies; false when none does.
bool split_one_stacked_row(std::vector<std::string>& tokens, std::vector<std::array<int, 8>>& quads,
                           std::vector<MatchedCell>& cells, const std::vector<OcrLine>& lines,
                           const std::vector<std::string>& texts, float height) {
  const std::vector<backend::TableCell> grid = build_table_cells(tokens, quads, {}, {});
  if (grid.size() != quads.size() || grid.size() != cells.size()) return false;
  std::vector<std::vector<size_t>> in_row;
  std::vector<char> plain;
  std::vector<float> col_right;
  for (size_t c = 0; c < grid.size(); ++c) {
    const backend::TableCell& g = grid[c];
    if (g.row < 0 || g.col < 0 || g.row > 1 << 20 || g.col > 1 << 10) return false;
    const auto r = static_cast<size_t>(g.row + g.row_span - 1 > g.row ? g.row + g.row_span - 1 : g.row);
    if (r >= in_row.size()) in_row.resize(r + 1), plain.resize(r + 1, 1);
    if (g.row_span != 1 || g.col_span != 1) {
      for (size_t rr = static_cast<size_t>(g.row); rr <= r; ++rr) plain[rr] = 0;
      continue;
    }
    in_row[static_cast<size_t>(g.row)].push_back(c);
    const auto k = static_cast<size_t>(g.col);
    if (k >= col_right.size()) col_right.resize(k + 1, -INFINITY);
    for (size_t i : cells[c].lines)
      if (i < lines.size()) col_right[k] = std::max(col_right[k], lines[i].box[2]);
  }
  for (size_t r = 1; r < in_row.size(); ++r) {
    const std::vector<size_t>& row = in_row[r];
    if (!plain[r] || row.size() < 2) continue;
    // Each cell's lines as its top text row and the rest, which must form one more.
    std::vector<std::vector<size_t>> top(row.size()), bottom(row.size());
    bool stacked = true;
    for (size_t n = 0; n < row.size() && stacked; ++n) {
      const MatchedCell& cell = cells[row[n]];
      if (cell.lines.empty()) {
        stacked = false;
        break;
      }
      const size_t first = first_line(cell, lines);
      if (first == SIZE_MAX) {
        stacked = false;
        break;
      }
      for (size_t i : cell.lines) {
        if (i >= lines.size()) {
          stacked = false;
          break;
        }
        (detail::same_text_row(lines[first].box, lines[i].box) ? top[n] : bottom[n]).push_back(i);
      }
      stacked = stacked && !bottom[n].empty();
      for (size_t i : bottom[n]) stacked = stacked && detail::same_text_row(lines[bottom[n][0]].box, lines[i].box);
    }
    if (!stacked) continue;
    // The same two text rows across the row, and no lower line wrapping on from its upper one.
    for (size_t n = 1; n < row.size() && stacked; ++n)
      stacked = detail::same_text_row(lines[top[0][0]].box, lines[top[n][0]].box) &&
                detail::same_text_row(lines[bottom[0][0]].box, lines[bottom[n][0]].box);
    // The wrap is judged in the first column, the keys: values (figures, short words) fill their
    // column without wrapping.
    for (size_t n = 0; n < row.size() && stacked; ++n) {
      if (grid[row[n]].col != 0) continue;
      const size_t lower = *std::min_element(bottom[n].begin(), bottom[n].end(),
                                             [&](size_t a, size_t b) { return lines[a].box[0] < lines[b].box[0]; });
      const size_t upper = *std::max_element(top[n].begin(), top[n].end(),
                                             [&](size_t a, size_t b) { return lines[a].box[2] < lines[b].box[2]; });
      const auto k = static_cast<size_t>(grid[row[n]].col);
      stacked = lower >= texts.size() || !wraps_on(lines[upper].box, lines[lower].box, texts[lower], col_right[k], height);
    }
    if (!stacked) continue;
    size_t open = 0, close = 0, first_cell = 0;
    if (!row_tokens(tokens, static_cast<int32_t>(r), open, close, first_cell)) return false;
    if (first_cell != row.front() || first_cell + row.size() > cells.size()) return false;
    // The cut between the two text rows.
    float upper_bottom = -INFINITY, lower_top = INFINITY;
    for (size_t n = 0; n < row.size(); ++n) {
      for (size_t i : top[n]) upper_bottom = std::max(upper_bottom, lines[i].box[3]);
      for (size_t i : bottom[n]) lower_top = std::min(lower_top, lines[i].box[1]);
    }
    const int cut = to_int(std::round(0.5f * (upper_bottom + lower_top)));
    std::vector<std::array<int, 8>> new_quads;
    std::vector<MatchedCell> new_cells;
    for (size_t n = 0; n < row.size(); ++n) {
      std::array<int, 8>& q = quads[row[n]];
      std::array<int, 8> lower = q;
      lower[1] = lower[3] = cut;
      q[5] = q[7] = cut;
      new_quads.push_back(lower);
      MatchedCell below;
      below.box = quad_to_bbox(lower);
      below.lines = bottom[n];
      new_cells.push_back(std::move(below));
      cells[row[n]].lines = top[n];
      cells[row[n]].box = quad_to_bbox(q);
    }
    std::vector<std::string> new_row{"<tr>"};
    new_row.insert(new_row.end(), row.size(), std::string("<td></td>"));
    new_row.push_back("</tr>");
    tokens.insert(tokens.begin() + static_cast<std::ptrdiff_t>(close) + 1, new_row.begin(), new_row.end());
    const auto at = static_cast<std::ptrdiff_t>(first_cell + row.size());
    quads.insert(quads.begin() + at, new_quads.begin(), new_quads.end());
    cells.insert(cells.begin() + at, new_cells.begin(), new_cells.end());
    return true;
  }
  return false;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Edit distance between two byte strings, blanks left out.
size_t distance_without_blanks(std::string_view a, std::string_view b) {
  std::string x, y;
  for (char ch : a)
    if (ch != ' ') x += ch;
  for (char ch : b)
    if (ch != ' ') y += ch;
  std::vector<size_t> row(y.size() + 1);
  for (size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= x.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= y.size(); ++j) {
      const size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[y.size()];
}

}  // namespace

void join_continuation_rows(std::vector<std::string>& tokens, std::vector<std::array<int, 8>>& quads,
                            std::vector<MatchedCell>& cells, const std::vector<OcrLine>& lines,
                            const std::vector<std::string>& texts) {
  const float height = median_line_height(lines);
  const float gap = median_row_gap(cells, lines);
  if (!(height > 0.0f)) return;
  // Each join leaves one row fewer; the bound only guards the loop.
  for (size_t n = 0; n <= quads.size() && join_one_continuation_row(tokens, quads, cells, lines, texts, height, gap); ++n) {
  }
}

void follow_wrapped_lines(const std::vector<std::string>& tokens, const std::vector<std::array<int, 8>>& quads,
                          std::vector<MatchedCell>& cells, const std::vector<OcrLine>& lines,
                          const std::vector<std::string>& texts) {
  const std::vector<backend::TableCell> grid = build_table_cells(tokens, quads, {}, {});
  if (grid.size() != quads.size() || grid.size() != cells.size() || lines.empty()) return;
  const float height = median_line_height(lines);
  const float row_gap = median_row_gap(cells, lines);
  if (!(height > 0.0f)) return;
  std::vector<size_t> owner(lines.size(), SIZE_MAX);
  std::vector<float> col_right;
  const std::vector<float> col_left = column_lefts(grid, cells);
  for (size_t c = 0; c < cells.size(); ++c) {
    const backend::TableCell& g = grid[c];
    if (g.row < 0 || g.col < 0 || g.col > 1 << 10) return;
    for (size_t i : cells[c].lines) {
      if (i >= lines.size()) continue;
      owner[i] = c;
      if (g.col_span != 1) continue;
      if (static_cast<size_t>(g.col) >= col_right.size()) col_right.resize(static_cast<size_t>(g.col) + 1, -INFINITY);
      col_right[static_cast<size_t>(g.col)] = std::max(col_right[static_cast<size_t>(g.col)], lines[i].box[2]);
    }
  }
  auto single = [&](size_t c) { return c != SIZE_MAX && grid[c].row_span == 1 && grid[c].col_span == 1; };
  // Placed lines by their rows, for the look-ups of text-row mates and of the line above.
  std::vector<std::array<float, 4>> boxes(lines.size());
  for (size_t i = 0; i < lines.size(); ++i)
    if (owner[i] != SIZE_MAX) boxes[i] = lines[i].box;
  const BandIndex index(boxes);
  auto move = [&](size_t i, size_t to) {
    std::vector<size_t>& from = cells[owner[i]].lines;
    from.erase(std::find(from.begin(), from.end(), i));
    cells[to].lines.push_back(i);
    owner[i] = to;
  };
  std::vector<size_t> order;
  for (size_t i = 0; i < lines.size(); ++i)
    if (owner[i] != SIZE_MAX) order.push_back(i);
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return lines[a].box[1] < lines[b].box[1]; });
  for (size_t i : order) {
    const size_t c = owner[i];
    if (!single(c) || grid[c].col < 1) continue;
    const std::array<float, 4>& box = lines[i].box;
    bool alone = true;
    size_t above = SIZE_MAX;
    index.visit(box[1] - std::max(2.0f * height, 2.0f * row_gap), box[3], [&](size_t j) {
      if (j == i || owner[j] == SIZE_MAX) return;
      if (same_text_row(box, lines[j].box)) {
        alone = false;
        return;
      }
      const std::array<float, 4>& u = lines[j].box;
      const bool over = u[3] <= box[1] + 0.5f * height && std::min(u[2], box[2]) > std::max(u[0], box[0]);
      if (over && single(owner[j]) && grid[owner[j]].col == grid[c].col &&
          (above == SIZE_MAX || u[3] > lines[above].box[3]))
        above = j;
    });
    if (!alone || above == SIZE_MAX || owner[above] == c || grid[owner[above]].row >= grid[c].row) continue;
    const std::array<float, 4>& u = lines[above].box;
    const float gap = box[1] - u[3];
    const float right = col_right[static_cast<size_t>(grid[c].col)];
    const bool full = u[2] >= right - 2.0f * height && (i >= texts.size() || wraps_on(u, box, texts[i], right, height));
    const auto k = static_cast<size_t>(grid[c].col);
    const bool in_column = box[0] >= u[0] - height && k < col_left.size() && box[0] >= col_left[k] - height;
    if (!full || !in_column || gap > std::max(1.25f * row_gap, 0.5f * height)) continue;
    move(i, owner[above]);
  }
  // A cell left with two text rows: a line whose mates all sit in one other row goes to that
  // row's empty cell of its column.
  // Each cell's highest and lowest line by centre: in a tall cell one of them settles it
  // without a scan of all its lines. Found again for the two cells of a move (each move fills
  // an empty cell, so there are no more of them than cells).
  std::vector<std::pair<size_t, size_t>> extremes(cells.size(), {SIZE_MAX, SIZE_MAX});
  auto find_extremes = [&](size_t c) {
    size_t top = SIZE_MAX, bottom = SIZE_MAX;
    for (size_t j : cells[c].lines) {
      if (j >= lines.size()) continue;
      const float centre = lines[j].box[1] + lines[j].box[3];
      if (top == SIZE_MAX || centre < lines[top].box[1] + lines[top].box[3]) top = j;
      if (bottom == SIZE_MAX || centre > lines[bottom].box[1] + lines[bottom].box[3]) bottom = j;
    }
    extremes[c] = {top, bottom};
  };
  for (size_t c = 0; c < cells.size(); ++c) find_extremes(c);
  auto reads_two_rows = [&](size_t c, size_t i) {
    for (const size_t j : {extremes[c].first, extremes[c].second})
      if (j != SIZE_MAX && j != i && !same_text_row(lines[i].box, lines[j].box)) return true;
    for (size_t j : cells[c].lines)
      if (j < lines.size() && j != i && !same_text_row(lines[i].box, lines[j].box)) return true;
    return false;
  };
  for (size_t i : order) {
    const size_t c = owner[i];
    if (!single(c) || cells[c].lines.size() < 2 || !reads_two_rows(c, i)) continue;
    int32_t mate_row = -1;
    bool unclear = false;
    index.visit(lines[i].box[1], lines[i].box[3], [&](size_t j) {
      if (j == i || owner[j] == SIZE_MAX || !same_text_row(lines[i].box, lines[j].box)) return;
      const int32_t row = grid[owner[j]].row;
      if (row == grid[c].row || (mate_row >= 0 && row != mate_row)) unclear = true;
      mate_row = row;
    });
    if (unclear || mate_row < 0) continue;
    for (size_t k = 0; k < grid.size(); ++k) {
      if (grid[k].row != mate_row || grid[k].col != grid[c].col || !single(k) || !cells[k].lines.empty()) continue;
      move(i, k);
      find_extremes(c);
      find_extremes(k);
      break;
    }
  }
  for (MatchedCell& cell : cells)
    std::sort(cell.lines.begin(), cell.lines.end(), [&](size_t a, size_t b) {
      if (a >= lines.size() || b >= lines.size()) return a < b;
      if (same_text_row(lines[a].box, lines[b].box)) return lines[a].box[0] < lines[b].box[0];
      return lines[a].box[1] + lines[a].box[3] < lines[b].box[1] + lines[b].box[3];
    });
}

void drop_inner_empty_rows(std::vector<std::string>& tokens, std::vector<std::array<int, 8>>& quads,
                           std::vector<MatchedCell>& cells, const std::vector<OcrLine>& lines) {
  const std::vector<backend::TableCell> grid = build_table_cells(tokens, quads, {}, {});
  if (grid.size() != quads.size() || grid.size() != cells.size()) return;
  int32_t rows = 0;
  for (const std::string& t : tokens) rows += t == "<tr>" ? 1 : 0;
  std::vector<char> text(static_cast<size_t>(rows), 0), spanned(static_cast<size_t>(rows), 0);
  std::vector<std::pair<float, float>> band(static_cast<size_t>(rows), {INFINITY, -INFINITY});
  for (size_t c = 0; c < grid.size(); ++c) {
    const backend::TableCell& g = grid[c];
    if (g.row < 0 || g.row >= rows) return;
    if (!cells[c].lines.empty()) text[static_cast<size_t>(g.row)] = 1;
    if (g.row_span != 1)
      for (int32_t r = g.row; r < std::min(rows, g.row + g.row_span); ++r) spanned[static_cast<size_t>(r)] = 1;
    auto& b = band[static_cast<size_t>(g.row)];
    b = {std::min(b.first, cells[c].box[1]), std::max(b.second, cells[c].box[3])};
  }
  // Whether more than half of a placed line lies in the band: the row stood over text that
  // went to other rows' cells.
  std::vector<std::array<float, 4>> placed;
  for (const MatchedCell& c : cells)
    for (size_t i : c.lines)
      if (i < lines.size()) placed.push_back(lines[i].box);
  const BandIndex index(placed);
  auto over_text = [&](const std::pair<float, float>& b) {
    bool found = false;
    index.visit(b.first, b.second, [&](size_t i) {
      const float inside = std::min(b.second, placed[i][3]) - std::max(b.first, placed[i][1]);
      found = found || inside > 0.5f * (placed[i][3] - placed[i][1]);
    });
    return found;
  };
  const auto first = std::find(text.begin(), text.end(), 1);
  if (first == text.end()) return;
  const auto last = std::find(text.rbegin(), text.rend(), 1);
  const int32_t lo = static_cast<int32_t>(first - text.begin());
  const int32_t hi = rows - 1 - static_cast<int32_t>(last - text.rbegin());
  // From the bottom up, so the rows above keep their numbers.
  for (int32_t r = hi - 1; r > lo; --r) {
    if (text[static_cast<size_t>(r)] || spanned[static_cast<size_t>(r)] || !over_text(band[static_cast<size_t>(r)]))
      continue;
    size_t open = 0, close = 0, first_cell = 0;
    if (!row_tokens(tokens, r, open, close, first_cell)) return;
    size_t count = 0;
    for (size_t t = open; t < close; ++t) count += is_cell_token(tokens[t]) ? 1 : 0;
    if (first_cell + count > cells.size()) return;
    tokens.erase(tokens.begin() + static_cast<std::ptrdiff_t>(open), tokens.begin() + static_cast<std::ptrdiff_t>(close) + 1);
    quads.erase(quads.begin() + static_cast<std::ptrdiff_t>(first_cell),
                quads.begin() + static_cast<std::ptrdiff_t>(first_cell + count));
    cells.erase(cells.begin() + static_cast<std::ptrdiff_t>(first_cell),
                cells.begin() + static_cast<std::ptrdiff_t>(first_cell + count));
  }
}

namespace {

// One round of cuts, at most one per cell; whether any was made.
bool split_lines_once(const std::vector<std::string>& tokens, const std::vector<std::array<int, 8>>& quads,
                      std::vector<MatchedCell>& cells, std::vector<OcrLine>& lines, std::vector<std::string>& texts,
                      const CellRecognizerFn& reader) {
  const std::vector<backend::TableCell> grid = build_table_cells(tokens, quads, {}, {});
  if (grid.size() != quads.size() || grid.size() != cells.size()) return false;
  // Column bands: the median left and right edge of each column's single cells.
  std::vector<std::vector<float>> lefts, rights;
  for (size_t c = 0; c < grid.size(); ++c) {
    const backend::TableCell& g = grid[c];
    if (g.row < 0 || g.col < 0 || g.col > 1 << 10) return false;
    if (g.col_span != 1 || g.row_span != 1) continue;
    const auto k = static_cast<size_t>(g.col);
    if (k >= lefts.size()) lefts.resize(k + 1), rights.resize(k + 1);
    lefts[k].push_back(cells[c].box[0]);
    rights[k].push_back(cells[c].box[2]);
  }
  std::vector<float> boundary;  // boundary[k]: between columns k and k + 1
  for (size_t k = 0; k + 1 < lefts.size(); ++k) {
    if (lefts[k].empty() || lefts[k + 1].empty()) return false;
    boundary.push_back(0.5f * (median_of(rights[k]) + median_of(lefts[k + 1])));
  }
  if (boundary.empty()) return false;
  // Where each column's text starts: the leftmost line its single cells hold. The model may
  // draw a column's cells far wider than its text, and then the cells' edges miss a line that
  // runs on into the next column; the text's own edge does not.
  std::vector<float> text_left(lefts.size(), std::numeric_limits<float>::infinity());
  for (size_t c = 0; c < grid.size(); ++c) {
    const backend::TableCell& g = grid[c];
    if (g.col_span != 1 || g.row_span != 1) continue;
    for (const size_t i : cells[c].lines)
      if (i < lines.size()) text_left[static_cast<size_t>(g.col)] = std::min(text_left[static_cast<size_t>(g.col)], lines[i].box[0]);
  }
  // The cell at (row, col), single cells only.
  auto cell_at = [&](int32_t row, int32_t col) {
    for (size_t c = 0; c < grid.size(); ++c)
      if (grid[c].row == row && grid[c].col == col && grid[c].row_span == 1 && grid[c].col_span == 1) return c;
    return SIZE_MAX;
  };
  struct Cut {
    size_t line, target;
    float x;
    bool right;  // the empty cell lies right of the line's own
  };
  const auto line_in_column = [&](size_t line, int32_t col) {
    for (size_t c = 0; c < grid.size(); ++c)
      if (grid[c].col == col && std::find(cells[c].lines.begin(), cells[c].lines.end(), line) != cells[c].lines.end())
        return true;
    return false;
  };
  std::vector<Cut> cuts;
  std::vector<Box> parts;
  std::vector<char> taken(cells.size(), 0);  // an empty cell takes one part at most
  for (size_t c = 0; c < cells.size(); ++c) {
    const backend::TableCell& g = grid[c];
    if (g.row_span != 1 || g.col_span != 1 || cells[c].lines.size() != 1) continue;
    const size_t i = cells[c].lines[0];
    if (i >= lines.size() || texts[i].find(' ') == std::string::npos) continue;
    const std::array<float, 4>& box = lines[i].box;
    const float h = box[3] - box[1];
    if (!(h > 0.0f)) continue;
    for (const int32_t side : {-1, 1}) {
      const int32_t col = g.col + side;
      if (col < 0 || static_cast<size_t>(col) >= lefts.size()) continue;
      // The cut falls in the gap before the next column's text where that text's edge is known
      // and the line runs over it, and the parts meet there. Elsewhere it falls on the
      // boundary between the cells, each part stopping short of it by a third of the line's
      // height: a gap between columns is that wide, a space between words is not, and a word
      // the cut goes through loses a letter at the edge of one part.
      float x = boundary[static_cast<size_t>(side < 0 ? col : g.col)];
      float margin = h / 3.0f;
      const float edge = side > 0 ? text_left[static_cast<size_t>(col)] - 2.0f : std::numeric_limits<float>::quiet_NaN();
      if (std::isfinite(edge) && !line_in_column(i, col) && box[0] < edge - h && box[2] > edge + h) {
        x = edge;
        margin = 0.0f;
      } else if (!(box[0] < x - h && box[2] > x + h)) {
        continue;
      }
      const size_t n = cell_at(g.row, col);
      if (n == SIZE_MAX || !cells[n].lines.empty() || taken[n]) continue;
      taken[n] = 1;
      cuts.push_back({i, n, x, side > 0});
      const int x0 = to_int(std::floor(box[0])), x1 = to_int(std::ceil(box[2]));
      const int xl = to_int(std::floor(x - margin)), xr = to_int(std::ceil(x + margin));
      const int y0 = to_int(std::floor(box[1])), y1 = to_int(std::ceil(box[3]));
      parts.push_back(Box{Point{x0, y0}, Point{xl, y0}, Point{xl, y1}, Point{x0, y1}});
      parts.push_back(Box{Point{xr, y0}, Point{x1, y0}, Point{x1, y1}, Point{xr, y1}});
      break;
    }
  }
  if (cuts.empty()) return false;
  bool cut_any = false;
  const std::vector<backend::RecResult> answers = reader(parts);
  for (size_t k = 0; k < cuts.size() && 2 * k + 1 < answers.size(); ++k) {
    const backend::RecResult& left = answers[2 * k];
    const backend::RecResult& right = answers[2 * k + 1];
    if (left.first.empty() || right.first.empty() || !(left.second >= kMinRereadScore) ||
        !(right.second >= kMinRereadScore))
      continue;
    const Cut& cut = cuts[k];
    const std::string text = texts[cut.line];
    size_t letters = 0;
    for (char ch : text) letters += ch != ' ' ? 1 : 0;
    size_t best = SIZE_MAX, best_at = 0;
    for (size_t at = text.find(' '); at != std::string::npos; at = text.find(' ', at + 1)) {
      const size_t d = distance_without_blanks(text.substr(0, at), left.first) +
                       distance_without_blanks(text.substr(at + 1), right.first);
      if (d < best) best = d, best_at = at;
    }
    if (best == SIZE_MAX || 8 * best > letters) continue;
    std::string head = text.substr(0, best_at), tail = text.substr(best_at + 1);
    while (!head.empty() && head.back() == ' ') head.pop_back();
    while (!tail.empty() && tail.front() == ' ') tail.erase(tail.begin());
    if (head.empty() || tail.empty()) continue;
    // The letters either side of the cut read whole in both parts.
    const std::string_view l = trim_blanks(left.first), r = trim_blanks(right.first);
    if (l.empty() || r.empty() || l.back() != head.back() || r.front() != tail.front()) continue;
    // The part left of the boundary stays with the line's index.
    OcrLine part = lines[cut.line];
    if (cut.right) {
      part.box[0] = cut.x;
      lines[cut.line].box[2] = cut.x;
      texts[cut.line] = head;
      texts.push_back(tail);
    } else {
      part.box[2] = cut.x;
      lines[cut.line].box[0] = cut.x;
      texts[cut.line] = tail;
      texts.push_back(head);
    }
    lines.push_back(part);
    cells[cut.target].lines.push_back(lines.size() - 1);
    cut_any = true;
  }
  return cut_any;
}

}  // namespace

void split_lines_across_columns(const std::vector<std::string>& tokens, const std::vector<std::array<int, 8>>& quads,
                                std::vector<MatchedCell>& cells, std::vector<OcrLine>& lines,
                                std::vector<std::string>& texts, const CellRecognizerFn& reader) {
  if (!reader || lines.size() != texts.size()) return;
  // A line across three columns is cut twice; each round cuts what the last one left.
  for (size_t round = 0; round < 8 && split_lines_once(tokens, quads, cells, lines, texts, reader); ++round) {
  }
}

void split_stacked_rows(std::vector<std::string>& tokens, std::vector<std::array<int, 8>>& quads,
                        std::vector<MatchedCell>& cells, const std::vector<OcrLine>& lines,
                        const std::vector<std::string>& texts) {
  const float height = median_line_height(lines);
  if (!(height > 0.0f)) return;
  // Each split leaves one row fewer that qualifies; the bound only guards the loop.
  for (size_t n = 0; n <= quads.size() && split_one_stacked_row(tokens, quads, cells, lines, texts, height); ++n) {
  }
}

void split_spanning_rows(std::vector<std::string>& tokens, std::vector<std::array<int, 8>>& quads,
                         std::vector<MatchedCell>& cells, const std::vector<OcrLine>& lines) {
  // Each split leaves one row fewer that qualifies; the bound only guards the loop.
  for (size_t n = 0; n <= quads.size() && split_one_spanning_row(tokens, quads, cells, lines); ++n) {
  }
}

void drop_trailing_empty_rows(std::vector<std::string>& tokens, std::vector<std::array<int, 8>>& quads,
                              std::vector<MatchedCell>& cells) {
  bool any_text = false;
  for (const MatchedCell& c : cells) any_text = any_text || !c.lines.empty();
  if (!any_text) return;  // a table without any text keeps its structure as the model read it
  for (;;) {
    const auto last_tr = std::find(tokens.rbegin(), tokens.rend(), std::string("<tr>"));
    if (last_tr == tokens.rend()) return;
    const size_t open = static_cast<size_t>(tokens.rend() - last_tr) - 1;
    const auto close_it = std::find(tokens.begin() + static_cast<std::ptrdiff_t>(open), tokens.end(), std::string("</tr>"));
    if (close_it == tokens.end()) return;
    const size_t close = static_cast<size_t>(close_it - tokens.begin());
    size_t first = 0, count = 0;
    for (size_t t = 0; t < close; ++t) {
      if (!is_cell_token(tokens[t])) continue;
      (t < open ? first : count) += 1;
    }
    if (first + count > quads.size() || first + count > cells.size() || first == 0) return;
    for (size_t c = first; c < first + count; ++c)
      if (!cells[c].lines.empty()) return;
    // A cell of an earlier row reaching down into this one holds the row's text.
    const std::vector<std::string> kept(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(open));
    const std::vector<backend::TableCell> grid = build_table_cells(kept, quads, cells, {});
    int32_t last_row = -1;
    for (const std::string& t : kept) last_row += t == "<tr>" ? 1 : 0;
    for (size_t c = 0; c < first; ++c)
      if (grid[c].row >= 0 && grid[c].row + grid[c].row_span - 1 > last_row) return;
    tokens.erase(tokens.begin() + static_cast<std::ptrdiff_t>(open), tokens.begin() + static_cast<std::ptrdiff_t>(close) + 1);
    quads.erase(quads.begin() + static_cast<std::ptrdiff_t>(first), quads.begin() + static_cast<std::ptrdiff_t>(first + count));
    cells.erase(cells.begin() + static_cast<std::ptrdiff_t>(first), cells.begin() + static_cast<std::ptrdiff_t>(first + count));
  }
}

void drop_leading_empty_rows(std::vector<std::string>& tokens, std::vector<std::array<int, 8>>& quads,
                             std::vector<MatchedCell>& cells) {
  bool any_text = false;
  for (const MatchedCell& c : cells) any_text = any_text || !c.lines.empty();
  if (!any_text) return;
  for (;;) {
    const auto open_it = std::find(tokens.begin(), tokens.end(), std::string("<tr>"));
    if (open_it == tokens.end()) return;
    const size_t open = static_cast<size_t>(open_it - tokens.begin());
    const auto close_it = std::find(open_it, tokens.end(), std::string("</tr>"));
    if (close_it == tokens.end()) return;
    const size_t close = static_cast<size_t>(close_it - tokens.begin());
    size_t before = 0, count = 0;
    for (size_t t = 0; t < close; ++t) {
      if (!is_cell_token(tokens[t])) continue;
      (t < open ? before : count) += 1;
    }
    // A cell spanning rows reaches the text below it.
    for (size_t t = open; t < close; ++t)
      if (tokens[t].find("rowspan") != std::string::npos) return;
    if (before != 0 || count == 0 || count > quads.size() || count > cells.size()) return;
    for (size_t c = 0; c < count; ++c)
      if (!cells[c].lines.empty()) return;
    tokens.erase(tokens.begin() + static_cast<std::ptrdiff_t>(open), tokens.begin() + static_cast<std::ptrdiff_t>(close) + 1);
    quads.erase(quads.begin(), quads.begin() + static_cast<std::ptrdiff_t>(count));
    cells.erase(cells.begin(), cells.begin() + static_cast<std::ptrdiff_t>(count));
  }
}

}  // namespace detail

namespace {

// Empty cells are re-read on the page, but only over ink no placed line holds: a cell the
// model put past the table's end, over the last row's lines, would read a garbled copy.
void reread_empty_cells(const std::vector<std::array<int, 8>>& quads, const std::vector<OcrLine>& lines,
                        std::vector<MatchedCell>& cells, std::vector<std::string>& texts,
                        const CellRecognizerFn& cell_recognizer) {
  std::vector<char> placed(lines.size(), 0);
  for (const MatchedCell& cell : cells)
    for (size_t i : cell.lines)
      if (i < placed.size()) placed[i] = 1;
  // A free band shorter than half a line holds no line of its own, only the edge of one.
  const float min_height = 0.5f * median_line_height(lines);
  std::vector<size_t> candidates;
  std::vector<Box> boxes;
  for (size_t c = 0; c < cells.size() && c < quads.size(); ++c) {
    if (!cells[c].lines.empty()) continue;
    const std::optional<std::array<int, 4>> span = detail::reread_span(quads[c], lines, placed, min_height);
    if (!span) continue;
    candidates.push_back(c);
    // The whole quad as the model gave it when no placed line shows in it.
    const auto [x0, y0, x1, y1] = *span;
    const std::array<float, 4> bbox = quad_to_bbox(quads[c]);
    const bool whole = static_cast<float>(y0) == bbox[1] && static_cast<float>(y1) == bbox[3];
    boxes.push_back(whole ? quad_box(quads[c]) : Box{Point{x0, y0}, Point{x1, y0}, Point{x1, y1}, Point{x0, y1}});
  }
  if (candidates.empty()) return;
  const std::vector<backend::RecResult> answers = cell_recognizer(boxes);
  for (size_t j = 0; j < answers.size() && j < candidates.size(); ++j) {
    if (answers[j].first.empty() || !(answers[j].second >= kMinRereadScore)) continue;
    texts.push_back(answers[j].first);
    cells[candidates[j]].lines.push_back(texts.size() - 1);
  }
}

}  // namespace

backend::TableResult slanext_postprocess_region(const StructureResult& structure,
                                                const std::vector<OCRResultItem>& items,
                                                const Box& region,
                                                const CellRecognizerFn& cell_recognizer) {
  const Bounds b = region_bounds(region);
  std::vector<OcrLine> lines;
  std::vector<std::string> texts;
  collect_lines(items, b, lines, texts);

  // Cells move by the origin of the crop they were found in, which the encoder clamped to
  // the page; the region's own corner may lie off the page.
  std::vector<std::array<int, 8>> quads = structure.cell_quads;
  for (std::array<int, 8>& q : quads) {
    for (size_t i = 0; i < 8; i += 2) {
      q[i] = moved(q[i], structure.origin_x);
      q[i + 1] = moved(q[i + 1], structure.origin_y);
    }
  }

  if (const int32_t dy = row_alignment_shift(quads, lines); dy != 0)
    for (std::array<int, 8>& q : quads)
      for (size_t i = 1; i < 8; i += 2) q[i] = moved(q[i], dy);

  std::vector<int32_t> rows(quads.size(), -1);
  const std::vector<backend::TableCell> grid = build_table_cells(structure.tokens, quads, {}, {});
  for (size_t c = 0; c < grid.size(); ++c) rows[c] = grid[c].row;
  std::vector<MatchedCell> cells =
      match_cells_to_ocr(quads, lines, match_inter_threshold(), match_fallback_threshold(), rows);
  std::vector<std::string> tokens = structure.tokens;
  detail::split_lines_across_columns(tokens, quads, cells, lines, texts, cell_recognizer);
  detail::follow_wrapped_lines(tokens, quads, cells, lines, texts);
  detail::split_spanning_rows(tokens, quads, cells, lines);
  detail::split_stacked_rows(tokens, quads, cells, lines, texts);
  // Rows above the first placed line stand over the text before the table (the crop's margin
  // shows it to the model), so they are dropped before their cells could read it.
  detail::drop_leading_empty_rows(tokens, quads, cells);
  if (cell_recognizer && !cells.empty()) reread_empty_cells(quads, lines, cells, texts, cell_recognizer);
  // After the re-reads: a first cell the detector missed but the page holds (a one-letter
  // key) keeps its row.
  detail::join_continuation_rows(tokens, quads, cells, lines, texts);
  detail::drop_trailing_empty_rows(tokens, quads, cells);
  detail::drop_inner_empty_rows(tokens, quads, cells, lines);

  backend::TableResult result;
  result.layout_id = -1;
  result.html = reconstruct_html(tokens, cells, texts);
  result.score = structure.score;
  result.box = region;
  result.cells = build_table_cells(tokens, quads, cells, texts);
  return result;
}

}  // namespace norva_ocr::table
