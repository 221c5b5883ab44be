// Reading order on a dense two-column page: 500 text items, 60 layout regions (header,
// titles, paragraphs, pictures with captions, notes, footer, a supplementary region).
// Reports time per page for the whole reading order and for the XY-cut alone, and heap
// allocations per XY-cut call over the page's 60 region boxes (expected: 0, the cut runs
// in its stack arena). Then the learned order with the shipped model (models/
// reading_order.onnx) on the page's first 80, 160 and 320 items (320 is the most it takes):
// pair rows, model and ordering, against the rules on the same items, in one run.
//   bench_reading_order [pages]

#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include "analysis/layout/order_model.hpp"
#include "pipeline/unified/layout_geometry.hpp"
#include "pipeline/unified/learned_order.hpp"
#include "pipeline/unified/reading_order.hpp"
#include "pipeline/unified/xy_cut.hpp"

#include "bench/alloc_counter.hpp"
#include "bench/bench_util.hpp"

namespace {

using norva_ocr::Box;
using norva_ocr::OCRResultItem;
using norva_ocr::layout::LayoutBox;
namespace layout = norva_ocr::layout;
using norva_bench::Clock;
using norva_bench::allocations;
using norva_bench::seconds_since;

constexpr int kItems = 500;
constexpr int kRegions = 60;
constexpr int kLine = 22;  // line pitch in pixels

Box rect(int x0, int y0, int x1, int y1) { return Box{{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}}; }

struct Page {
  std::vector<OCRResultItem> items;
  std::vector<LayoutBox> layout;

