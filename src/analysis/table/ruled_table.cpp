/*
 * Reads ruled tables from their drawn lines, and holds the two ONNX models that find them.
 * `RuledTableModels::ruled_probability` scores a crop as ruled or not.
 * `RuledTableModels::rule_mask` labels each crop pixel as horizontal rule (1), vertical rule (2)
 * or neither (0). `rules_from_mask` turns that mask into rule segments, trimmed and checked
 * against the grayscale ink. `grid_cells` draws the segments and takes the enclosed rectangles as
 * cells, snapped to shared row and column lines. `table_from_grid` assigns OCR lines to those
 * cells, rejects grids the text contradicts, and builds the HTML tokens and cell quads.
 */
#include "analysis/table/ruled_table.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <exception>
#include <map>
#include <utility>

#include <onnxruntime_cxx_api.h>
#include <opencv2/imgproc.hpp>

#include "analysis/table/cell_matcher.hpp"
#include "analysis/table/table_html.hpp"
#include "engine/ort_env.hpp"
#include "engine/ort_session_ptr.hpp"
#include "engine/thread_room.hpp"
#include "engine/thread_watch.hpp"
#include "engine/usable_cores.hpp"
#include "norva_ocr/log.hpp"
#include "norva_ocr/log_ratelimit.hpp"

