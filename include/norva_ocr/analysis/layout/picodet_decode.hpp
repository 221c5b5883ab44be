#pragma once
// Row decoder of the layout model: rows of seven floats (class, score, x1, y1, x2, y2, order)
// in page pixels become layout regions clamped to the page.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "norva_ocr/analysis/layout/layout_box.hpp"
#include "norva_ocr/env.hpp"
#include "norva_ocr/log_ratelimit.hpp"

namespace norva_ocr::layout {

inline constexpr int kMaxLayoutRows = 300;
inline constexpr int kLayoutRowWidth = 7;

namespace detail {

// Truncates toward zero and clamps in floating point first, so a finite but huge value
// (1e30) can never overflow the integer conversion.
inline int32_t trunc_clamped(float v, int32_t lo, int32_t hi) {
  const double t = std::trunc(static_cast<double>(v));
  return static_cast<int32_t>(std::clamp(t, static_cast<double>(lo), static_cast<double>(hi)));
}

inline bool row_is_finite(const float* r) {
  for (int k = 0; k < kLayoutRowWidth; ++k)
    if (!std::isfinite(r[k])) return false;
  return true;
}

// Asked for with NORVA_LAYOUT_DEBUG=1, so an info line: the flag is the request.
inline void debug_rows(const float* rows, int n, int count, float threshold) {
  float best = -1.0f;
  for (int i = 0; i < count; ++i) best = std::max(best, rows[i * kLayoutRowWidth + 1]);
  const auto number = [](float v) {
    std::ostringstream s;
    s << v;
    return s.str();
  };
  std::ostringstream first;
  for (int i = 0; i < std::min(n, 3); ++i) {
    const float* r = rows + i * kLayoutRowWidth;
    if (i > 0) first << ' ';
    first << "{cls=" << r[0] << ",s=" << r[1] << ",box=(" << r[2] << "," << r[3] << "," << r[4] << "," << r[5]
          << ")}";
  }
  log::log_msg(log::kInfo, "layout: model rows", "rows", static_cast<int32_t>(count), "threshold",
               number(threshold), "best_score", number(best), "first3", first.str());
}

}  // namespace detail

// Decodes at most the first 300 of `n` rows. Rows with a non-finite value are skipped,
// reported (rate-limited) and counted into `non_finite_rows` when given; rows below
// `threshold`, with a class outside 0..24, or whose clamped box is empty yield nothing.
inline std::vector<LayoutBox> decode_picodet_rows(const float* rows, int n, float threshold,
                                                  int page_rows, int page_cols,
                                                  int32_t* non_finite_rows = nullptr) {
  if (non_finite_rows != nullptr) *non_finite_rows = 0;
  std::vector<LayoutBox> out;
  if (rows == nullptr || n < 1) return out;
  const int count = std::min(n, kMaxLayoutRows);
  if (env::flag_is_one("NORVA_LAYOUT_DEBUG")) detail::debug_rows(rows, n, count, threshold);
  if (page_rows < 1 || page_cols < 1) return out;

  const int32_t label_max = static_cast<int32_t>(kLayoutLabelNames.size()) - 1;
  int32_t non_finite = 0;
  out.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const float* r = rows + static_cast<size_t>(i) * kLayoutRowWidth;
    if (!detail::row_is_finite(r)) {
      ++non_finite;
      continue;
    }
    const double cls = std::trunc(static_cast<double>(r[0]));
    if (!(r[1] >= threshold) || cls < 0 || cls > label_max) continue;
    const int32_t x1 = detail::trunc_clamped(r[2], 0, page_cols - 1);
    const int32_t y1 = detail::trunc_clamped(r[3], 0, page_rows - 1);
    const int32_t x2 = detail::trunc_clamped(r[4], 0, page_cols - 1);
    const int32_t y2 = detail::trunc_clamped(r[5], 0, page_rows - 1);
    if (x1 >= x2 || y1 >= y2) continue;
    LayoutBox b;
    b.label = static_cast<int32_t>(cls);
    b.score = r[1];
    b.box = Box{Point{x1, y1}, Point{x2, y1}, Point{x2, y2}, Point{x1, y2}};
    b.order = detail::trunc_clamped(r[6], INT32_MIN, INT32_MAX);
    out.push_back(b);
  }

  if (non_finite_rows != nullptr) *non_finite_rows = non_finite;
  if (non_finite > 0) {
    static log::RateLimitSlot _nocr_rl_slot;
    log::log_limited(_nocr_rl_slot, NORVA_LOG_SITE, log::kError,
                     "layout model returned non-finite rows — the execution provider is "
                     "producing garbage; do NOT treat this as a blank page",
                     "non_finite_rows", non_finite, "rows", static_cast<int32_t>(count));
  }
  return out;
}

}  // namespace norva_ocr::layout