  // A region of `lines` lines of `per_line` items each, `width` wide at (x, y); returns
  // the y below it.
  int add_block(int32_t label, int x, int y, int width, int lines, int per_line) {
    LayoutBox r;
    r.label = label;
    r.score = 0.9f;
    r.box = rect(x, y, x + width, y + lines * kLine);
    const int32_t id = static_cast<int32_t>(layout.size());
    layout.push_back(r);
    const int word = width / per_line;
    for (int l = 0; l < lines; ++l)
      for (int w = 0; w < per_line; ++w) {
        OCRResultItem it;
        it.box = rect(x + w * word + 2, y + l * kLine + 2, x + (w + 1) * word - 4, y + l * kLine + 18);
        it.layout_id = id;
        items.push_back(it);
      }
    return y + lines * kLine + 12;
  }
};

Page make_page() {
  using namespace layout;
  Page p;
  p.add_block(kLabelHeaderImage, 0, 5, 36, 1, 1);
  p.add_block(kLabelHeader, 40, 10, 1160, 1, 4);
  p.add_block(kLabelAsideText, 1204, 400, 30, 1, 1);
  int y = p.add_block(kLabelDocTitle, 200, 50, 840, 2, 3);
  const int top = y;
  for (int col = 0; col < 2; ++col) {
    const int x = 40 + col * 600;
    y = top;
    for (int block = 0; block < 13; ++block) {
      if (block == 4 && col == 0) {
        y = p.add_block(kLabelImage, x, y, 560, 8, 1);
        y = p.add_block(kLabelFigureTitle, x, y, 400, 1, 3);
        continue;
      }
      if (block == 7 && col == 1) {
        y = p.add_block(kLabelFigureTitle, x, y, 400, 1, 3);
        y = p.add_block(kLabelTable, x, y, 560, 6, 4);
        continue;
      }
      y = p.add_block(kLabelParagraphTitle, x, y, 300, 1, 2);
      y = p.add_block(kLabelText, x, y, 560, 1 + (block + col) % 3, 7);
    }
  }
  p.add_block(kLabelFootnote, 40, 1640, 1160, 2, 3);
  p.add_block(kLabelFooter, 40, 1700, 1100, 1, 2);
  p.add_block(kLabelNumber, 1160, 1700, 40, 1, 1);
  // Items outside every region go to the supplementary region, as the pipeline assigns them.
  LayoutBox supplementary;
  supplementary.label = norva_ocr::layout::kSupplementaryLabel;
  const int outside = kItems - static_cast<int>(p.items.size());
  supplementary.box = rect(0, 1400, 1240, 1400 + (outside / 18 + 1) * kLine);
  const int32_t sid = static_cast<int32_t>(p.layout.size());
  p.layout.push_back(supplementary);
  for (int k = 0; k < outside; ++k) {
    OCRResultItem it;
    const int x = 20 + (k % 18) * 66, y = 1402 + (k / 18) * kLine;
    it.box = rect(x, y, x + 58, y + 18);
    it.layout_id = sid;
    p.items.push_back(it);
  }
  if (p.items.size() > kItems) std::printf("note: %zu items trimmed to %d\n", p.items.size(), kItems);
  p.items.resize(kItems);
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  const int pages = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  const Page page = make_page();
  std::printf("page: %zu items, %zu regions\n", page.items.size(), page.layout.size());
  if (page.layout.size() != kRegions) std::printf("note: expected %d regions\n", kRegions);

  long checksum = 0;
  std::vector<LayoutBox> layout_copy;
  for (int warm = 0; warm < 50; ++warm) {
    layout_copy = page.layout;
    checksum += layout::assign_reading_order_for_results(page.items, layout_copy, 1).front();
  }
  auto t0 = Clock::now();
  for (int i = 0; i < pages; ++i) {
    layout_copy = page.layout;  // the call writes line metrics
    checksum += layout::assign_reading_order_for_results(page.items, layout_copy, 1).back();
  }
  const double order_us = seconds_since(t0) / pages * 1e6;

  std::vector<layout::BBox> boxes;
  for (const auto& r : page.layout) boxes.push_back(layout::bounds_of(r.box));
  std::vector<int> indices(boxes.size());
  std::iota(indices.begin(), indices.end(), 0);
  std::vector<int> out;
  out.reserve(boxes.size());
  const long before = allocations();
  t0 = Clock::now();
  for (int i = 0; i < pages; ++i) {
    out.clear();
    layout::recursive_xy_cut(boxes, indices, out, 1);
    checksum += out.front();
  }
  const double cut_us = seconds_since(t0) / pages * 1e6;
  const double cut_allocs = static_cast<double>(allocations() - before) / pages;

  std::printf("reading order: %.1f us/page (%d pages)\n", order_us, pages);
  std::printf("xy-cut of %zu region boxes: %.2f us/call, %.2f heap allocations/call\n", boxes.size(), cut_us,
              cut_allocs);
  layout::OrderModel model;
  const std::string model_path = std::string(NORVA_SOURCE_DIR) + "/models/reading_order.onnx";
  const std::string error = model.load(model_path, layout::kPairFeatureCount);
  if (!error.empty()) {
    std::printf("learned order skipped: %s\n", error.c_str());
  } else {
    for (const size_t n : {size_t{80}, size_t{160}, layout::kMaxLearnedLines}) {
      const std::vector<OCRResultItem> items(page.items.begin(), page.items.begin() + static_cast<std::ptrdiff_t>(n));
      const int runs = std::max(1, pages / 100);
      double rules_s = 0, learned_s = 0;
      for (int i = 0; i < runs; ++i) {  // interleaved, so both see the same load
        layout_copy = page.layout;
        auto t = Clock::now();
        checksum += layout::assign_reading_order_for_results(items, layout_copy, 1).back();
        rules_s += seconds_since(t);
        layout_copy = page.layout;
        t = Clock::now();
        const layout::LearnedOrder learned = layout::learned_reading_order(items, layout_copy, 1, model);
        learned_s += seconds_since(t);
        checksum += learned.order.back();
        if (!learned.failure.empty()) std::printf("learned order failed: %s\n", learned.failure.c_str());
      }
      std::printf("learned order of %zu items (%zu pairs): %.2f ms/page (rules alone %.3f ms), %d pages\n", n,
                  n * (n - 1) / 2, learned_s / runs * 1e3, rules_s / runs * 1e3, runs);
    }
  }
  std::printf("checksum %ld\n", checksum);
  return 0;
}
