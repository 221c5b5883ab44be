// Detector and recognizer on rendered text-dense pages: per page, the time spent inside ONNX
// Runtime (the engine's run) against everything else the stages do (resize, normalisation,
// box extraction, crops, batching, CTC decoding).
//
//   python bench/make_pages.py            # renders .deps/bench_data/pages once
//   build/release/bench/bench_stages [pages_dir] [page_count]
//
// Threads: the engine's default (4), or ORT_NUM_THREADS.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "analysis/detection/ort_paddle_det.hpp"
#include "analysis/recognition/ort_paddle_rec.hpp"
#include "norva_ocr/prof.hpp"

#include "bench/bench_util.hpp"

using namespace norva_ocr;
using norva_bench::Clock;
using norva_bench::ms_since;

namespace {

std::string deps_dir() {
  const char* env = std::getenv("NORVA_DEPS_DIR");
  return (env != nullptr && env[0] != '\0') ? env : NORVA_DEPS_DIR;
}

double take_ms(prof::StageId id) {
  return static_cast<double>(prof::accs()[id].total_ns.exchange(0)) / 1e6;
}

struct Totals {
  double det = 0, det_ort = 0, rec = 0, rec_ort = 0;
};

void report(const char* name, const Totals& t, int pages) {
  const double outside_det = t.det - t.det_ort, outside_rec = t.rec - t.rec_ort;
  std::printf("%-10s %3d pages  det %8.1f ms (outside ORT %5.2f%%)  rec %8.1f ms (outside ORT %5.2f%%)  "
              "both: outside ORT %5.2f%%\n",
              name, pages, t.det, 100.0 * outside_det / t.det, t.rec, 100.0 * outside_rec / t.rec,
              100.0 * (outside_det + outside_rec) / (t.det + t.rec));
}

}  // namespace

int main(int argc, char** argv) {
  setenv("PROFILE_STAGES", "1", 1);
  const std::string dir = argc > 1 ? argv[1] : deps_dir() + "/bench_data/pages";
  const int want = argc > 2 ? std::atoi(argv[2]) : 12;
  std::vector<std::string> paths;
  for (int i = 0; static_cast<int>(paths.size()) < want && i < 1000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/page_%03d.png", i);
    if (std::filesystem::exists(dir + name)) paths.push_back(dir + name);
  }
  if (paths.size() < 10) {
    std::fprintf(stderr, "[bench_stages] ERROR: need at least 10 pages in %s (run bench/make_pages.py)\n", dir.c_str());
    return 1;
  }
  std::vector<cv::Mat> pages;
  for (const auto& p : paths) pages.push_back(cv::imread(p, cv::IMREAD_COLOR));

  const std::string models = deps_dir() + "/models/";
  detection::OrtPaddleDet det;
  recognition::OrtPaddleRec rec;
  if (!det.load_model(models + "ch_PP-OCRv4_det_infer.onnx", detection::kDetResizeDefault, detection::DbParams{}) ||
      !rec.load_model(models + "ch_PP-OCRv4_rec_infer.onnx") || !rec.load_dict(models + "ppocr_keys_v1.txt")) {
    std::fprintf(stderr, "[bench_stages] ERROR: models did not load from %s\n", models.c_str());
    return 1;
  }
  setenv("REC_BATCH_N", "8", 1);
  recognition::OrtPaddleRec rec_batched;
  rec_batched.load_model(models + "ch_PP-OCRv4_rec_infer.onnx");
  rec_batched.load_dict(models + "ppocr_keys_v1.txt");

  // Warm-up: first runs allocate the arena and the scratch buffers.
  {
    const auto boxes = det.run(pages[0]);
    rec.run(pages[0], boxes);
    rec_batched.run(pages[0], boxes);
    for (int id = 0; id < prof::kStageCount; ++id) take_ms(static_cast<prof::StageId>(id));
  }

  std::printf("%-4s %6s %6s | %9s %9s %7s | %9s %9s %7s | %9s %9s %7s\n", "page", "size", "boxes", "det ms",
              "ort ms", "out %", "rec ms", "ort ms", "out %", "rec8 ms", "ort ms", "out %");
  Totals single, batched;
  double pre_ms = 0, post_ms = 0, rec_pre_ms = 0, rec_decode_ms = 0;
  for (size_t i = 0; i < pages.size(); ++i) {
    auto t0 = Clock::now();
    const std::vector<Box> boxes = det.run(pages[i]);
    const double det_ms = ms_since(t0);
    const double det_ort = take_ms(prof::kDetInfer);
    pre_ms += take_ms(prof::kDetPre);
    post_ms += take_ms(prof::kDetPost);

    t0 = Clock::now();
    rec.run(pages[i], boxes);
    const double rec_ms = ms_since(t0);
    const double rec_ort = take_ms(prof::kRecInfer);

    t0 = Clock::now();
    rec_batched.run(pages[i], boxes);
    const double rec8_ms = ms_since(t0);
    const double rec8_ort = take_ms(prof::kRecInfer);
    rec_pre_ms += take_ms(prof::kRecPre);
    rec_decode_ms += take_ms(prof::kRecDecode);

    std::printf("%4zu %6d %6zu | %9.1f %9.1f %6.2f%% | %9.1f %9.1f %6.2f%% | %9.1f %9.1f %6.2f%%\n", i,
                pages[i].rows, boxes.size(), det_ms, det_ort, 100.0 * (det_ms - det_ort) / det_ms, rec_ms, rec_ort,
                100.0 * (rec_ms - rec_ort) / rec_ms, rec8_ms, rec8_ort, 100.0 * (rec8_ms - rec8_ort) / rec8_ms);
    single.det += det_ms;
    single.det_ort += det_ort;
    single.rec += rec_ms;
    single.rec_ort += rec_ort;
    batched.det += det_ms;
    batched.det_ort += det_ort;
    batched.rec += rec8_ms;
    batched.rec_ort += rec8_ort;
  }
  std::printf("detector: resize and normalise %.1f ms, map to boxes %.1f ms; recognizer (both runs): crops %.1f ms, "
              "decoding %.1f ms\n", pre_ms, post_ms, rec_pre_ms, rec_decode_ms);
  report("rec N=1", single, static_cast<int>(pages.size()));
  report("rec N=8", batched, static_cast<int>(pages.size()));
  return 0;
}
