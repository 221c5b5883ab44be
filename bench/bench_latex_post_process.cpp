// LaTeX clean-up: the linear scans against the regular-expression version they replaced, on
// decoded-looking formulas (time per formula, ratio) and on white-space runs between symbols,
// where the regular expressions grew quadratically. Single thread.
//   bench_latex_post_process [repeats]

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "analysis/formula/ppformulanet/latex_post_process.hpp"
#include "bench/bench_util.hpp"
#include "tests/analysis/formula/ppformulanet/latex_post_process_reference.hpp"

namespace {

// Times the scan-based LaTeX clean-up against the regular-expression reference, first on a fixed
// set of decoded-style formulas, then on single strings of "a", n spaces and "+". us_per_call runs
// a function over every input for a number of repeats and returns the mean microseconds per call.
// main uses it for both versions on the formulas and prints their ratio, then calls it once per
// white-space size.
const std::vector<std::string> kFormulas = {
    R"(\frac { 1 } { 2 } \sum _ { i = 1 } ^ { n } x _ { i } ^ { 2 })",
    R"(\mathrm { d } x = \int _ { 0 } ^ { \infty } e ^ { - t } \, d t)",
    R"(\operatorname* { a r g m a x } _ { \theta } \; p ( x | \theta ))",
    R"(E = m c ^ { 2 } \quad \text { where } \quad c = 3 \times 10 ^ { 8 })",
    R"(\left( \begin{array} { c c } a & b \\ c & d \end{array} \right) \mathbf { v })",
    "\\text { \xE9\x80\x9F\xE5\xBA\xA6 } v = \\frac { s } { t }",
};

template <typename F>
double us_per_call(int repeats, const std::vector<std::string>& inputs, F fn) {
  // The output sizes are summed and printed only when zero, so each call's result is used and the
  // loop cannot be dropped as dead code.
  size_t sink = 0;
  const auto t0 = norva_bench::Clock::now();
  for (int r = 0; r < repeats; ++r)
    for (const std::string& s : inputs) sink += fn(s).size();
  // The mean is over every call: for example, 2000 repeats over the 6 formulas divides by 12000.
  const double us = norva_bench::seconds_since(t0) * 1e6 / (static_cast<double>(repeats) * inputs.size());
  if (sink == 0) std::printf("(empty)\n");
  return us;
}

}  // namespace

int main(int argc, char** argv) {
  // An argument that parses to zero or less, including text that atoi cannot read, becomes 1
  // repeat.
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  const double scans = us_per_call(repeats, kFormulas, norva_ocr::formula::latex_post_process);
  const double regex = us_per_call(repeats, kFormulas, latex_reference::latex_post_process);
  std::printf("formulas: scans %.2f us, regex %.2f us per formula (regex / scans %.1f)\n", scans,
              regex, regex / scans);

  std::printf("\"a\" + n spaces + \"+\" (ms per call):\n");
  for (size_t n : {1024, 2048, 4096, 8192, 65536, 1048576}) {
    const std::vector<std::string> input = {"a" + std::string(n, ' ') + "+"};
    // Each size is timed with a single call, converted from microseconds to milliseconds.
    const double s = us_per_call(1, input, norva_ocr::formula::latex_post_process) / 1e3;
    // Above 8192 spaces the reference is not run, since its time grows quadratically.
    if (n <= 8192) {
      const double r = us_per_call(1, input, latex_reference::latex_post_process) / 1e3;
      std::printf("  n=%7zu scans %8.3f  regex %9.3f\n", n, s, r);
    } else {
      std::printf("  n=%7zu scans %8.3f  regex (skipped: quadratic)\n", n, s);
    }
  }
  return 0;
}
