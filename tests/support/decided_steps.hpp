#pragma once
// Comparing the classes another run picks from CTC scores with a reference run's, where the
// other run's scores are only known to lie within a bound of the reference's (half precision,
// another processor's kernels). A step whose best two reference classes are closer than the
// bound allows lets either run pick either: it is left out, and every other step must agree.
// A wrong scale, a dropped layer or a wrong class moves the confident steps too, so it fails.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "analysis/recognition/ctc_decode.hpp"

namespace norva_test {

struct RefStep {
  int best = 0;       // the reference's best class (the first maximum)
  float score = 0.f;  // its score
  bool decided = false;
};

// Scores are probabilities. Rounding moves the logits, so it moves a probability by a factor,
// not by an amount: runs are compared on log max(p, floor), where the floor keeps the
// probabilities of classes nobody considers (and half precision cannot hold) out of it.
inline double log_score(double p, double floor) { return std::log(std::max(p, floor)); }

// The largest |log_score(ours) - log_score(ref)| over all scores.
inline double log_difference(const std::vector<float>& ours, const std::vector<float>& ref, double floor) {
  double worst = 0.0;
  for (size_t i = 0; i < std::min(ours.size(), ref.size()); ++i) {
    if (std::isnan(ours[i]) != std::isnan(ref[i])) return INFINITY;
    worst = std::max(worst, std::fabs(log_score(ours[i], floor) - log_score(ref[i], floor)));
  }
  return worst;
}

// The largest log_difference of a step (over its classes), at quantile `q` of the steps.
inline double step_log_difference_quantile(const std::vector<float>& ours, const std::vector<float>& ref,
                                           int64_t classes, double floor, double q) {
  std::vector<double> per_step;
  for (size_t at = 0; at + classes <= std::min(ours.size(), ref.size()); at += static_cast<size_t>(classes))
    per_step.push_back(log_difference(std::vector<float>(ours.begin() + at, ours.begin() + at + classes),
                                      std::vector<float>(ref.begin() + at, ref.begin() + at + classes), floor));
  if (per_step.empty()) return INFINITY;
  std::sort(per_step.begin(), per_step.end());
  return per_step[std::min(per_step.size() - 1, static_cast<size_t>(q * per_step.size()))];
}

// The steps of `ref` (rows x steps x classes, row-major), each decided when another run whose
// log scores lie within `bound` of these must pick the same best class: the best one leads
// the runner-up by more than twice the bound.
inline std::vector<RefStep> reference_steps(const std::vector<float>& ref, int64_t classes, double bound,
                                            double floor) {
  std::vector<RefStep> steps;
  for (size_t at = 0; at + classes <= ref.size(); at += static_cast<size_t>(classes)) {
    const float* p = ref.data() + at;
    const int best = static_cast<int>(std::max_element(p, p + classes) - p);
    double runner_up = -INFINITY;
    for (int64_t c = 0; c < classes; ++c)
      if (c != best) runner_up = std::max(runner_up, log_score(p[c], floor));
    steps.push_back({best, p[best], log_score(p[best], floor) - runner_up > 2 * bound});
  }
  return steps;
}

// Each row's text from `indices`/`values` (rows x steps) against the reference's: the same class
// at every decided step, and the same text for a row whose steps are all decided.
inline void expect_decided_steps_agree(const std::vector<int>& indices, const std::vector<float>& values,
                                       const std::vector<RefStep>& ref, int steps,
                                       const std::vector<std::string>& labels) {
  ASSERT_EQ(indices.size(), ref.size());
  for (size_t row = 0; row * steps < ref.size(); ++row) {
    SCOPED_TRACE("row " + std::to_string(row));
    bool all_decided = true;
    std::vector<int> want_idx;
    std::vector<float> want_score;
    for (int t = 0; t < steps; ++t) {
      const RefStep& s = ref[row * steps + t];
      all_decided = all_decided && s.decided;
      if (s.decided) {
        EXPECT_EQ(indices[row * steps + t], s.best) << "step " << t;
      }
      want_idx.push_back(s.best);
      want_score.push_back(s.score);
    }
    const std::string want = norva_ocr::recognition::ctc_greedy_decode(want_idx.data(), want_score.data(), steps,
                                                                       labels).first;
    const std::string got = norva_ocr::recognition::ctc_greedy_decode(indices.data() + row * steps,
                                                                      values.data() + row * steps, steps, labels).first;
    if (all_decided) {
      EXPECT_EQ(got, want);
    }
  }
}

// The best class and its score at every step of rows x steps x classes scores.
inline void step_maxima(const std::vector<float>& scores, int64_t classes, std::vector<int>& indices,
                        std::vector<float>& values) {
  indices.clear();
  values.clear();
  norva_ocr::recognition::ctc_step_maxima(scores.data(), static_cast<int>(classes), 0,
                                          static_cast<int>(scores.size() / classes), indices, values);
}

}  // namespace norva_test
