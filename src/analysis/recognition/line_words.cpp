#include "analysis/recognition/line_words.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include <opencv2/imgproc.hpp>

namespace norva_ocr::recognition {

namespace {

// One emitted character: its label, score and the centre of the steps that emitted it.
struct Emitted {
  int label;
  float score;
  float centre;
};

// A word under construction: its characters are emitted[first, last).
struct Run {
  std::string text;
  size_t first;
  size_t last;
};

// Gray levels closer than this (of 255) are no print: a flat crop has no ink.
constexpr double kMinContrast = 40.0;
// A line's first or last word ends at a run of empty columns this many character pitches long
// (within a word only the gaps between its letters are empty, and they are far narrower) ...
constexpr float kEdgeGap = 0.3f;
// ... found within this many pitches of its outer character's steps.
constexpr float kEdgeReach = 1.5f;
// Rows with less than this share of the fullest row's ink are not the line's.
constexpr double kRowShare = 0.02;
// A row inked along this share of a line's columns is a rule: letters leave gaps between them.
constexpr double kRuleShare = 0.75;

// From column `from` towards `step` (-1 or +1), the furthest inked column before a run of
// `gap` empty columns, within `reach` columns; -1 when there is none.
int ink_edge(const ColumnInk* ink, int columns, int from, int step, int gap, int reach) {
  int edge = -1;
  int empty = 0;
  for (int x = from, n = 0; x >= 0 && x < columns && n <= reach; x += step, ++n) {
    if (ink[x] != 0) {
      edge = x;
      empty = 0;
    } else if (++empty >= gap && edge >= 0) {
      break;
    }
  }
  return edge;
}

// The first inked column from `from` towards `step`, within `reach` columns; -1 when none.
int first_ink(const ColumnInk* ink, int columns, int from, int step, int reach) {
  for (int x = from, n = 0; x >= 0 && x < columns && n <= reach; x += step, ++n)
    if (ink[x] != 0) return x;
  return -1;
}

int32_t to_pixel(double v) {
  if (!(v == v)) return 0;  // NaN from a degenerate matrix
  return static_cast<int32_t>(std::lround(std::clamp(v, double{INT32_MIN}, double{INT32_MAX})));
}

}  // namespace

std::vector<WordSpan> word_spans(const int* indices, const float* scores, const float* begins, const float* ends,
                                 int steps, const std::vector<std::string>& labels, float height, float width,
                                 const ColumnInk* ink) {
  // The collapse of ctc_greedy_decode, keeping where each character was emitted; a repeat
  // of the label in the next steps widens its stretch.
  std::vector<Emitted> emitted;
  int previous = -1;
  bool extending = false;  // the step continues the stretch of the last emitted character
  float run_begin = 0.0f;
  for (int t = 0; t < steps; ++t) {
    const int index = indices[t];
    if (index != previous && index > 0 && static_cast<size_t>(index) < labels.size()) {
      emitted.push_back({index, scores[t], 0.5f * (begins[t] + ends[t])});
      run_begin = begins[t];
      extending = true;
    } else if (index == previous && extending) {
      emitted.back().centre = 0.5f * (run_begin + ends[t]);
    } else {
      extending = false;
    }
    previous = index;
  }

  // Words: maximal runs of bytes other than a space; a character belongs to each word its
  // label's bytes fall in.
  std::vector<Run> runs;
  bool open = false;
  for (size_t c = 0; c < emitted.size(); ++c) {
    for (const char byte : labels[static_cast<size_t>(emitted[c].label)]) {
      if (byte == ' ') {
        open = false;
        continue;
      }
      if (!open) runs.push_back({std::string(), c, c});
      open = true;
      Run& run = runs.back();
      run.text += byte;
      run.last = c + 1;
    }
  }

  // Half a character pitch past the outer characters' centres.
  std::vector<float> gaps;
  for (const Run& run : runs)
    for (size_t c = run.first + 1; c < run.last; ++c) gaps.push_back(emitted[c].centre - emitted[c - 1].centre);
  float pitch = height * 0.5f;
  if (!gaps.empty()) {
    const auto middle = gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2);
    std::nth_element(gaps.begin(), middle, gaps.end());
    pitch = *middle;
  }
  const float reach = 0.5f * std::max(pitch, 0.0f);

  std::vector<WordSpan> words;
  words.reserve(runs.size());
  for (Run& run : runs) {
    float sum = 0.0f;
    for (size_t c = run.first; c < run.last; ++c) sum += emitted[c].score;
    const float begin = std::clamp(emitted[run.first].centre - reach, 0.0f, std::max(width, 0.0f));
    const float end = std::clamp(emitted[run.last - 1].centre + reach, begin, std::max(width, begin));
    words.push_back({std::move(run.text), sum / static_cast<float>(run.last - run.first), begin, end});
  }
  const int columns = static_cast<int>(std::max(width, 0.0f));
  if (ink == nullptr || words.empty() || std::all_of(ink, ink + columns, [](ColumnInk m) { return m == 0; }))
    return words;