namespace norva_ocr::table {

namespace {

// A drawn rule is 1 to 3 pixels at 150 dpi; the mask marks it a little wider.
constexpr int kRuleHalf = 1;
// Rule ends are drawn this far past their found ends, so that a rule the model stopped just
// short of its crossing rule still closes the cell.
constexpr int kRuleReach = 6;
// Cell edges within this many pixels of each other are one grid line.
constexpr int kEdgeSlack = 5;
// A ruled cell holding more text rows than this is a block of rows with no rules between them.
constexpr int kMaxCellTextRows = 6;

// Searches a short line across the rule, 2 * reach + 1 pixels centred on (x, y), for a pixel
// darker than 160. With `along_x` the rule runs along x, so the search steps in y. Pixels off the
// image are skipped rather than counted as ink.
bool inked(const cv::Mat& gray, int x, int y, int reach, bool along_x) {
  for (int d = -reach; d <= reach; ++d) {
    const int xx = along_x ? x : x + d, yy = along_x ? y + d : y;
    if (xx < 0 || yy < 0 || xx >= gray.cols || yy >= gray.rows) continue;
    if (gray.at<uint8_t>(yy, xx) < 160) return true;
  }
  return false;
}

// Rules of one direction: the mask's pixels of that class, closed along the rule, in runs long
// enough to be a rule; kept when ink lies under nearly all of the run.
void rules_of(const cv::Mat& mask, uint8_t cls, bool horizontal, const cv::Mat& gray, std::vector<RuleSegment>& out) {
  cv::Mat bin = mask == cls;
  const int along = horizontal ? mask.cols : mask.rows;
  // The closing length grows with the square root of the rule direction's size: 400 columns give
  // max(3, 20 * 0.6) = 12, bridging mask gaps up to that long.
  const int close = std::max(3, static_cast<int>(std::sqrt(static_cast<double>(along)) * 0.6));
  const cv::Mat kernel =
      cv::getStructuringElement(cv::MORPH_RECT, horizontal ? cv::Size(close, 1) : cv::Size(1, close));
  cv::morphologyEx(bin, bin, cv::MORPH_CLOSE, kernel);
  cv::Mat labels, stats, centroids;
  const int n = cv::connectedComponentsWithStats(bin, labels, stats, centroids, 8, CV_32S);
  // For a 400 x 400 mask, horizontal rules need 20 pixels and vertical ones 10. The thickness test
  // then drops blobs: length 20 with thickness 6 fails because 24 > 20.
  const int min_length = horizontal ? std::max(20, mask.cols / 20) : std::max(10, mask.rows / 40);
  for (int i = 1; i < n; ++i) {
    const int x = stats.at<int>(i, cv::CC_STAT_LEFT), y = stats.at<int>(i, cv::CC_STAT_TOP);
    const int w = stats.at<int>(i, cv::CC_STAT_WIDTH), h = stats.at<int>(i, cv::CC_STAT_HEIGHT);
    const int length = horizontal ? w : h, thickness = horizontal ? h : w;
    if (length < min_length || thickness * 4 > length) continue;
    RuleSegment s;
    if (horizontal) {
      const int cy = static_cast<int>(std::lround(centroids.at<double>(i, 1)));
      s = {x, cy, x + w - 1, cy};
    } else {
      const int cx = static_cast<int>(std::lround(centroids.at<double>(i, 0)));
      s = {cx, y, cx, y + h - 1};
    }
    if (!gray.empty()) {
      const int reach = std::max(2, thickness / 2 + 1);
      // on[t] counts inked positions in [0, t), so the ink in any span [a, b) is on[b] - on[a] in
      // constant time.
      std::vector<int> on(static_cast<size_t>(length) + 1, 0);  // prefix sums of inked pixels
      for (int t = 0; t < length; ++t) {
        const bool ink = horizontal ? inked(gray, s.x0 + t, s.y0, reach, true) : inked(gray, s.x0, s.y0 + t, reach, false);
        on[static_cast<size_t>(t) + 1] = on[static_cast<size_t>(t)] + (ink ? 1 : 0);
      }
      // The model runs rules on past their ends (through a title row, into the margin): each end
      // moves in to where a window of solid ink begins.
      const int window = std::min(length, 16);
      // Solid means at least 90% inked. With a 16-pixel window that is 15 pixels, since 14 * 10 =
      // 140 < 144.
      auto solid = [&](int t) { return (on[static_cast<size_t>(t + window)] - on[static_cast<size_t>(t)]) * 10 >= window * 9; };
      // t1 starts at the last valid window start; both ends walk inward, and if they cross, no
      // solid window exists and the rule is dropped.
      int t0 = 0, t1 = length - window;
      while (t0 <= t1 && !solid(t0)) ++t0;
      while (t1 >= t0 && !solid(t1)) --t1;
      if (t0 > t1) continue;
      const int from = t0, to = t1 + window;  // [from, to)
      // A drawn rule inks nearly every pixel along it; a text row under a rule the model
      // imagined leaves gaps between its letters and words.
      if ((on[static_cast<size_t>(to)] - on[static_cast<size_t>(from)]) * 20 < (to - from) * 17 || to - from < min_length)
        continue;
      if (horizontal) {
        s.x1 = s.x0 + to - 1;
        s.x0 += from;
      } else {
        s.y1 = s.y0 + to - 1;
        s.y0 += from;
      }
    }
    out.push_back(s);
  }
}

// Sorted edge values made into grid lines: runs closer than the slack become their mean.
std::vector<int> grid_lines(std::vector<int> edges) {
  std::sort(edges.begin(), edges.end());
  std::vector<int> lines;
  size_t i = 0;
  while (i < edges.size()) {
    size_t j = i + 1;
    while (j < edges.size() && edges[j] - edges[j - 1] <= kEdgeSlack) ++j;
    int64_t sum = 0;
    for (size_t k = i; k < j; ++k) sum += edges[k];
    lines.push_back(static_cast<int>(sum / static_cast<int64_t>(j - i)));
    i = j;
  }
  return lines;
}

// Ties keep the lower index; with a single line the answer is 0.
int nearest(const std::vector<int>& lines, int v) {
  int best = 0;
  for (size_t i = 1; i < lines.size(); ++i)
    if (std::abs(lines[i] - v) < std::abs(lines[static_cast<size_t>(best)] - v)) best = static_cast<int>(i);
  return best;
}

struct LineBox {
  float x0, y0, x1, y1;
  size_t item;
};

float overlap(float a0, float a1, float b0, float b1) { return std::max(0.0f, std::min(a1, b1) - std::max(a0, b0)); }

// Text rows of one cell's lines, top down, each left to right.
std::vector<std::vector<size_t>> text_rows(const std::vector<LineBox>& lines, std::vector<size_t> ids) {
  // Sorting by y0 + y1, twice the vertical centre, avoids a division and gives the same order.
  std::sort(ids.begin(), ids.end(), [&](size_t a, size_t b) {
    return lines[a].y0 + lines[a].y1 < lines[b].y0 + lines[b].y1;
  });
  std::vector<std::vector<size_t>> rows;
  for (size_t id : ids) {
    const LineBox& l = lines[id];
    bool placed = false;
    if (!rows.empty()) {
      // A line joins the current row when it sits on one text row with any line already there;
      // otherwise it starts a new row below.
      for (size_t other : rows.back()) {
        const LineBox& o = lines[other];
        if (detail::same_text_row({l.x0, l.y0, l.x1, l.y1}, {o.x0, o.y0, o.x1, o.y1})) {
          placed = true;
          break;
        }
      }
    }
    if (placed) {
      rows.back().push_back(id);
    } else {
      rows.push_back({id});
    }
  }
  for (auto& row : rows) std::sort(row.begin(), row.end(), [&](size_t a, size_t b) { return lines[a].x0 < lines[b].x0; });
  return rows;
}

// Removes a first or last row or column whose own cells (those in it alone) are all empty: the
// space between the table's border and a rule running on past it. Cells reaching into it from
// the rest of the table lose that part of their span.
void drop_empty_edges(std::vector<GridCell>& cells, std::vector<std::vector<size_t>>& held, int& rows, int& cols) {
  // Repeats until a full pass removes nothing, because dropping one edge can leave a new empty
  // edge. The count < 2 check keeps at least one row and one column.
  for (bool changed = true; changed && rows > 0 && cols > 0;) {
    changed = false;
    for (const bool by_col : {true, false}) {
      for (const bool last : {false, true}) {
        int& count = by_col ? cols : rows;
        const int at = last ? count - 1 : 0;
        bool empty = true, own = false;
        for (size_t c = 0; c < cells.size(); ++c) {
          const int start = by_col ? cells[c].col : cells[c].row, span = by_col ? cells[c].col_span : cells[c].row_span;
          // Only cells lying wholly in the edge row or column decide: an edge with no such cell
          // (own false) is kept even if everything crossing it is empty.
          if (start == at && span == 1) {
            own = true;
            empty = empty && held[c].empty();
          }
        }
        if (!own || !empty || count < 2) continue;
        std::vector<GridCell> kept_cells;
        std::vector<std::vector<size_t>> kept_held;
        for (size_t c = 0; c < cells.size(); ++c) {
          GridCell g = cells[c];
          int& start = by_col ? g.col : g.row;
          int& span = by_col ? g.col_span : g.row_span;
          if (start == at && span == 1) continue;
          if (start <= at && at < start + span) --span;
          // Dropping the first row or column shifts every later index down by one. Dropping the
          // last needs no shift.
          if (!last && start > 0) --start;
          kept_cells.push_back(g);
          kept_held.push_back(std::move(held[c]));
        }
        cells = std::move(kept_cells);
        held = std::move(kept_held);
        --count;
        changed = true;
      }
    }
  }
}

}  // namespace

void count_ink_rules(const cv::Mat& gray, int& horizontal, int& vertical) {
  horizontal = vertical = 0;
  if (gray.empty() || gray.type() != CV_8UC1 || gray.cols < 8 || gray.rows < 8) return;
  // Ink is anything darker than 160, the same threshold `inked` uses.
  const cv::Mat ink = gray < 160;
  cv::Mat runs;
  // Opening with a long flat kernel keeps only dark runs at least a quarter of the crop wide (at
  // least 8). Each surviving component counts as one horizontal rule, and the background label is
  // subtracted.
  cv::morphologyEx(ink, runs, cv::MORPH_OPEN, cv::getStructuringElement(cv::MORPH_RECT, {std::max(8, gray.cols / 4), 1}));
  horizontal = cv::connectedComponents(runs, runs, 8) - 1;
  // Vertical runs must span an eighth of the height, at least 15 pixels: a 300-row crop needs 37.
  cv::morphologyEx(ink, runs, cv::MORPH_OPEN, cv::getStructuringElement(cv::MORPH_RECT, {1, std::max(15, gray.rows / 8)}));
  vertical = cv::connectedComponents(runs, runs, 8) - 1;
}

void rules_from_mask(const cv::Mat& mask, const cv::Mat& gray, std::vector<RuleSegment>& horizontal,
                     std::vector<RuleSegment>& vertical) {
  horizontal.clear();
  vertical.clear();
  if (mask.empty() || mask.type() != CV_8UC1) return;
  // Gray that does not match the mask is replaced with an empty matrix, and `rules_of` then keeps
  // rules on the mask alone, with no ink check or trimming.
  const cv::Mat ink = (!gray.empty() && gray.size() == mask.size() && gray.type() == CV_8UC1) ? gray : cv::Mat();
  rules_of(mask, 1, true, ink, horizontal);
  rules_of(mask, 2, false, ink, vertical);
}

std::vector<GridCell> grid_cells(const std::vector<RuleSegment>& horizontal, const std::vector<RuleSegment>& vertical,
                                 int width, int height) {
  if (width < 2 || height < 2 || horizontal.empty() || vertical.empty()) return {};
  cv::Mat canvas(height, width, CV_8UC1, cv::Scalar(0));
  int fx0 = width, fy0 = height, fx1 = -1, fy1 = -1;
  for (const RuleSegment& s : horizontal) {
    // Each rule is drawn 3 pixels thick and kRuleReach pixels past both ends, clipped to the
    // canvas, so a rule that stops just short still closes the cell.
    cv::line(canvas, {std::max(0, s.x0 - kRuleReach), s.y0}, {std::min(width - 1, s.x1 + kRuleReach), s.y1},
             cv::Scalar(255), 2 * kRuleHalf + 1);
  }
  for (const RuleSegment& s : vertical) {
    cv::line(canvas, {s.x0, std::max(0, s.y0 - kRuleReach)}, {s.x1, std::min(height - 1, s.y1 + kRuleReach)},
             cv::Scalar(255), 2 * kRuleHalf + 1);
  }
  // The frame is the extent of the rules as found, not as extended, so free space outside the
  // outermost rules is cut off rather than taken as cells.
  for (const auto* set : {&horizontal, &vertical}) {
    for (const RuleSegment& s : *set) {
      fx0 = std::min(fx0, s.x0);
      fy0 = std::min(fy0, s.y0);
      fx1 = std::max(fx1, s.x1);
      fy1 = std::max(fy1, s.y1);
    }
  }
  fx0 = std::clamp(fx0, 0, width - 1);
  fy0 = std::clamp(fy0, 0, height - 1);
  fx1 = std::clamp(fx1, fx0, width - 1);
  fy1 = std::clamp(fy1, fy0, height - 1);
  if (fx1 - fx0 < 8 || fy1 - fy0 < 8) return {};
  const cv::Rect frame(fx0, fy0, fx1 - fx0 + 1, fy1 - fy0 + 1);
  const cv::Mat free_space = canvas(frame) == 0;
  cv::Mat labels, stats, centroids;
  // 4-connectivity keeps two cells from merging through a diagonal gap where rules meet at a
  // corner.
  const int n = cv::connectedComponentsWithStats(free_space, labels, stats, centroids, 4, CV_32S);

  std::vector<GridCell> cells;
  for (int i = 1; i < n; ++i) {
    const int x = stats.at<int>(i, cv::CC_STAT_LEFT), y = stats.at<int>(i, cv::CC_STAT_TOP);
    const int w = stats.at<int>(i, cv::CC_STAT_WIDTH), h = stats.at<int>(i, cv::CC_STAT_HEIGHT);
    const int area = stats.at<int>(i, cv::CC_STAT_AREA);
    // Rules enclose rectangles; a ragged piece is the space around rules that enclose nothing.
    if (w < 6 || h < 6 || area * 10 < w * h * 6) continue;
    cells.push_back({fx0 + x, fy0 + y, fx0 + x + w - 1, fy0 + y + h - 1});
  }
  if (cells.empty()) return {};
  // Each cell edge stands for the rule beside it, at its centre.
  const int pad = kRuleHalf + 1;
  std::vector<int> ys, xs;
  for (const GridCell& c : cells) {
    ys.push_back(c.y0 - pad);
    ys.push_back(c.y1 + pad);
    xs.push_back(c.x0 - pad);
    xs.push_back(c.x1 + pad);
  }
  const std::vector<int> rows = grid_lines(ys), cols = grid_lines(xs);
  std::vector<GridCell> placed;
  for (GridCell c : cells) {
    const int r0 = nearest(rows, c.y0 - pad), r1 = nearest(rows, c.y1 + pad);
    const int c0 = nearest(cols, c.x0 - pad), c1 = nearest(cols, c.x1 + pad);
    // A cell whose two edges snap to the same line spans no row or column and is dropped.
    if (r1 <= r0 || c1 <= c0) continue;
    c.row = r0;
    c.col = c0;
    c.row_span = r1 - r0;
    c.col_span = c1 - c0;
    placed.push_back(c);
  }
  // Row-major order matters later: the first cell listed at a place is the one that owns it.
  std::sort(placed.begin(), placed.end(),
            [](const GridCell& a, const GridCell& b) { return a.row != b.row ? a.row < b.row : a.col < b.col; });
  return placed;
}

std::optional<backend::TableResult> table_from_grid(const std::vector<GridCell>& grid, int origin_x, int origin_y,
                                                    const std::vector<OCRResultItem>& items, const Box& region) {
  std::vector<GridCell> cells = grid;
  int rows = 0, cols = 0;
  for (const GridCell& c : cells) {
    // The table's size comes from the farthest extent of any cell, so a grid of one row or one
    // column is rejected below.
    rows = std::max(rows, c.row + c.row_span);
    cols = std::max(cols, c.col + c.col_span);
  }
  if (rows < 2 || cols < 2) return std::nullopt;

  const auto [rx0, ry0, rx1, ry1] = box_bounds(region);
  std::vector<LineBox> lines;
  for (size_t i = 0; i < items.size(); ++i) {
    const auto [x0, y0, x1, y1] = box_bounds(items[i].box);
    // A line belongs to the region when its box centre does, and its coordinates are moved into
    // crop space to match the cells.
    const int64_t cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
    if (cx < rx0 || cx > rx1 || cy < ry0 || cy > ry1) continue;
    lines.push_back({static_cast<float>(x0 - origin_x), static_cast<float>(y0 - origin_y),
                     static_cast<float>(x1 - origin_x), static_cast<float>(y1 - origin_y), i});
  }
  // Each line to the cell it lies in most.
  std::vector<std::vector<size_t>> held(cells.size());
  size_t inside = 0;
  for (size_t l = 0; l < lines.size(); ++l) {
    const LineBox& b = lines[l];
    const float area = std::max(1.0f, (b.x1 - b.x0) * (b.y1 - b.y0));
    float best = 0.0f;
    size_t at = cells.size();
    for (size_t c = 0; c < cells.size(); ++c) {
      const GridCell& g = cells[c];
      // Cell bounds are inclusive, so one is added to x1 and y1 to get the true width; a line is
      // kept only if half its area falls in its best cell.
      const float o = overlap(b.x0, b.x1, static_cast<float>(g.x0), static_cast<float>(g.x1 + 1)) *
                      overlap(b.y0, b.y1, static_cast<float>(g.y0), static_cast<float>(g.y1 + 1));
      if (o > best) {
        best = o;
        at = c;
      }
    }
    if (at == cells.size() || best < 0.5f * area) continue;
    held[at].push_back(l);
    ++inside;
  }
  // At least 80% of the region's lines must land in cells: with 10 lines, 7 inside is rejected and
  // 8 accepted. A region with no lines is rejected too.
  if (lines.empty() || inside * 5 < lines.size() * 4) return std::nullopt;
  drop_empty_edges(cells, held, rows, cols);
  if (rows < 2 || cols < 2) return std::nullopt;

  std::vector<std::string> texts;
  std::vector<MatchedCell> matched(cells.size());
  std::vector<std::string> cell_texts(cells.size());
  std::vector<size_t> rows_in_cell(cells.size(), 0);
  for (size_t c = 0; c < cells.size(); ++c) {
    const auto text_rows_of = text_rows(lines, held[c]);
    rows_in_cell[c] = text_rows_of.size();
    if (static_cast<int>(text_rows_of.size()) > kMaxCellTextRows) return std::nullopt;
    std::string joined;
    for (const auto& row : text_rows_of) {
      for (size_t l : row) {
        const std::string& t = items[lines[l].item].text;
        if (t.empty()) continue;
        if (!joined.empty()) joined += ' ';
        joined += t;
      }
    }
    cell_texts[c] = joined;
    const GridCell& g = cells[c];
    matched[c].box = {static_cast<float>(g.x0 + origin_x), static_cast<float>(g.y0 + origin_y),
                      static_cast<float>(g.x1 + origin_x), static_cast<float>(g.y1 + origin_y)};
    if (!joined.empty()) {
      // A cell refers to its text by index into `texts`, and only filled cells add an entry, so
      // empty cells leave `lines` empty.
      matched[c].lines.push_back(texts.size());
      texts.push_back(joined);
    }
  }

  // A grid row whose filled cells all hold the same three or more text rows is a block of
  // table rows between two rules (a table ruled at its head and foot only), not one row.
  for (int r = 0; r < rows; ++r) {
    size_t filled = 0, same = 0, first = 0;
    for (size_t c = 0; c < cells.size(); ++c) {
      if (cells[c].row != r || rows_in_cell[c] == 0) continue;
      // `first` is the text-row count of the first filled cell; `same` counts filled cells with
      // that count, so equality means every filled cell agrees.
      if (filled++ == 0) first = rows_in_cell[c];
      same += rows_in_cell[c] == first ? 1 : 0;
    }
    if (filled >= 2 && same == filled && first >= 3) return std::nullopt;
  }

  // Places no cell covers (a rule the model left out of a corner) become empty cells.
  std::vector<int> owner(static_cast<size_t>(rows) * static_cast<size_t>(cols), -1);
  // Where cells overlap, the earlier cell in row-major order keeps the place; a later cell's claim
  // is ignored.
  for (size_t c = 0; c < cells.size(); ++c)
    for (int r = cells[c].row; r < cells[c].row + cells[c].row_span; ++r)
      for (int k = cells[c].col; k < cells[c].col + cells[c].col_span; ++k)
        if (owner[static_cast<size_t>(r) * cols + k] < 0) owner[static_cast<size_t>(r) * cols + k] = static_cast<int>(c);

  backend::TableResult result;
  result.box = region;
  // How well the grid holds the region's text: the share of its lines inside a cell.
  result.score = static_cast<float>(inside) / static_cast<float>(lines.size());
  std::vector<std::string> tokens{"<html>", "<body>", "<table>"};
  std::vector<MatchedCell> ordered;
  auto quad_of = [&](int x0, int y0, int x1, int y1) {
    backend::TableCell cell;
    const int32_t q[8] = {x0, y0, x1, y0, x1, y1, x0, y1};
    std::copy(q, q + 8, cell.quad);
    return cell;
  };
  for (int r = 0; r < rows; ++r) {
    tokens.push_back("<tr>");
    for (int k = 0; k < cols; ++k) {
      const int o = owner[static_cast<size_t>(r) * cols + k];
      // A spanning cell is emitted only at its top-left place; the other places it covers emit
      // nothing.
      if (o >= 0 && (cells[static_cast<size_t>(o)].row != r || cells[static_cast<size_t>(o)].col != k)) continue;
      backend::TableCell cell;
      if (o < 0) {
        // The place's box from the edges of the cells in its row and column.
        int top = INT32_MAX, bottom = INT32_MIN, left = INT32_MAX, right = INT32_MIN;
        for (const GridCell& g : cells) {
          if (g.row == r) top = std::min(top, g.y0);
          if (g.row + g.row_span - 1 == r) bottom = std::max(bottom, g.y1);
          if (g.col == k) left = std::min(left, g.x0);
          if (g.col + g.col_span - 1 == k) right = std::max(right, g.x1);
        }
        // When no cell starts or ends on that row or column, the edge falls back to 0, giving a
        // box at the crop origin.
        if (top > bottom) top = bottom = 0;
        if (left > right) left = right = 0;
        cell = quad_of(left + origin_x, top + origin_y, right + origin_x, bottom + origin_y);
        cell.row = r;
        cell.col = k;
        tokens.push_back("<td></td>");
        ordered.push_back({});
      } else {
        const GridCell& g = cells[static_cast<size_t>(o)];
        cell = quad_of(g.x0 + origin_x, g.y0 + origin_y, g.x1 + origin_x, g.y1 + origin_y);
        cell.text = cell_texts[static_cast<size_t>(o)];
        cell.row = r;
        cell.col = k;
        cell.row_span = g.row_span;
        cell.col_span = g.col_span;
        if (g.row_span == 1 && g.col_span == 1) {
          tokens.push_back("<td></td>");
        } else {
          // A spanning cell is split into "<td", its span attributes, ">" and "</td>", rather than
          // the single "<td></td>" token.
          tokens.push_back("<td");
          if (g.row_span > 1) tokens.push_back(" rowspan=\"" + std::to_string(g.row_span) + "\"");
          if (g.col_span > 1) tokens.push_back(" colspan=\"" + std::to_string(g.col_span) + "\"");
          tokens.push_back(">");
          tokens.push_back("</td>");
        }
        // `ordered` runs parallel to `result.cells`, one entry per emitted cell, in the order
        // `reconstruct_html` is given them.
        ordered.push_back(matched[static_cast<size_t>(o)]);
      }
      result.cells.push_back(std::move(cell));
    }
    tokens.push_back("</tr>");
  }
  tokens.insert(tokens.end(), {"</table>", "</body>", "</html>"});
  result.html = reconstruct_html(tokens, ordered, texts);
  return result;
}

// ------------------------------------------------------------------ models

namespace {

constexpr int kClassifierSide = 224;
constexpr std::array<float, 3> kClsMean{0.485f, 0.456f, 0.406f};
constexpr std::array<float, 3> kClsStd{0.229f, 0.224f, 0.225f};
constexpr std::array<float, 3> kMaskMean{123.675f, 116.28f, 103.53f};  // R, G, B
constexpr std::array<float, 3> kMaskStd{58.395f, 57.12f, 57.375f};

// One loaded model: its session, the threads it was given, and the names of its first input and
// output.
struct Model {
  engine::SessionPtr session;
  engine::SessionThreads threads;
  std::string input, output;
};

// The model at `path`, refused unless it takes one 4-d float input of 3 planes and gives one
// output of the given element type and rank.
std::string load_model(const Ort::Env& env, const std::string& path, ONNXTensorElementDataType out_type,
                       size_t out_rank, Model& model) {
  try {
    Ort::SessionOptions options;
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    model.threads = engine::apply_session_threads(options, engine::usable_cores());
    model.session = engine::make_session(model.threads, env, path, options);
    // Returns an empty string on success and a reason otherwise; the caller turns the reason into
    // its warning.
    if (model.session->GetInputCount() != 1 || model.session->GetOutputCount() < 1) return "not one input and an output";
    // The shape views borrow from the type records, which must outlive them.
    const Ort::TypeInfo in_type = model.session->GetInputTypeInfo(0);
    const Ort::TypeInfo out_type_info = model.session->GetOutputTypeInfo(0);
    const auto in = in_type.GetTensorTypeAndShapeInfo();
    const auto in_shape = in.GetShape();
    // The channel dimension may be dynamic (-1); a fixed value other than 3 is refused.
    if (in.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || in_shape.size() != 4 ||
        (in_shape[1] != 3 && in_shape[1] != -1))
      return "its input is not an image of 3 float planes";
    const auto out = out_type_info.GetTensorTypeAndShapeInfo();
    if (out.GetElementType() != out_type || out.GetShape().size() != out_rank) return "its output is not of the kind expected";
    Ort::AllocatorWithDefaultOptions allocator;
    model.input = model.session->GetInputNameAllocated(0, allocator).get();
    model.output = model.session->GetOutputNameAllocated(0, allocator).get();
    return {};
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace

struct RuledTableModels::Impl {
  Ort::Env env = engine::make_runtime_env("ruled_table");
  Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  Model classifier, mask;
};

RuledTableModels::RuledTableModels() = default;
RuledTableModels::~RuledTableModels() = default;

void RuledTableModels::reset() { impl_.reset(); }

bool RuledTableModels::load(const std::string& classifier, const std::string& rule_mask, std::string& warning) {
  impl_.reset();
  auto fresh = std::make_unique<Impl>();
  // Both models load into a fresh Impl, which is installed only when both succeed; on either
  // failure `impl_` stays reset from above.
  const std::pair<const std::string*, Model*> models[] = {{&classifier, &fresh->classifier}, {&rule_mask, &fresh->mask}};
  for (const auto& [path, model] : models) {
    const bool is_classifier = model == &fresh->classifier;
    const std::string problem =
        load_model(fresh->env, *path,
                   is_classifier ? ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT : ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64,
                   is_classifier ? 2 : 4, *model);
    if (!problem.empty()) {
      warning = std::string("ruled-table ") + (is_classifier ? "classifier" : "rule model") + " " + *path +
                " not used (" + problem + "); tables are read by the structure model alone";
      return false;
    }
  }
  impl_ = std::move(fresh);
  return true;
}

float RuledTableModels::ruled_probability(const cv::Mat& crop) const {
  if (!impl_ || crop.empty() || crop.type() != CV_8UC3) return -1.0f;
  cv::Mat small;
  // The crop is squeezed to 224 x 224 with no regard for aspect ratio.
  cv::resize(crop, small, cv::Size(kClassifierSide, kClassifierSide), 0, 0, cv::INTER_CUBIC);
  constexpr size_t kPlane = static_cast<size_t>(kClassifierSide) * kClassifierSide;
  std::vector<float> input(3 * kPlane);
  // Channels in the page's B, G, R order, as the classifier was run by its makers.
  for (int y = 0; y < kClassifierSide; ++y) {
    const uint8_t* p = small.ptr<uint8_t>(y);
    for (int x = 0; x < kClassifierSide; ++x)
      for (int c = 0; c < 3; ++c)
        input[static_cast<size_t>(c) * kPlane + static_cast<size_t>(y) * kClassifierSide + x] =
            (static_cast<float>(p[x * 3 + c]) / 255.0f - kClsMean[static_cast<size_t>(c)]) / kClsStd[static_cast<size_t>(c)];
  }
  try {
    const std::array<int64_t, 4> shape{1, 3, kClassifierSide, kClassifierSide};
    Ort::Value in = Ort::Value::CreateTensor<float>(impl_->memory, input.data(), input.size(), shape.data(), shape.size());
    const char* in_name = impl_->classifier.input.c_str();
    const char* out_name = impl_->classifier.output.c_str();
    const engine::SessionRun running(impl_->classifier.threads.intra_op);
    auto out = impl_->classifier.session->Run(Ort::RunOptions{nullptr}, &in_name, &in, 1, &out_name, 1);
    const auto info = out[0].GetTensorTypeAndShapeInfo();
    if (info.GetElementCount() != 2) return -1.0f;
    const float* logits = out[0].GetTensorData<float>();
    if (!std::isfinite(logits[0]) || !std::isfinite(logits[1])) return -1.0f;
    // Class 0 is ruled.
    return 1.0f / (1.0f + std::exp(logits[1] - logits[0]));
  } catch (const std::exception& e) {
    static log::RateLimitSlot slot;
    log::log_limited(slot, NORVA_LOG_SITE, log::kError, "table: ruled-table classifier run failed", "error", e.what());
    // -1 is the failure signal; `read_ruled` treats any negative value as "not ruled".
    return -1.0f;
  }
}

cv::Mat RuledTableModels::rule_mask(const cv::Mat& crop, int side) const {
  if (!impl_ || crop.empty() || crop.type() != CV_8UC3 || side < 32) return {};
  // The longer side becomes `side`: for a 1000 x 600 crop and side 512, scale 0.512 gives 512 x
  // 307, padded to 512 x 320.
  const double scale = static_cast<double>(side) / std::max(crop.cols, crop.rows);
  const int w = std::max(1, static_cast<int>(std::lround(crop.cols * scale)));
  const int h = std::max(1, static_cast<int>(std::lround(crop.rows * scale)));
  // The network halves its input five times: padded to a multiple of 32 with the mean colour.
  const int pw = (w + 31) / 32 * 32, ph = (h + 31) / 32 * 32;
  cv::Mat scaled;
  cv::resize(crop, scaled, cv::Size(w, h), 0, 0, scale < 1.0 ? cv::INTER_AREA : cv::INTER_CUBIC);
  const size_t plane = static_cast<size_t>(pw) * ph;
  // The padding stays 0, which after normalising is exactly the mean colour the comment above
  // calls for.
  std::vector<float> input(3 * plane, 0.0f);
  for (int y = 0; y < h; ++y) {
    const uint8_t* p = scaled.ptr<uint8_t>(y);
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) {
        const size_t rgb = static_cast<size_t>(c);
        input[rgb * plane + static_cast<size_t>(y) * pw + x] =
            (static_cast<float>(p[x * 3 + (2 - c)]) - kMaskMean[rgb]) / kMaskStd[rgb];
      }
  }
  try {
    const std::array<int64_t, 4> shape{1, 3, ph, pw};
    Ort::Value in = Ort::Value::CreateTensor<float>(impl_->memory, input.data(), input.size(), shape.data(), shape.size());
    const char* in_name = impl_->mask.input.c_str();
    const char* out_name = impl_->mask.output.c_str();
    const engine::SessionRun running(impl_->mask.threads.intra_op);
    auto out = impl_->mask.session->Run(Ort::RunOptions{nullptr}, &in_name, &in, 1, &out_name, 1);
    const auto dims = out[0].GetTensorTypeAndShapeInfo().GetShape();
    // The labels must cover the padded input exactly, since rows are read with stride pw.
    if (dims.size() != 4 || dims[2] != ph || dims[3] != pw) return {};
    const int64_t* labels = out[0].GetTensorData<int64_t>();
    cv::Mat small(h, w, CV_8UC1);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const int64_t v = labels[static_cast<size_t>(y) * pw + x];
        // Any label other than 1 or 2 becomes 0, so `rules_from_mask` only ever sees three
        // classes.
        small.at<uint8_t>(y, x) = static_cast<uint8_t>(v == 1 || v == 2 ? v : 0);
      }
    cv::Mat full;
    // Nearest-neighbour resizing keeps the labels whole and returns a mask the size of the crop,
    // so it lines up with the crop's grayscale.
    cv::resize(small, full, crop.size(), 0, 0, cv::INTER_NEAREST);
    return full;
  } catch (const std::exception& e) {
    static log::RateLimitSlot slot;
    log::log_limited(slot, NORVA_LOG_SITE, log::kError, "table: rule model run failed", "error", e.what());
    return {};
  }
}

}  // namespace norva_ocr::table
