/*
 * Splits text lines that are wider than the recognizer accepts into overlapping pieces of at most
 * max_width columns, then stitches their results back together. LineCrops::plan runs first: for
 * each box it records either one whole-crop item or several piece items that share the line's
 * geometry, and box_first_ holds each box's item range. Each item's model output then goes through
 * keep_steps or keep_scores, and through keep_ink when words are wanted. These keep only the steps
 * whose centres fall inside the piece's keep range, so overlap margins are read once. finish joins
 * each box's kept steps, decodes them greedily and, with words on, maps word spans to the page
 * using the line's ink profile.
 */
#include "analysis/recognition/line_pieces.hpp"

#include <algorithm>
#include <climits>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "analysis/recognition/ctc_decode.hpp"
#include "analysis/recognition/line_words.hpp"

namespace norva_ocr::recognition {

namespace {

constexpr int kMarginHeights = 2;

// Widest line the pieces of `max_width` cover.
int64_t widest_line(int max_width, int margin) {
  // Each piece after the first adds max_width less both margins. For example, 320 columns with a
  // margin of 64 add 192 columns per extra piece.
  const int64_t stride = static_cast<int64_t>(max_width) - 2 * static_cast<int64_t>(margin);
  return max_width + static_cast<int64_t>(kMaxLinePieces - 1) * stride;
}

int round_up(int value, int step) { return (value + step - 1) / step * step; }

}  // namespace

int piece_margin(int height, int max_width, int step) {
  step = std::max(step, 1);
  // At height 48 with 320 columns and step 8, the margin is min(96, 80) = 80. At height 10 it is
  // min(20, 80) = 20, rounded down to the step, giving 16.
  const int margin = std::min(kMarginHeights * std::max(height, 0), max_width / 4);
  return std::max(0, margin / step * step);
}

int line_crop_width(const Box& box, int height, int max_width, int step) {
  const int widest = std::max(max_width, 1);
  const float ratio = text_aspect(box);
  // The natural width is capped at what kMaxLinePieces pieces can cover, so a very long line is
  // squeezed rather than split further.
  const double cap = static_cast<double>(widest_line(widest, piece_margin(height, widest, step)));
  // Clamped while still floating point: a sliver of a box gives a ratio far beyond int range.
  return static_cast<int>(std::clamp(static_cast<double>(std::ceil(ratio * static_cast<float>(height))), 1.0, cap));
}

void plan_line_pieces(int line_width, int max_width, int margin, int step, std::vector<LinePiece>& out) {
  out.clear();
  // A line that fits, or a non-positive max_width, becomes one piece that keeps all of its
  // columns.
  if (line_width <= max_width || max_width < 1) {
    out.push_back({0, line_width, 0, line_width});
    return;
  }
  step = std::max(step, 1);
  // Keeping the margin below half the width keeps the stride at 1 or more, so the loop always
  // advances.
  margin = std::clamp(margin, 0, (max_width - 1) / 2);
  const int stride = max_width - 2 * margin;
  // For a 700-wide line with 320 columns, margin 80 and step 8, the pieces start at 0, 160, 320
  // and then 384 (the step-rounded 380). Their keep ranges are [0,240), [240,400), [400,560) and
  // [560,700), and the last piece is 316 wide.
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

// 320 columns over 40 steps gives 8 per step. A width that does not divide evenly, such as 321,
// falls back to 1.
int columns_per_step(int width, int steps) {
  return width > 0 && steps > 0 && width % steps == 0 ? width / steps : 1;
}

// A step belongs to the piece when its centre column lies in [keep_begin, keep_end). Because
// centres rise with t, two forward scans find the range. For the piece at offset 160 with keep
// range [240,400), 40 steps over 320 columns give centres 160 + (t + 0.5) * 8, which keeps steps
// [10, 30). Zero columns means the piece's own width.
std::pair<int, int> kept_steps(const LinePiece& piece, int steps, int columns) {
  if (columns <= 0) columns = piece.width;
  if (steps < 1 || columns < 1) return {0, 0};
  const double step = static_cast<double>(columns) / steps;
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
  // The result is renormalised so that m[8] is 1, as CropGeometry expects. If m[8] comes out as 0,
  // the matrix is left unscaled.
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

void LineCrops::plan(const std::vector<Box>& boxes, int height, int max_width, int step, bool words) {
  items_.clear();
  box_first_.clear();
  has_pieces_ = false;
  words_ = words;
  height_ = height;
  line_geom_.clear();
  words_out_.clear();
  // line_ink_ only grows here; each entry is reassigned to its line's width once all boxes are
  // planned.
  if (words_) line_ink_.resize(boxes.size());
  const int margin = piece_margin(height, max_width, step);
  for (size_t k = 0; k < boxes.size(); ++k) {
    const Box& box = boxes[k];
    const auto index = static_cast<int32_t>(k);
    box_first_.push_back(static_cast<int32_t>(items_.size()));
    const int natural = line_crop_width(box, height, max_width, step);
    if (natural <= max_width) {
      // A line that fits is cut at box_crop_width, which has a floor of 32 columns, so its item
      // can be wider than the natural width.
      items_.push_back({index, box_crop_width(box, height), false, {}, {}});
      if (words_) {
        // The crop the recognizer cuts at that width (padded past its own), all steps kept.
        Item& item = items_.back();
        item.geom = line_crop_geometry(box, height, item.width);
        // An open-ended keep range makes kept_steps and keep_gray_ink_ keep every step and column
        // of the crop.
        item.span = {0, item.width, 0, INT32_MAX};
        line_geom_.push_back(item.geom);
      }
      continue;
    }
    has_pieces_ = true;
    // Whole steps: every piece, the last too, then reads a whole number of them.
    const int line = round_up(natural, std::max(step, 1));
    const CropGeometry whole = box_crop_geometry(box, height, line);
    if (words_) line_geom_.push_back(whole);
    plan_line_pieces(line, max_width, margin, step, pieces_);
    for (const LinePiece& piece : pieces_) items_.push_back({index, piece.width, true, piece_geometry(whole, piece), piece});
  }
  // This closing entry means box k's items are always [box_first_[k], box_first_[k+1]), which
  // finish relies on.
  box_first_.push_back(static_cast<int32_t>(items_.size()));
  failed_.assign(items_.size(), 0);
  if (words_) {
    for (size_t k = 0; k < boxes.size(); ++k) line_ink_[k].assign(static_cast<size_t>(line_geom_[k].width), 0);
    has_ink_.assign(items_.size(), 0);
  }
  if (!keeps_any()) return;
  // steps_ never shrinks, so per-item buffers keep their capacity from one plan to the next; only
  // the ones in use are cleared.
  if (steps_.size() < items_.size()) steps_.resize(items_.size());
  for (size_t i = 0; i < items_.size(); ++i) {
    steps_[i].indices.clear();
    steps_[i].scores.clear();
    steps_[i].begins.clear();
    steps_[i].ends.clear();
  }
}

void LineCrops::keep_columns_(size_t i, int first, int last, int steps, int columns) {
  if (!words_) return;
  const LinePiece& span = items_[i].span;
  // begins and ends are line columns: the piece offset plus the step's span within the piece.
  const double step = static_cast<double>(columns > 0 ? columns : span.width) / std::max(steps, 1);
  Steps& kept = steps_[i];
  for (int t = first; t < last; ++t) {
    kept.begins.push_back(static_cast<float>(span.offset + t * step));
    kept.ends.push_back(static_cast<float>(span.offset + (t + 1) * step));
  }
}

void LineCrops::keep_ink(size_t i, const cv::Mat& warped) {
  if (!words_ || warped.empty()) return;
  cv::Mat gray;
  cv::cvtColor(warped, gray, cv::COLOR_BGR2GRAY);
  keep_gray_ink_(i, gray);
}

void LineCrops::keep_ink(size_t i, const float* planes, int height, int stride) {
  if (!words_ || planes == nullptr || height < 1) return;
  const int width = std::min(items_[i].geom.width, stride);
  if (width < 1) return;
  cv::Mat gray(height, width, CV_8UC1);
  const size_t plane = static_cast<size_t>(height) * static_cast<size_t>(stride);
  for (int r = 0; r < height; ++r) {
    const float* p = planes + static_cast<size_t>(r) * static_cast<size_t>(stride);
    uint8_t* out = gray.ptr<uint8_t>(r);
    for (int x = 0; x < width; ++x) {
      const float mean = (p[x] + p[x + plane] + p[x + 2 * plane]) / 3.0f;
      // Model input in [-1, 1] maps back to grey 0..255: -1 becomes 0 and 1 becomes 255.
      out[x] = cv::saturate_cast<uint8_t>((mean + 1.0f) * 127.5f);
    }
  }
  keep_gray_ink_(i, gray);
}

// Copies the crop's column ink into the line profile only over the item's keep range, clipped to
// the crop and the line. Overlapping pieces therefore write each line column once, and has_ink_
// marks items that contributed any ink.
void LineCrops::keep_gray_ink_(size_t i, const cv::Mat& gray) {
  const Item& item = items_[i];
  std::vector<ColumnInk>& line = line_ink_[static_cast<size_t>(item.box)];
  std::vector<ColumnInk> crop(static_cast<size_t>(gray.cols));
  gray_crop_ink(gray, crop.data());
  // The crop's columns that are the item's own stretch of the line.
  const int64_t from = std::max<int64_t>(item.span.keep_begin, item.span.offset);
  const int64_t to = std::min<int64_t>({static_cast<int64_t>(item.span.keep_end),
                                        static_cast<int64_t>(item.span.offset) + gray.cols,
                                        static_cast<int64_t>(line.size())});
  bool any = false;
  for (int64_t x = from; x < to; ++x) {
    const ColumnInk m = crop[static_cast<size_t>(x - item.span.offset)];
    line[static_cast<size_t>(x)] = m;
    any = any || m != 0;
  }
  if (any) has_ink_[i] = 1;
}

void LineCrops::keep_steps(size_t i, const int* indices, const float* scores, int steps, int columns) {
  const auto [first, last] = kept_steps(items_[i].span, steps, columns);
  Steps& kept = steps_[i];
  kept.indices.insert(kept.indices.end(), indices + first, indices + last);
  kept.scores.insert(kept.scores.end(), scores + first, scores + last);
  keep_columns_(i, first, last, steps, columns);
}

void LineCrops::keep_scores(size_t i, const float* scores, int steps, int classes, int columns) {
  const auto [first, last] = kept_steps(items_[i].span, steps, columns);
  // The argmax is taken only for the kept rows, so the overlap rows are never scanned.
  ctc_step_maxima(scores, classes, first, last, steps_[i].indices, steps_[i].scores);
  keep_columns_(i, first, last, steps, columns);
}

// results must hold a slot for every planned box. A box with any failed item gets an empty result
// and score 0 and is counted in the return value.
int LineCrops::finish(const std::vector<std::string>& labels, std::vector<backend::RecResult>& results) {
  int failed_boxes = 0;
  if (words_) words_out_.assign(box_first_.empty() ? 0 : box_first_.size() - 1, {});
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
    if (!keeps(first)) continue;
    line_.indices.clear();
    line_.scores.clear();
    line_.begins.clear();
    line_.ends.clear();
    for (size_t i = first; i < end; ++i) {
      const Steps& kept = steps_[i];
      line_.indices.insert(line_.indices.end(), kept.indices.begin(), kept.indices.end());
      line_.scores.insert(line_.scores.end(), kept.scores.begin(), kept.scores.end());
      line_.begins.insert(line_.begins.end(), kept.begins.begin(), kept.begins.end());
      line_.ends.insert(line_.ends.end(), kept.ends.begin(), kept.ends.end());
    }
    const int steps = static_cast<int>(line_.indices.size());
    results[k] = ctc_greedy_decode(line_.indices.data(), line_.scores.data(), steps, labels);
    // Word spans are built only when every kept step also carries its columns.
    if (!words_ || line_.begins.size() != line_.indices.size()) continue;
    const CropGeometry& geom = line_geom_[k];
    const bool inked = std::any_of(has_ink_.begin() + static_cast<std::ptrdiff_t>(first),
                                   has_ink_.begin() + static_cast<std::ptrdiff_t>(end), [](uint8_t v) { return v != 0; });
    // When none of the box's items gave ink, the word functions receive a null profile.
    ColumnInk* ink = inked ? line_ink_[k].data() : nullptr;
    strip_rules(ink, geom.width);
    const auto [top, bottom] = ink_rows(ink, geom.width, height_);
    for (WordSpan& span : word_spans(line_.indices.data(), line_.scores.data(), line_.begins.data(),
                                     line_.ends.data(), steps, labels, static_cast<float>(height_),
                                     static_cast<float>(geom.width), ink))
      words_out_[k].push_back({std::move(span.text), span.confidence,
                               crop_span_to_page(geom, span.begin, span.end, static_cast<float>(top),
                                                 static_cast<float>(bottom))});
  }
  return failed_boxes;
}

}  // namespace norva_ocr::recognition
