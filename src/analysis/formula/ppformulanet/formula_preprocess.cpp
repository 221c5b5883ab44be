/*
 * Turns one B, G, R crop into the model's 384 x 384 grey plane. ink_rect finds the dark pixels'
 * rectangle and formula_target_size picks the resized size. A separable bicubic resize then fills
 * `wide` along x and `resized` along y, and write_plane normalises, mixes to grey and centres the
 * result. Each thread keeps its own Scratch, and coefficient tables are rebuilt only when a crop's
 * sizes differ from the last.
 */
#include "analysis/formula/ppformulanet/formula_preprocess.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace norva_ocr::formula {

namespace {

// Applied to the contrast-stretched grey (0 at the crop's darkest level, 255 at its lightest), not
// to raw values.
constexpr float kInkThreshold = 200.0f;
constexpr float kScale = 1.0f / 255.0f;
// One mean and deviation serve all three channels, applied after scaling to 0..1; byte 0 gives
// -0.7931 / 0.1738, the value of kFormulaPadValue.
constexpr float kMean = 0.7931f;
constexpr float kStd = 0.1738f;
// Weights are scaled by 2^22; kHalf is added before the shift so clip_fixed rounds to nearest
// instead of flooring.
constexpr int kPrecisionBits = 22;
constexpr int64_t kHalf = int64_t{1} << (kPrecisionBits - 1);

// Fixed-point bicubic coefficients of one axis: output position i reads `count[i]` inputs
// from `first[i]` with weights at `weights[i * window]`.
struct AxisCoefficients {
  int in = 0;  // sizes the table was built for; 0 = none yet
  int out = 0;
  int window = 0;
  std::vector<int> first;
  std::vector<int> count;
  std::vector<int64_t> weights;
  std::vector<double> scratch;
};

// Per thread, grown and reused: the crop's grey copy, both axes' tables and both passes.
struct Scratch {
  cv::Mat grey;
  AxisCoefficients horizontal;
  AxisCoefficients vertical;
  std::vector<uint8_t> wide;     // height rows of new-width pixels
  std::vector<uint8_t> resized;  // new-height rows of new-width pixels
};

// thread_local keeps calls on different threads from sharing buffers; a thread's buffers stay
// allocated until it exits.
Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// Cubic convolution kernel with a = -0.5 for a distance x >= 0: 1 at 0, 0 at 1 and at 2, negative
// between 1 and 2, and 0 beyond.
double bicubic(double x) {
  constexpr double a = -0.5;
  if (x < 1.0) return ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0;
  if (x < 2.0) return (((x - 5.0) * x + 8.0) * x - 4.0) * a;
  return 0.0;
}

// Rebuilt only when the sizes change: crops of one page often share a side.
void compute_coefficients(int in, int out, AxisCoefficients& c) {
  if (c.in == in && c.out == out) return;
  // When shrinking, the kernel is stretched by the ratio; when enlarging, its support stays 2.
  // Example: in = 1000, out = 384 gives scale ~2.604, support ~5.21, window 13.
  const double scale = static_cast<double>(in) / out;
  const double filter_scale = std::max(scale, 1.0);
  const double support = 2.0 * filter_scale;
  c.window = static_cast<int>(std::ceil(support)) * 2 + 1;
  c.first.assign(static_cast<size_t>(out), 0);
  c.count.assign(static_cast<size_t>(out), 0);
  c.weights.assign(static_cast<size_t>(out) * static_cast<size_t>(c.window), 0);
  c.scratch.resize(static_cast<size_t>(c.window));
  for (int i = 0; i < out; ++i) {
    const double centre = scale * (i + 0.5);
    // Input range rounded from centre ± support and clipped to [0, in]; pixels past the edges are
    // dropped and the remaining weights renormalised below.
    const int first = std::max(0, static_cast<int>(std::trunc(centre - support + 0.5)));
    const int last = std::min(static_cast<int>(std::trunc(centre + support + 0.5)), in);
    const int count = std::min(last - first, c.window);
    if (count < 1) continue;
    double sum = 0.0;
    for (int k = 0; k < count; ++k) {
      // Input pixel first + k is centred at first + k + 0.5; its distance is in input pixels,
      // divided by the stretch.
      const double w = bicubic(std::fabs((first + k - centre + 0.5) / filter_scale));
      c.scratch[static_cast<size_t>(k)] = w;
      sum += w;
    }
    const double norm = sum != 0.0 ? sum : 1.0;
    int64_t* dst = c.weights.data() + static_cast<size_t>(i) * static_cast<size_t>(c.window);
    for (int k = 0; k < count; ++k) {
      // Normalised weights sum to about 2^22, so a flat region keeps its value; rounding is half
      // away from zero.
      const double w = c.scratch[static_cast<size_t>(k)] / norm * static_cast<double>(int64_t{1} << kPrecisionBits);
      dst[k] = static_cast<int64_t>(std::trunc(w >= 0.0 ? w + 0.5 : w - 0.5));
    }
    c.first[static_cast<size_t>(i)] = first;
    c.count[static_cast<size_t>(i)] = count;
  }
  c.in = in;
  c.out = out;
}

// Example: a sum of 128 x 2^22 gives (2^21 + 128 x 2^22) >> 22 = 128. The clamp catches the
// negative lobes' undershoot and overshoot at sharp edges.
uint8_t clip_fixed(int64_t sum) {
  const int64_t v = (kHalf + sum) >> kPrecisionBits;
  return static_cast<uint8_t>(std::clamp<int64_t>(v, 0, 255));
}

// Resamples along x: `rows` rows of `in_w` pixels (row step `src_step` bytes) to `out_w`.
void resample_horizontal(const uint8_t* src, size_t src_step, int rows, const AxisCoefficients& c,
                         int out_w, uint8_t* dst) {
  for (int y = 0; y < rows; ++y) {
    const uint8_t* row = src + static_cast<size_t>(y) * src_step;
    uint8_t* out = dst + static_cast<size_t>(y) * static_cast<size_t>(out_w) * 3;
    for (int x = 0; x < out_w; ++x) {
      const int64_t* w = c.weights.data() + static_cast<size_t>(x) * static_cast<size_t>(c.window);
      const uint8_t* in = row + static_cast<size_t>(c.first[static_cast<size_t>(x)]) * 3;
      int64_t s0 = 0, s1 = 0, s2 = 0;
      for (int k = 0; k < c.count[static_cast<size_t>(x)]; ++k) {
        s0 += w[k] * in[k * 3];
        s1 += w[k] * in[k * 3 + 1];
        s2 += w[k] * in[k * 3 + 2];
      }
      out[x * 3] = clip_fixed(s0);
      out[x * 3 + 1] = clip_fixed(s1);
      out[x * 3 + 2] = clip_fixed(s2);
    }
  }
}

// Resamples along y: rows of `width` pixels (contiguous) to `out_h` rows.
void resample_vertical(const uint8_t* src, int width, const AxisCoefficients& c, int out_h,
                       uint8_t* dst) {
  // The vertical weights are the same for every column and channel, so each of the row's width x 3
  // bytes is filtered on its own.
  const size_t step = static_cast<size_t>(width) * 3;
  for (int y = 0; y < out_h; ++y) {
    const int64_t* w = c.weights.data() + static_cast<size_t>(y) * static_cast<size_t>(c.window);
    const uint8_t* in = src + static_cast<size_t>(c.first[static_cast<size_t>(y)]) * step;
    const int count = c.count[static_cast<size_t>(y)];
    uint8_t* out = dst + static_cast<size_t>(y) * step;
    for (size_t x = 0; x < step; ++x) {
      int64_t s = 0;
      for (int k = 0; k < count; ++k) s += w[k] * in[static_cast<size_t>(k) * step + x];
      out[x] = clip_fixed(s);
    }
  }
}

// Bounding rectangle of the ink: pixels whose contrast-stretched grey is below 200. The whole
// crop for a uniform one, whose darkest pixels would otherwise all count as ink.
cv::Rect ink_rect(const uint8_t* bgr, int width, int height, cv::Mat& grey) {
  const cv::Mat crop(height, width, CV_8UC3, const_cast<uint8_t*>(bgr));
  cv::cvtColor(crop, grey, cv::COLOR_BGR2GRAY);
  double lo = 0.0, hi = 0.0;
  cv::minMaxLoc(grey, &lo, &hi);
  const cv::Rect whole(0, 0, width, height);
  if (hi <= lo) return whole;
  const int minimum = static_cast<int>(lo);
  const float range = static_cast<float>(std::max(static_cast<int>(hi) - minimum, 1));
  bool ink[256];
  // Stretched value (g - min) / range x 255 per grey level. Example: min 50, max 250: g = 206
  // gives 198.9, ink; g = 207 gives 200.2, not ink.
  for (int g = 0; g < 256; ++g)
    ink[g] = static_cast<float>(g - minimum) / range * 255.0f < kInkThreshold;
  int x0 = width, y0 = height, x1 = -1, y1 = -1;
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = grey.ptr<uint8_t>(y);
    for (int x = 0; x < width; ++x) {
      if (!ink[row[x]]) continue;
      x0 = std::min(x0, x);
      x1 = std::max(x1, x);
      y0 = std::min(y0, y);
      y1 = std::max(y1, y);
    }
  }
  if (x1 < 0) return whole;
  return cv::Rect(x0, y0, x1 - x0 + 1, y1 - y0 + 1);
}

