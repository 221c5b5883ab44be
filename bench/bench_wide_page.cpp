// A page wider than the Apple backend's largest texture side (160 x 16500, four printed
// lines; tests/support/wide_page.hpp) through the pipeline on the CPU backend and on the Apple
// backend, which scales it down to 16384 on the host before upload: ms per page for each, the
// host scaling alone, and the page's first 16000 columns (within the limit, read as they are)
// on the Apple backend for comparison. Also the cost of the staging ring's in-use query that
// every device upload now makes.
//
//   build/release/bench/bench_wide_page [repeat]     (needs .deps/test_models)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "apple/backend/apple_backend.hpp"
#include "apple/memory/metal_allocator.hpp"
#include "cpu/cpu_backend.hpp"
#include "pipeline/unified/unified_ocr_pipeline.hpp"

#include "bench/bench_util.hpp"
#include "tests/support/wide_page.hpp"

using namespace norva_ocr;
using norva_bench::Clock;
using norva_bench::deps_dir;
using norva_bench::ms_since;

namespace {

backend::BackendConfig cpu_config() {
  const std::string models = deps_dir() + "/models/";
  backend::BackendConfig c;
  c.det = models + "ppocrv6_det.onnx";
  c.rec = models + "ppocrv6_rec.onnx";
  c.cls = models + "ppocrv5_cls.onnx";
  c.dict = models + "ppocrv6_dict.txt";
  c.ep.provider = "cpu";
  return c;
}

backend::BackendConfig apple_config() {
  const std::string exports = deps_dir() + "/test_models/";
  backend::BackendConfig c = cpu_config();
  c.det = exports + "graph_exports/ppocrv6_det";
  c.rec = exports + "apple_rec/ppocrv6_small";
  c.cls = exports + "graph_exports/ppocrv5_cls";
  c.engine_mode = backend::kModeNative;
  return c;
}

// Mean ms per page over `repeat` runs after one warm-up run; the item count of the last.
double time_pages(pipeline::UnifiedOcrPipeline& p, const cv::Mat& page, int repeat, size_t& items) {
  items = p.run(page).size();
  const auto t0 = Clock::now();
  for (int i = 0; i < repeat; ++i) items = p.run(page).size();
  return ms_since(t0) / repeat;
}

}  // namespace

int main(int argc, char** argv) {
  const int repeat = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const cv::Mat wide = norva_test::wide_page();
  const cv::Mat within = wide(cv::Rect(0, 0, 16000, wide.rows)).clone();

  const pipeline::PageScale scale = pipeline::fit_page(wide.rows, wide.cols, 16384);
  cv::Mat scaled;
  const auto t_scale = Clock::now();
  for (int i = 0; i < repeat; ++i)
    cv::resize(wide, scaled, cv::Size(scale.scaled_cols, scale.scaled_rows), 0, 0, cv::INTER_AREA);
  const double scale_ms = ms_since(t_scale) / repeat;

  cpu::CpuBackend cpu;
  pipeline::UnifiedOcrPipeline on_cpu(cpu, cpu.load_stages(cpu_config()), cpu.make_queue());
  apple::AppleBackend apple;
  pipeline::UnifiedOcrPipeline on_apple(apple, apple.load_stages(apple_config()), apple.make_queue());

  size_t cpu_items = 0, apple_items = 0, within_items = 0;
  const double cpu_ms = time_pages(on_cpu, wide, repeat, cpu_items);
  const double apple_ms = time_pages(on_apple, wide, repeat, apple_items);
  const double within_ms = time_pages(on_apple, within, repeat, within_items);

  auto allocator = apple::shared_allocator();
  void* page = allocator->allocate(1 << 20);
  constexpr int kQueries = 1000000;
  bool any = false;
  const auto t_query = Clock::now();
  for (int i = 0; i < kQueries; ++i) any = allocator->in_use(page) || any;
  const double query_us = ms_since(t_query) * 1e3 / kQueries;
  allocator->free(page);

  std::printf("wide page %dx%d (read at %dx%d on apple), %d run(s) each\n", wide.rows, wide.cols, scale.scaled_rows,
              scale.scaled_cols, repeat);
  std::printf("  %-34s %9.1f ms  %zu item(s)\n", "cpu backend", cpu_ms, cpu_items);
  std::printf("  %-34s %9.1f ms  %zu item(s)  x%.2f of cpu\n", "apple backend (scaled on the host)", apple_ms,
              apple_items, apple_ms / cpu_ms);
  std::printf("  %-34s %9.1f ms  (%.1f%% of the apple page)\n", "  of which host scaling", scale_ms,
              100.0 * scale_ms / apple_ms);
  std::printf("  %-34s %9.1f ms  %zu item(s)\n", "apple, first 16000 columns", within_ms, within_items);
  std::printf("staging ring in-use query: %.3f us per upload%s\n", query_us, any ? " (in use!)" : "");
  return 0;
}
