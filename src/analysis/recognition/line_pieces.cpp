#include "analysis/recognition/line_pieces.hpp"

#include <algorithm>
#include <cmath>

#include "analysis/recognition/ctc_decode.hpp"

namespace norva_ocr::recognition {

namespace {

constexpr int kMarginHeights = 2;

// Widest line the pieces of `max_width` cover.
int64_t widest_line(int max_width, int margin) {
  const int64_t stride = static_cast<int64_t>(max_width) - 2 * static_cast<int64_t>(margin);
  return max_width + static_cast<int64_t>(kMaxLinePieces - 1) * stride;
}

int round_up(int value, int step) { return (value + step - 1) / step * step; }

}  // namespace

int piece_margin(int height, int max_width, int step) {
  step = std::max(step, 1);
  const int margin = std::min(kMarginHeights * std::max(height, 0), max_width / 4);
  return std::max(0, margin / step * step);
}

int line_crop_width(const Box& box, int height, int max_width, int step) {
  const int widest = std::max(max_width, 1);
  const float ratio = text_aspect(box);
  const double cap = static_cast<double>(widest_line(widest, piece_margin(height, widest, step)));
  // Clamped while still floating point: a sliver of a box gives a ratio far beyond int range.
  return static_cast<int>(std::clamp(static_cast<double>(std::ceil(ratio * static_cast<float>(height))), 1.0, cap));
}

void plan_line_pieces(int line_width, int max_width, int margin, int step, std::vector<LinePiece>& out) {
  out.clear();
  if (line_width <= max_width || max_width < 1) {
    out.push_back({0, line_width, 0, line_width});
    return;
  }
  step = std::max(step, 1);
  margin = std::clamp(margin, 0, (max_width - 1) / 2);
  const int stride = max_width - 2 * margin;
  for (int offset = 0;;) {
    const bool last = offset + max_width >= line_width;
    const int keep_begin = out.empty() ? 0 : out.back().keep_end;
    out.push_back({offset, std::min(max_width, line_width - offset), keep_begin,
                   last ? line_width : offset + max_width - margin});
    if (last) return;
    // The last piece ends with the line (within a step); it starts no later than the stride
    // allows, so its keep range too begins a margin inside it.
    offset = std::min(offset + stride, round_up(line_width - max_width, step));
  }
}

int columns_per_step(int width, int steps) {
  return width > 0 && steps > 0 && width % steps == 0 ? width / steps : 1;
}

std::pair<int, int> kept_steps(const LinePiece& piece, int steps) {
  if (steps < 1 || piece.width < 1) return {0, 0};
  const double step = static_cast<double>(piece.width) / steps;
  const auto centre = [&](int t) { return piece.offset + (t + 0.5) * step; };
  int first = 0;
  while (first < steps && centre(first) < piece.keep_begin) ++first;
  int last = first;
  while (last < steps && centre(last) < piece.keep_end) ++last;
  return {first, last};
}

CropGeometry piece_geometry(const CropGeometry& line, const LinePiece& piece) {
  // line.m x translation by (offset, 0): only the last column changes.
  const double offset = piece.offset;
  double m[9];
  for (int i = 0; i < 9; ++i) m[i] = line.m[i];
  m[2] += m[0] * offset;
  m[5] += m[3] * offset;
  m[8] += m[6] * offset;
  const double scale = m[8] != 0.0 ? 1.0 / m[8] : 1.0;
  CropGeometry g;
  for (int i = 0; i < 9; ++i) g.m[i] = static_cast<float>(m[i] * scale);
  g.width = piece.width;
  g.vertical = line.vertical;
  return g;
}

void LineCrops::plan(const std::vector<Box>& boxes, int height, int max_width, int step) {
  items_.clear();
  box_first_.clear();
  has_pieces_ = false;
  const int margin = piece_margin(height, max_width, step);
  for (size_t k = 0; k < boxes.size(); ++k) {
    const Box& box = boxes[k];
    const auto index = static_cast<int32_t>(k);
    box_first_.push_back(static_cast<int32_t>(items_.size()));
    const int natural = line_crop_width(box, height, max_width, step);
    if (natural <= max_width) {
      items_.push_back({index, box_crop_width(box, height), false, {}, {}});
      continue;
    }
    has_pieces_ = true;
    // Whole steps: every piece, the last too, then reads a whole number of them.
    const int line = round_up(natural, std::max(step, 1));
    const CropGeometry whole = box_crop_geometry(box, height, line);
    plan_line_pieces(line, max_width, margin, step, pieces_);
    for (const LinePiece& piece : pieces_) items_.push_back({index, piece.width, true, piece_geometry(whole, piece), piece});
  }
  box_first_.push_back(static_cast<int32_t>(items_.size()));
  failed_.assign(items_.size(), 0);
  if (!has_pieces_) return;
  if (steps_.size() < items_.size()) steps_.resize(items_.size());
  for (size_t i = 0; i < items_.size(); ++i) {
    steps_[i].indices.clear();
    steps_[i].scores.clear();
  }
}

void LineCrops::keep_steps(size_t i, const int* indices, const float* scores, int steps) {
  const auto [first, last] = kept_steps(items_[i].span, steps);
  Steps& kept = steps_[i];
  kept.indices.insert(kept.indices.end(), indices + first, indices + last);
  kept.scores.insert(kept.scores.end(), scores + first, scores + last);
}

void LineCrops::keep_scores(size_t i, const float* scores, int steps, int classes) {
  const auto [first, last] = kept_steps(items_[i].span, steps);
  ctc_step_maxima(scores, classes, first, last, steps_[i].indices, steps_[i].scores);
}

int LineCrops::finish(const std::vector<std::string>& labels, std::vector<backend::RecResult>& results) {
  int failed_boxes = 0;
  for (size_t k = 0; k + 1 < box_first_.size(); ++k) {
    const auto first = static_cast<size_t>(box_first_[k]);
    const auto end = static_cast<size_t>(box_first_[k + 1]);
    bool failed = false;
    for (size_t i = first; i < end; ++i) failed = failed || failed_[i] != 0;
    if (failed) {
      results[k] = backend::RecResult{"", 0.0f};
      ++failed_boxes;
      continue;
    }
    if (!items_[first].piece) continue;
    line_.indices.clear();
    line_.scores.clear();
    for (size_t i = first; i < end; ++i) {
      line_.indices.insert(line_.indices.end(), steps_[i].indices.begin(), steps_[i].indices.end());
      line_.scores.insert(line_.scores.end(), steps_[i].scores.begin(), steps_[i].scores.end());
    }
    results[k] = ctc_greedy_decode(line_.indices.data(), line_.scores.data(), static_cast<int>(line_.indices.size()),
                                   labels);
  }
  return failed_boxes;
}

}  // namespace norva_ocr::recognition
