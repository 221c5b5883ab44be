// DB box extraction on real detector probability maps of text-dense pages (written by
// bench/make_bench_data.py). Reports time per page and per box, the ratio to binarising the
// map, and heap allocations per page once the scratch is warm.
//   bench_db_extract [repeats]

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "analysis/detection/db_postprocess.hpp"

#include "bench/alloc_counter.hpp"
#include "bench/bench_util.hpp"

namespace {

using norva_bench::Clock;
using norva_bench::seconds_since;

// prob is the map at model resolution; page_h and page_w are the page size that boxes are scaled
// back to.
struct Page {
  cv::Mat prob;
  int page_h = 0, page_w = 0;
};

// The layout is four int32 values (map rows, map cols, page height, page width) followed by rows *
// cols floats. A short header or body returns false.
bool load_page(const std::filesystem::path& path, Page& page) {
  std::ifstream in(path, std::ios::binary);
  int32_t header[4];
  if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return false;
  // Allocates the map from the header so the body can be read straight into its data.
  page.prob.create(header[0], header[1], CV_32F);
  page.page_h = header[2];
  page.page_w = header[3];
  return static_cast<bool>(in.read(reinterpret_cast<char*>(page.prob.data), page.prob.total() * sizeof(float)));
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const std::filesystem::path dir = std::filesystem::path(NORVA_DEPS_DIR) / "bench_data/db";
  // No extension filter, so every file in the directory must be a map in this format.
  const std::vector<std::filesystem::path> files = norva_bench::sorted_files(dir);
  std::vector<Page> pages(files.size());
  for (size_t i = 0; i < files.size(); ++i)
    if (!load_page(files[i], pages[i])) return std::fprintf(stderr, "cannot read %s\n", files[i].c_str()), 1;
  if (pages.empty()) {
    std::fprintf(stderr, "no maps in %s: run bench/make_bench_data.py first\n", dir.c_str());
    return 1;
  }

  // The detector's defaults: binarise above 0.2, box threshold 0.45, unclip ratio 1.4.
  constexpr float kThresh = 0.2f, kBoxThresh = 0.45f, kUnclip = 1.4f;
  // These scratch buffers outlive every call, so extract reuses their capacity. That reuse is what
  // lets the measured allocations per page fall once they have grown.
  cv::Mat bitmap, mask;
  std::vector<cv::Point> points;
  std::vector<std::vector<cv::Point>> contours;
  std::vector<cv::Vec4i> hierarchy;
  auto extract = [&](const Page& p) {
    return norva_ocr::detection::extract_boxes_from_bitmap(p.prob, bitmap, p.page_h, p.page_w, p.prob.rows,
                                                           p.prob.cols, kBoxThresh, kUnclip, 3.0f, 5.0f,
                                                           points, mask, contours, hierarchy);
  };

  size_t boxes = 0;
  // One pass per page, so boxes / pages is the boxes-per-page figure used in the per-box numbers.
  for (const Page& p : pages) {  // warm-up: scratch reaches its working size
    bitmap = p.prob > kThresh;
    boxes += extract(p).size();
  }
  double binarise_s = 0.0, extract_s = 0.0;
  long allocations = 0;
  for (int r = 0; r < repeats; ++r) {
    for (const Page& p : pages) {
      auto t0 = Clock::now();
      // The map is binarised again every run because bitmap is shared scratch. It is timed
      // separately and kept out of the allocation count.
      bitmap = p.prob > kThresh;
      binarise_s += seconds_since(t0);
      // The counter is read only around extract, so allocations made by binarisation and by
      // printing are excluded.
      const long before = norva_bench::allocations();
      t0 = Clock::now();
      const auto result = extract(p);
      extract_s += seconds_since(t0);
      allocations += norva_bench::allocations() - before;
    }
  }
  // With 10 pages, 20 repeats and 500 warm-up boxes, runs is 200 and the per-box divisor is 200 *
  // 500 / 10 = 10000.
  const double runs = static_cast<double>(repeats) * pages.size();
  std::printf("bench_db_extract: %zu pages (map %dx%d), %.1f boxes per page, %d repeats\n", pages.size(),
              pages[0].prob.rows, pages[0].prob.cols, static_cast<double>(boxes) / pages.size(), repeats);
  std::printf("  binarise  %8.1f us per page\n", 1e6 * binarise_s / runs);
  std::printf("  extract   %8.1f us per page, %.2f us per box, %.1fx the binarisation\n", 1e6 * extract_s / runs,
              1e6 * extract_s / (runs * boxes / pages.size()), extract_s / binarise_s);
  // The allocation counts come from the operator new replacement in alloc_counter.hpp, which this
  // file includes.
  std::printf("  heap allocations through operator new: %.1f per page (%.2f per box)\n", allocations / runs,
              allocations / (runs * boxes / pages.size()));
  return 0;
}
