#include "analysis/table/table_postprocess.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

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

void reread_empty_cells(const std::vector<std::array<int, 8>>& quads,
                        std::vector<MatchedCell>& cells, std::vector<std::string>& texts,
                        const CellRecognizerFn& cell_recognizer) {
  std::vector<size_t> candidates;
  std::vector<Box> boxes;
  for (size_t c = 0; c < cells.size() && c < quads.size(); ++c) {
    const std::array<int, 8>& q = quads[c];
    if (!cells[c].lines.empty()) continue;
    if (std::llabs(int64_t{q[2]} - q[0]) < kMinRereadSide ||
        std::llabs(int64_t{q[5]} - q[1]) < kMinRereadSide)
      continue;
    candidates.push_back(c);
    boxes.push_back(quad_box(q));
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
      q[i] = static_cast<int>(int64_t{q[i]} + structure.origin_x);
      q[i + 1] = static_cast<int>(int64_t{q[i + 1]} + structure.origin_y);
    }
  }

  std::vector<MatchedCell> cells = match_cells_to_ocr(quads, lines);
  if (cell_recognizer && !cells.empty()) reread_empty_cells(quads, cells, texts, cell_recognizer);

  backend::TableResult result;
  result.layout_id = -1;
  result.html = reconstruct_html(structure.tokens, cells, texts);
  result.score = structure.score;
  result.box = region;
  result.cells = build_table_cells(structure.tokens, quads, cells, texts);
  return result;
}

}  // namespace norva_ocr::table
