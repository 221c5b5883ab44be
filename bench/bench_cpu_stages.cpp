// Where a page's time goes on the host backend: detection and recognition of the benchmark
// page set through the CPU backend's stages, with the stage timers on, reported per phase
// and as the share spent inside ONNX Runtime.
//   PROFILE_STAGES=1 ORT_NUM_THREADS=1 build/release/bench/bench_cpu_stages [pages_dir]
// Pages come from bench/make_pages.py (default .deps/bench_data/pages).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "norva_ocr/backend/backend.hpp"
#include "norva_ocr/prof.hpp"

#include "bench/bench_util.hpp"

namespace fs = std::filesystem;
using norva_bench::Clock;
using namespace norva_ocr;

// Setup problems (profiling off, no pages) return 2; a stage set that fails to load returns 1.
int main(int argc, char** argv) {
  // Without the stage timers every accumulator stays at zero, so the per-phase breakdown below
  // would report nothing.
  if (!prof::enabled()) {
    std::fprintf(stderr, "[bench_cpu_stages] set PROFILE_STAGES=1\n");
    return 2;
  }
  const std::string deps = NORVA_DEPS_DIR;
  const fs::path pages_dir = argc > 1 ? fs::path(argv[1]) : fs::path(deps) / "bench_data/pages";
  // Sorted so the pages run in the same order on every invocation.
  const std::vector<fs::path> pages = norva_bench::sorted_files(pages_dir, ".png");
  if (pages.empty()) {
    std::fprintf(stderr, "[bench_cpu_stages] no pages in %s: run bench/make_pages.py\n",
                 pages_dir.c_str());
    return 2;
  }

  auto b = backend::make_backend("cpu");
  backend::BackendConfig config;
  config.det = deps + "/models/ch_PP-OCRv4_det_infer.onnx";
  config.rec = deps + "/models/ch_PP-OCRv4_rec_infer.onnx";
  config.dict = deps + "/models/ppocr_keys_v1.txt";
  backend::StageSet stages = b->load_stages(config);
  if (!stages.ok()) return 1;
  auto queue = b->make_queue();

  std::vector<cv::Mat> images;
  for (const auto& p : pages) images.push_back(cv::imread(p.string(), cv::IMREAD_COLOR));
  auto run_page = [&](const cv::Mat& img) {
    // The view borrows the decoded image in host memory; step[0] is its row stride in bytes, which
    // may exceed cols * 3.
    backend::ImageView view{img.data, img.step[0], img.rows, img.cols, backend::kHost};
    std::vector<Box> boxes = stages.detector->run(view, img.rows, img.cols, *queue);
    // Returns the number of recognised lines, which is summed into the line count printed below.
    return stages.recognizer->run(view, boxes, *queue).size();
  };
  // The first page absorbs one-off costs; zeroing both sum and count afterwards keeps them out of
  // the per-phase totals and interval counts.
  run_page(images.front());  // warm-up
  for (auto& a : prof::accs()) {
    a.total_ns.exchange(0);
    a.count.exchange(0);
  }

  size_t lines = 0;
  // Wall time over all pages is the denominator for every share, so timed phases plus "untimed"
  // add up to 100%.
  const auto t0 = Clock::now();
  for (const cv::Mat& img : images) lines += run_page(img);
  const double total_ms = norva_bench::ms_since(t0);

  const char* threads = std::getenv("ORT_NUM_THREADS");
  std::printf("pages %zu, lines %zu, ORT_NUM_THREADS %s, %.1f ms per page\n", images.size(), lines,
              threads ? threads : "(default)", total_ms / images.size());
  double inside = 0, timed = 0;
  // Only the two inference phases count as inside ONNX Runtime. For example, 1000 ms over 10 pages
  // with 400 ms in kDetInfer prints 40.0 ms per page and 40.0%.
  for (int id : {prof::kDetPre, prof::kDetInfer, prof::kDetPost, prof::kRecPre, prof::kRecInfer,
                 prof::kRecDecode}) {
    const double ms = prof::accs()[id].total_ns.load() / 1e6;
    timed += ms;
    if (id == prof::kDetInfer || id == prof::kRecInfer) inside += ms;
    std::printf("  %-10s %9.1f ms per page %6.1f%%  (%llu intervals)\n", prof::kStageNames[id],
                ms / images.size(), 100.0 * ms / total_ms,
                static_cast<unsigned long long>(prof::accs()[id].count.load()));
  }
  // Whatever no stage timer covered, such as the work between stages, is attributed here.
  std::printf("  %-10s %9.1f ms per page %6.1f%%\n", "untimed", (total_ms - timed) / images.size(),
              100.0 * (total_ms - timed) / total_ms);
  // Outside includes the pre-, post- and decode phases as well as the untimed remainder.
  std::printf("inside ONNX Runtime %.1f%%, outside %.1f%%\n", 100.0 * inside / total_ms,
              100.0 * (1.0 - inside / total_ms));
  return 0;
}