  const auto column = [&](float x) { return std::clamp(static_cast<int>(x), 0, columns - 1); };
  // Parted at the widest empty run between one word's last character and the next one's first.
  for (size_t k = 0; k + 1 < words.size(); ++k) {
    const int from = column(emitted[runs[k].last - 1].centre);
    const int to = column(emitted[runs[k + 1].first].centre);
    int best_begin = -1, best_length = 0;
    for (int x = from; x <= to;) {
      if (ink[x] != 0) {
        ++x;
        continue;
      }
      const int start = x;
      while (x <= to && ink[x] == 0) ++x;
      if (x - start > best_length) best_begin = start, best_length = x - start;
    }
    if (best_length > 0) {
      words[k].end = static_cast<float>(best_begin);
      words[k + 1].begin = static_cast<float>(best_begin + best_length);
    }
  }
  // The line's outer words end with their outer characters' ink.
  const int gap = std::max(2, static_cast<int>(kEdgeGap * pitch));
  const int edge_reach = static_cast<int>(kEdgeReach * std::max(pitch, 1.0f));
  const int first = column(emitted[runs.front().first].centre);
  int left = ink_edge(ink, columns, first, -1, gap, edge_reach);
  if (left < 0) left = first_ink(ink, columns, first, +1, edge_reach);  // its steps fired ahead of its ink
  if (left >= 0) words.front().begin = static_cast<float>(left);
  const int last = column(emitted[runs.back().last - 1].centre);
  int right = ink_edge(ink, columns, last, +1, gap, edge_reach);
  if (right < 0) right = first_ink(ink, columns, last, -1, edge_reach);
  if (right >= 0) words.back().end = static_cast<float>(right + 1);
  // Each word trimmed to its ink, when it holds any.
  for (WordSpan& w : words) {
    int b = column(w.begin);
    int e = std::clamp(static_cast<int>(std::ceil(w.end)), b, columns);
    while (b < e && ink[b] == 0) ++b;
    while (e > b && ink[e - 1] == 0) --e;
    if (e > b) {
      w.begin = static_cast<float>(b);
      w.end = static_cast<float>(e);
    }
    w.end = std::max(w.end, w.begin);
  }
  return words;
}

void crop_ink(const cv::Mat& warped, ColumnInk* out) {
  std::fill(out, out + warped.cols, ColumnInk{0});
  if (warped.empty() || warped.rows > 64) return;
  cv::Mat gray;
  cv::cvtColor(warped, gray, cv::COLOR_BGR2GRAY);
  gray_crop_ink(gray, out);
}

void gray_crop_ink(const cv::Mat& gray, ColumnInk* out) {
  const int cols = gray.cols;
  std::fill(out, out + cols, ColumnInk{0});
  if (gray.empty() || gray.rows > 64) return;
  double lo = 0, hi = 0;
  cv::minMaxLoc(gray, &lo, &hi);
  if (hi - lo < kMinContrast) return;
  cv::Mat dark;
  cv::threshold(gray, dark, 0, 255, cv::THRESH_BINARY_INV | cv::THRESH_OTSU);
  // The ink is the smaller side: light print on a dark ground too.
  const bool light_print = cv::countNonZero(dark) * 2 > dark.rows * dark.cols;
  for (int r = 0; r < dark.rows; ++r) {
    const uint8_t* row = dark.ptr<uint8_t>(r);
    const ColumnInk bit = ColumnInk{1} << r;
    for (int x = 0; x < cols; ++x)
      if ((row[x] != 0) != light_print) out[x] |= bit;
  }
}

void strip_rules(ColumnInk* ink, int columns) {
  if (ink == nullptr || columns < 1) return;
  int counts[64] = {};
  for (int x = 0; x < columns; ++x)
    for (ColumnInk m = ink[x]; m != 0; m &= m - 1) ++counts[std::countr_zero(m)];
  ColumnInk rules = 0;
  for (int r = 0; r < 64; ++r)
    if (counts[r] > 0 && counts[r] >= kRuleShare * columns) rules |= ColumnInk{1} << r;
  if (rules == 0) return;
  for (int x = 0; x < columns; ++x) ink[x] &= ~rules;
}

std::pair<int, int> ink_rows(const ColumnInk* ink, int columns, int height) {
  height = std::clamp(height, 0, 64);
  int counts[64] = {};
  int fullest = 0;
  for (int x = 0; ink != nullptr && x < columns; ++x)
    for (ColumnInk m = ink[x]; m != 0; m &= m - 1) ++counts[std::countr_zero(m)];
  for (int r = 1; r < height; ++r)
    if (counts[r] > counts[fullest]) fullest = r;
  if (height == 0 || counts[fullest] == 0) return {0, height};
  const int floor_count = std::max(1, static_cast<int>(std::ceil(kRowShare * counts[fullest])));
  const auto inked = [&](int r) { return r >= 0 && r < height && counts[r] >= floor_count; };
  // Grown row by row, over a single empty row too.
  int top = fullest, last = fullest;
  for (;;) {
    if (inked(top - 1)) --top;
    else if (inked(top - 2)) top -= 2;
    else break;
  }
  for (;;) {
    if (inked(last + 1)) ++last;
    else if (inked(last + 2)) last += 2;
    else break;
  }
  return {top, last + 1};
}

Box crop_span_to_page(const CropGeometry& geom, float begin, float end, float top, float bottom) {
  const auto map = [&](double x, double y) {
    const double den = geom.m[6] * x + geom.m[7] * y + geom.m[8];
    const double u = (geom.m[0] * x + geom.m[1] * y + geom.m[2]) / den;
    const double v = (geom.m[3] * x + geom.m[4] * y + geom.m[5]) / den;
    return Point{to_pixel(u), to_pixel(v)};
  };
  return Box{map(begin, top), map(end, top), map(end, bottom), map(begin, bottom)};
}

}  // namespace norva_ocr::recognition
