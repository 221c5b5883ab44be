// Growth of a table region's post-processing (lines matched to cells, the row shift, the row
// and cell mends) with the number of text lines, on two synthetic shapes:
// - grid: R rows x 4 columns of cells, two words per cell, so lines = 8 R;
// - tall: 18 rows of one cell spanning a region of n lines in 40 columns (a long page whose
//   structure the model could not read).
// For each shape the lines double from 1,000; the figure to read is the time ratio of each
// doubling (2 for linear growth, a little above for n log n, 4 for quadratic), measured in one
// run (the best of three timings each), with the peak resident memory at the end.
//   bench_table_match [largest_lines]

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "analysis/table/table_postprocess.hpp"
#include "bench/bench_util.hpp"

namespace {

namespace table = norva_ocr::table;
using norva_ocr::Box;
using norva_ocr::OCRResultItem;
using norva_ocr::Point;

Box rect(int x0, int y0, int x1, int y1) { return Box{Point{x0, y0}, Point{x1, y0}, Point{x1, y1}, Point{x0, y1}}; }

struct Case {
  table::StructureResult structure;
  std::vector<OCRResultItem> items;
  Box region{};
};

table::StructureResult structure_of(int rows, int cols, int cell_w, int cell_h) {
  table::StructureResult s;
  s.tokens = {"<html>", "<body>", "<table>"};
  for (int r = 0; r < rows; ++r) {
    s.tokens.push_back("<tr>");
    for (int c = 0; c < cols; ++c) {
      s.tokens.push_back("<td></td>");
      const int x0 = c * cell_w, y0 = r * cell_h;
      s.cell_quads.push_back({x0, y0, x0 + cell_w, y0, x0 + cell_w, y0 + cell_h, x0, y0 + cell_h});
    }
    s.tokens.push_back("</tr>");
  }
  for (const char* t : {"</table>", "</body>", "</html>"}) s.tokens.push_back(t);
  s.score = 0.9f;
  return s;
}

OCRResultItem word(int x0, int y0, int x1, int y1) {
  OCRResultItem it;
  it.text = "word";
  it.confidence = 0.9f;
  it.box = rect(x0, y0, x1, y1);
  return it;
}

// Cells 200 x 30 pixels; each holds two words of 20-pixel text side by side.
Case grid(int lines) {
  const int rows = lines / 8;
  Case c;
  c.structure = structure_of(rows, 4, 200, 30);
  for (int r = 0; r < rows; ++r)
    for (int col = 0; col < 4; ++col)
      for (int w = 0; w < 2; ++w) {
        const int x0 = col * 200 + 10 + w * 90;
        c.items.push_back(word(x0, r * 30 + 5, x0 + 80, r * 30 + 25));
      }
  c.region = rect(0, 0, 800, rows * 30);
  return c;
}

// 18 rows of one cell over n lines of words, 40 to a text row, 30 pixels apart.
Case tall(int lines) {
  const int text_rows = lines / 40;
  const int height = text_rows * 30;
  Case c;
  c.structure = structure_of(18, 1, 1200, (height + 17) / 18);
  for (int r = 0; r < text_rows; ++r)
    for (int k = 0; k < 40; ++k) c.items.push_back(word(k * 30, r * 30 + 5, k * 30 + 25, r * 30 + 25));
  c.region = rect(0, 0, 1200, height);
  return c;
}

// Seconds per run: the best of three timings of enough runs to fill a tenth of a second (a
// busy machine only ever slows a run down).
double seconds_for(const Case& c) {
  using norva_bench::Clock;
  int repeats = 1;
  double best = 0.0;
  for (int trial = 0; trial < 3;) {
    const auto t0 = Clock::now();
    size_t sink = 0;
    for (int i = 0; i < repeats; ++i)
      sink += table::slanext_postprocess_region(c.structure, c.items, c.region, {}).cells.size();
    const double s = norva_bench::seconds_since(t0);
    if (sink == 0) std::fprintf(stderr, "no cells\n");
    if (s < 0.1 && repeats < 1024) {
      repeats *= 4;
      continue;
    }
    best = trial++ == 0 ? s / repeats : std::min(best, s / repeats);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int largest = argc > 1 ? std::max(2000, std::atoi(argv[1])) : 128000;
  for (const char* shape : {"grid", "tall"}) {
    double previous = 0.0, first = 0.0;
    size_t first_lines = 0, last_lines = 0;
    std::printf("%s:\n", shape);
    for (int n = 1000; n <= largest; n *= 2) {
      const Case c = std::string(shape) == "grid" ? grid(n) : tall(n);
      const double s = seconds_for(c);
      if (previous > 0.0)
        std::printf("  %7zu lines  %9.2f ms  x%.2f on doubling\n", c.items.size(), s * 1e3, s / previous);
      else
        std::printf("  %7zu lines  %9.2f ms\n", c.items.size(), s * 1e3);
      previous = s;
      if (first == 0.0) first = s, first_lines = c.items.size();
      last_lines = c.items.size();
    }
    // n log n from the first size to the last, for comparison with the time it took.
    const double ratio = static_cast<double>(last_lines) / static_cast<double>(first_lines);
    std::printf("  lines x%.0f: time x%.0f (n log n would be x%.0f, quadratic x%.0f)\n", ratio, previous / first,
                ratio * std::log(static_cast<double>(last_lines)) / std::log(static_cast<double>(first_lines)),
                ratio * ratio);
  }
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak resident memory: %.1f MB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}
