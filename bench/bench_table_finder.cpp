// The table finder's own time on real pages: find_tables (rules from the page's pixels and
// columns from its text lines), the check of the model's tables and the merge into a layout, the best of R runs per page.
// bench/table_pages.py --speed writes the inputs (each page's PNG and the lines the engine
// read on it, as {"page": [cols, rows], "lines": [[x0, y0, x1, y1, text], ...]}) and reads the
// last line printed: {"pages": N, "seconds": total of the per-page best, "peak_mb": M}.
//   bench_table_finder REPEAT PAGE.png LINES.json [PAGE.png LINES.json ...]

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "analysis/layout/table_finder.hpp"

namespace {

namespace layout = norva_ocr::layout;

std::vector<layout::FinderLine> load_lines(const std::string& path) {
  std::ifstream in(path);
  const nlohmann::json j = nlohmann::json::parse(in);
  std::vector<layout::FinderLine> lines;
  for (const auto& l : j.at("lines"))
    lines.push_back(layout::FinderLine{l[0].get<float>(), l[1].get<float>(), l[2].get<float>(), l[3].get<float>(),
                                       l[4].get<std::string>()});
  return lines;
}

void add_page_table(std::vector<layout::LayoutBox>& regions, const cv::Mat& page) {
  layout::LayoutBox r;
  r.label = 21;  // table
  const int x1 = page.cols - 1, y1 = page.rows - 1;
  r.box = norva_ocr::Box{norva_ocr::Point{0, 0}, norva_ocr::Point{x1, 0}, norva_ocr::Point{x1, y1},
                         norva_ocr::Point{0, y1}};
  regions.push_back(r);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || (argc - 2) % 2 != 0) {
    std::fprintf(stderr, "usage: bench_table_finder REPEAT PAGE.png LINES.json [PAGE.png LINES.json ...]\n");
    return 2;
  }
  const int repeat = std::max(1, std::atoi(argv[1]));
  double total = 0.0;
  size_t found_total = 0;
  for (int i = 2; i + 1 < argc; i += 2) {
    const cv::Mat page = cv::imread(argv[i], cv::IMREAD_COLOR);
    if (page.empty()) {
      std::fprintf(stderr, "bench_table_finder: cannot read %s\n", argv[i]);
      return 1;
    }
    const std::vector<layout::FinderLine> lines = load_lines(argv[i + 1]);
    double best = 1e30;
    size_t found = 0;
    for (int r = 0; r < repeat; ++r) {
      std::vector<layout::LayoutBox> regions;
      const auto t0 = std::chrono::steady_clock::now();
      const std::vector<layout::FoundTable> tables = layout::find_tables(page, lines);
      // The check of the model's tables, at its dearest: one table region over the whole page.
      regions.clear();
      add_page_table(regions, page);
      layout::unmake_model_tables(regions, lines, tables, page.cols);
      layout::merge_found_tables(regions, tables);
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      best = std::min(best, s);
      found = tables.size();
    }
    total += best;
    found_total += found;
    std::fprintf(stderr, "%s: %.2f ms, %zu tables\n", argv[i], 1e3 * best, found);
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("{\"pages\": %d, \"seconds\": %.6f, \"tables\": %zu, \"peak_mb\": %.1f}\n", (argc - 2) / 2, total,
              found_total, static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}