// Normalises the three channels, mixes them to grey and centres the result in the plane.
void write_plane(const uint8_t* resized, int w, int h, float* out) {
  // Padding first, so everything outside the centred image reads as black.
  std::fill(out, out + kFormulaPlaneSize, kFormulaPadValue);
  // Integer halving puts an odd leftover below or to the right: h = 101 gives 141 rows above and
  // 142 below.
  const int top = (kFormulaSide - h) / 2;
  const int left = (kFormulaSide - w) / 2;
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = resized + static_cast<size_t>(y) * static_cast<size_t>(w) * 3;
    float* dst = out + static_cast<size_t>(top + y) * kFormulaSide + left;
    for (int x = 0; x < w; ++x) {
      // Each channel is normalised before the mix; the weights sum to 1, so a grey pixel keeps its
      // normalised value and black equals the pad.
      const float b = (static_cast<float>(row[x * 3]) * kScale - kMean) / kStd;
      const float g = (static_cast<float>(row[x * 3 + 1]) * kScale - kMean) / kStd;
      const float r = (static_cast<float>(row[x * 3 + 2]) * kScale - kMean) / kStd;
      dst[x] = 0.114f * b + 0.587f * g + 0.299f * r;
    }
  }
}

}  // namespace

namespace detail {

// Example: 800 x 200 is wide, r = rint(800 x 384 / 200) = 1536, short = rint(147456 / 1536) = 96,
// giving (384, 96). 10000 x 10 gives short rint(0.384) = 0, raised to 1.
std::pair<int, int> formula_target_size(int width, int height) {
  const bool wide = width > height;
  const double long_side = wide ? width : height;
  const double short_side = wide ? height : width;
  // nearbyint rounds halves to even under the default rounding mode.
  const double r = std::max(std::nearbyint(long_side * kFormulaSide / short_side),
                            static_cast<double>(kFormulaSide));
  const int resized_short =
      std::max(1, static_cast<int>(std::nearbyint(static_cast<double>(kFormulaPlaneSize) / r)));
  return wide ? std::pair{kFormulaSide, resized_short} : std::pair{resized_short, kFormulaSide};
}

}  // namespace detail

