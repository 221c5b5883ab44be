// Region router on a dense page: 500 text boxes, 60 layout regions of mixed labels, some
// overlapping. Reports time per page and heap allocations per page once the router and the
// plan are warm (expected: 0).
//   bench_router [pages]

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "pipeline/unified/region_router.hpp"

#include "bench/alloc_counter.hpp"
#include "bench/bench_util.hpp"

namespace {

using norva_ocr::Box;
using norva_ocr::Point;
using norva_ocr::layout::LayoutBox;
namespace router = norva_ocr::router;

Box rect(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
  return Box{Point{x0, y0}, Point{x1, y0}, Point{x1, y1}, Point{x0, y1}};
}

// 6 columns x 10 rows of 300 x 280 regions on a 2000 x 3000 page; every seventh region is
// widened into its right neighbour so that the pair rules have work to do.
std::vector<LayoutBox> make_regions() {
  const int32_t labels[] = {router::kLabelText,  router::kLabelTable, router::kLabelText,
                            router::kLabelImage, router::kLabelDisplayFormula,
                            router::kLabelText,  router::kLabelChart, router::kLabelInlineFormula};
  std::vector<LayoutBox> regions;
  for (int r = 0; r < 10; ++r)
    for (int c = 0; c < 6; ++c) {
      const int i = r * 6 + c;
      LayoutBox b;
      b.label = labels[i % 8];
      b.score = 0.25f + 0.7f * static_cast<float>((i * 37) % 100) / 100.0f;
      const int32_t x0 = 20 + c * 320, y0 = 20 + r * 295;
      const int32_t x1 = x0 + 300 + (i % 7 == 0 ? 150 : 0);
      b.box = rect(x0, y0, x1, y0 + 280);
      regions.push_back(b);
    }
  return regions;
}

// 500 line boxes, most inside regions, a few between them.
std::vector<Box> make_text_boxes() {
  std::vector<Box> boxes;
  for (int i = 0; i < 500; ++i) {
    const int region = i % 60, line = i / 60;
    const int32_t x0 = 30 + (region % 6) * 320 + (i % 3) * 7;
    const int32_t y0 = 30 + (region / 6) * 295 + line * 30 + (i % 5 == 0 ? 270 : 0);
    boxes.push_back(rect(x0, y0, x0 + 120 + (i % 11) * 12, y0 + 22));
  }
  return boxes;
}

double time_pages(const router::ZanRouter& r, const std::vector<Box>& boxes,
                  const std::vector<LayoutBox>& regions, router::RoutingPlan& plan, int pages,
                  long& allocations) {
  const long before = norva_bench::allocations();
  const auto t0 = norva_bench::Clock::now();
  for (int p = 0; p < pages; ++p) r.classify(boxes, regions, plan);
  const double us = norva_bench::seconds_since(t0) * 1e6;
  allocations = norva_bench::allocations() - before;
  return us / pages;
}

}  // namespace

int main(int argc, char** argv) {
  const int pages = argc > 1 ? std::atoi(argv[1]) : 2000;
  const std::vector<LayoutBox> regions = make_regions();
  const std::vector<Box> boxes = make_text_boxes();
  const router::ZanRouter r;
  router::RoutingPlan plan;

  long warm_allocations = 0, allocations = 0, empty_allocations = 0;
  time_pages(r, boxes, regions, plan, 1, warm_allocations);
  const double us = time_pages(r, boxes, regions, plan, pages, allocations);
  const double us_no_regions = time_pages(r, boxes, {}, plan, pages, empty_allocations);

  r.classify(boxes, regions, plan);
  std::printf("[bench_router] page: %zu text boxes, %zu regions -> %zu table, %zu formula, "
              "%zu visual, %zu boxes on the text path\n",
              boxes.size(), regions.size(), plan.table_regions.size(), plan.formula_regions.size(), plan.visual_regions.size(),
              plan.text_boxes.size());
  std::printf("[bench_router] classify: %.2f us/page over %d pages (%.1f x a page without regions)\n",
              us, pages, us / us_no_regions);
  std::printf("[bench_router] allocations: first page %ld, then %.3f per page\n", warm_allocations,
              static_cast<double>(allocations) / pages);
  return 0;
}
