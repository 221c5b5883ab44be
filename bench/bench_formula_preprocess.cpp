// Formula crop preprocessing (margin crop, fixed-point bicubic resize to 384, normalised grey
// plane) on synthetic formula-like crops. Reports time per crop, the ratio to a plain OpenCV
// chain (cvtColor + resize INTER_CUBIC + convertTo into the same plane, the straightforward
// way to get a similar plane) and the cost of rebuilding the coefficient tables on every
// crop (crops of two alternating sizes) against reusing them (one size throughout). Single thread.
//   bench_formula_preprocess [repeats]

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "analysis/formula/ppformulanet/formula_preprocess.hpp"
#include "bench/bench_util.hpp"

namespace {

namespace formula = norva_ocr::formula;

// White crop with dark strokes and a margin, like a rendered display formula.
cv::Mat formula_crop(int w, int h, unsigned seed) {
  cv::Mat crop(h, w, CV_8UC3, cv::Scalar(255, 255, 255));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> x(w / 10, w - w / 10), y(h / 5, h - h / 5);
  for (int i = 0; i < w / 8; ++i)
    cv::line(crop, {x(rng), y(rng)}, {x(rng), y(rng)}, cv::Scalar(20, 20, 20), 2, cv::LINE_AA);
  return crop;
}

void opencv_chain(const cv::Mat& crop, float* out) {
  cv::Mat grey, resized;
  cv::cvtColor(crop, grey, cv::COLOR_BGR2GRAY);
  const auto [w, h] = formula::detail::formula_target_size(crop.cols, crop.rows);
  cv::resize(grey, resized, {w, h}, 0, 0, cv::INTER_CUBIC);
  std::fill(out, out + formula::kFormulaPlaneSize, formula::kFormulaPadValue);
  cv::Mat plane(formula::kFormulaSide, formula::kFormulaSide, CV_32F, out);
  resized.convertTo(plane(cv::Rect((formula::kFormulaSide - w) / 2, (formula::kFormulaSide - h) / 2, w, h)),
                    CV_32F, 1.0 / 255.0 / 0.1738, -0.7931 / 0.1738);
}

template <typename F>
double seconds_per_crop(const std::vector<cv::Mat>& crops, int repeats, F fn) {
  const auto t0 = norva_bench::Clock::now();
  for (int r = 0; r < repeats; ++r)
    for (const cv::Mat& c : crops) fn(c);
  const double s = norva_bench::seconds_since(t0);
  return s / (static_cast<double>(repeats) * static_cast<double>(crops.size()));
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  cv::setNumThreads(1);  // ours runs on the calling thread; compare like with like
  std::vector<float> plane(formula::kFormulaPlaneSize);
  auto ours = [&](const cv::Mat& c) { formula::formula_preprocess_one(c.ptr<uint8_t>(), c.cols, c.rows, plane.data()); };
  auto plain = [&](const cv::Mat& c) { opencv_chain(c, plane.data()); };

  std::printf("%-12s %12s %12s %8s\n", "crop", "ours (us)", "opencv (us)", "ratio");
  const int sizes[][2] = {{600, 80}, {300, 120}, {1200, 200}, {160, 160}};
  for (const auto& s : sizes) {
    const std::vector<cv::Mat> crops = {formula_crop(s[0], s[1], 1)};
    ours(crops[0]);  // warm the scratch
    const double a = seconds_per_crop(crops, repeats * 10, ours);
    const double b = seconds_per_crop(crops, repeats * 10, plain);
    std::printf("%4d x %-5d %12.1f %12.1f %8.2f\n", s[0], s[1], a * 1e6, b * 1e6, a / b);
  }

  // Same ink sizes within each set, so only the table reuse differs.
  const std::vector<cv::Mat> same = {formula_crop(600, 80, 1), formula_crop(600, 80, 1)};
  const std::vector<cv::Mat> alternating = {formula_crop(600, 80, 1), formula_crop(601, 81, 1)};
  const double reused = seconds_per_crop(same, repeats * 5, ours);
  const double rebuilt = seconds_per_crop(alternating, repeats * 5, ours);
  std::printf("coefficient tables: rebuilt per crop / reused = %.2f\n", rebuilt / reused);
  return 0;
}