void formula_preprocess_one(const uint8_t* bgr, int width, int height, float* out) {
  // A null buffer is treated like an empty crop.
  if (width < 1 || height < 1 || bgr == nullptr) {
    std::fill(out, out + kFormulaPlaneSize, kFormulaPadValue);
    return;
  }
  Scratch& s = scratch();
  const cv::Rect work = ink_rect(bgr, width, height, s.grey);
  const size_t src_step = static_cast<size_t>(width) * 3;
  // src starts at the ink rectangle's top-left inside the full crop; rows still advance by the
  // full crop width, so columns outside the rectangle are stepped over.
  const uint8_t* src = bgr + static_cast<size_t>(work.y) * src_step + static_cast<size_t>(work.x) * 3;

  const auto [new_w, new_h] = detail::formula_target_size(work.width, work.height);
  compute_coefficients(work.width, new_w, s.horizontal);
  compute_coefficients(work.height, new_h, s.vertical);
  s.wide.resize(static_cast<size_t>(work.height) * static_cast<size_t>(new_w) * 3);
  s.resized.resize(static_cast<size_t>(new_h) * static_cast<size_t>(new_w) * 3);
  resample_horizontal(src, src_step, work.height, s.horizontal, new_w, s.wide.data());
  resample_vertical(s.wide.data(), new_w, s.vertical, new_h, s.resized.data());
  write_plane(s.resized.data(), new_w, new_h, out);
}

}  // namespace norva_ocr::formula
