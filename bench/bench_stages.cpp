// Detector and recognizer on rendered text-dense pages (PP-OCRv6 small by default): per page,
// the time inside ONNX Runtime (the model runs) against everything else on the page's critical
// path (resize, normalisation, box extraction, crops, batching, CTC decoding), with the
// recognizer's crops prepared and decoded on the caller's thread ("one by one") and on its
// helper thread while the model runs ("overlapped", the default), at 1 and 4 intra-op threads,
// all in one run; idle session threads spin, as by default, except in the "ORT_SPIN=0" rows.
// "before" is one by one, as the engine ran before the overlap; every row of a group is
// compared with it. The modes take turns page by page, so a busy machine slows them alike.
//
//   python bench/make_pages.py            # renders .deps/bench_data/pages once
//   build/release/bench/bench_stages [pages_dir] [page_count] [v6|v6-tiny|v4]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "analysis/detection/ort_paddle_det.hpp"
#include "analysis/recognition/ort_paddle_rec.hpp"
#include "norva_ocr/prof.hpp"

#include "bench/bench_util.hpp"

using namespace norva_ocr;
using norva_bench::Clock;
using norva_bench::deps_dir;
using norva_bench::ms_since;

namespace {

double take_ms(prof::StageId id) {
  return static_cast<double>(prof::accs()[id].total_ns.exchange(0)) / 1e6;
}

struct ModelSet {
  const char* name;
  const char* det;
  const char* rec;
  const char* dict;
};
constexpr ModelSet kModelSets[] = {
    {"v6", "ppocrv6_det.onnx", "ppocrv6_rec.onnx", "ppocrv6_dict.txt"},
    {"v6-tiny", "ppocrv6_tiny_det.onnx", "ppocrv6_tiny_rec.onnx", "ppocrv6_tiny_dict.txt"},
    {"v4", "ch_PP-OCRv4_det_infer.onnx", "ch_PP-OCRv4_rec_infer.onnx", "ppocr_keys_v1.txt"},
};

struct Mode {
  const char* name;
  int threads;
  int batch;
  bool overlap;
  bool spin;
  std::unique_ptr<detection::OrtPaddleDet> det;
  std::unique_ptr<recognition::OrtPaddleRec> rec;
  // Totals over the pages, in ms: wall time of the stages, their model runs, and the work of
  // the phases around the runs wherever it ran.
  double det_ms = 0, det_ort = 0, det_rest = 0, rec_ms = 0, rec_ort = 0, crops = 0, decoding = 0;
};

// Engines read the thread count and the batch size when they are built.
bool load(Mode& m, const std::string& models, const ModelSet& set) {
  setenv("ORT_NUM_THREADS", std::to_string(m.threads).c_str(), 1);
  setenv("REC_BATCH_N", std::to_string(m.batch).c_str(), 1);
  setenv("ORT_SPIN", m.spin ? "1" : "0", 1);
  m.det = std::make_unique<detection::OrtPaddleDet>();
  m.rec = std::make_unique<recognition::OrtPaddleRec>();
  m.rec->set_overlap(m.overlap);
  return m.det->load_model(models + set.det, detection::kDetResizeDefault, detection::DbParams{}) &&
         m.rec->load_model(models + set.rec) && m.rec->load_dict(models + set.dict);
}

void run_page(Mode& m, const cv::Mat& page, bool count) {
  auto t0 = Clock::now();
  const std::vector<Box> boxes = m.det->run(page);
  const double det_ms = ms_since(t0);
  const double det_ort = take_ms(prof::kDetInfer);
  const double det_rest = take_ms(prof::kDetPre) + take_ms(prof::kDetPost);
  t0 = Clock::now();
  m.rec->run(page, boxes);
  const double rec_ms = ms_since(t0);
  const double rec_ort = take_ms(prof::kRecInfer);
  const double crops = take_ms(prof::kRecPre);
  const double decoding = take_ms(prof::kRecDecode);
  if (!count) return;
  m.det_ms += det_ms;
  m.det_ort += det_ort;
  m.det_rest += det_rest;
  m.rec_ms += rec_ms;
  m.rec_ort += rec_ort;
  m.crops += crops;
  m.decoding += decoding;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("PROFILE_STAGES", "1", 1);
  const std::string dir = argc > 1 ? argv[1] : deps_dir() + "/bench_data/pages";
  const int want = argc > 2 ? std::atoi(argv[2]) : 12;
  const std::string set_name = argc > 3 ? argv[3] : "v6";
  const ModelSet* set = nullptr;
  for (const ModelSet& s : kModelSets)
    if (set_name == s.name) set = &s;
  if (set == nullptr) {
    std::fprintf(stderr, "[bench_stages] ERROR: unknown model set %s (v6, v6-tiny, v4)\n", set_name.c_str());
    return 1;
  }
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
  std::vector<Mode> modes;
  // Each group starts with its "before" row.
  for (int threads : {1, 4}) {
    modes.push_back({"before", threads, 1, false, true});
    modes.push_back({"overlapped", threads, 1, true, true});
    if (threads > 1) modes.push_back({"ORT_SPIN=0", threads, 1, true, false});  // one thread: no pool to spin
  }
  modes.push_back({"before", 4, 8, false, true});
  modes.push_back({"overlapped", 4, 8, true, true});
  for (Mode& m : modes)
    if (!load(m, models, *set)) {
      std::fprintf(stderr, "[bench_stages] ERROR: %s models did not load from %s\n", set->name, models.c_str());
      return 1;
    }
  // Warm-up: first runs allocate the arenas and the scratch buffers.
  for (Mode& m : modes) run_page(m, pages[0], false);

  for (size_t i = 0; i < pages.size(); ++i)
    for (size_t k = 0; k < modes.size(); ++k) run_page(modes[(i + k) % modes.size()], pages[i], true);

  const double n = static_cast<double>(pages.size());
  auto page_ms = [&](const Mode& m) { return (m.det_ms + m.rec_ms) / n; };
  auto outside = [&](const Mode& m) { return 1.0 - (m.det_ort + m.rec_ort) / (m.det_ms + m.rec_ms); };
  std::printf("bench_stages: %zu pages, model set %s; per page in ms; outside = share of the page time not in\n"
              "model runs; det/rec rest = stage time outside its model runs (the critical path); crops and\n"
              "decoding = the recognizer's work around its runs, wherever it ran\n", pages.size(), set->name);
  std::printf("%-3s %-3s %-11s | %8s %9s %9s %8s | %8s %8s | %8s %8s\n", "thr", "N", "recognizer", "pages/s",
              "page ms", "in ORT", "outside", "det rest", "rec rest", "crops", "decoding");
  size_t before = 0;
  for (size_t k = 0; k < modes.size(); ++k) {
    const Mode& m = modes[k];
    if (!m.overlap) before = k;
    std::printf("%-3d %-3d %-11s | %8.3f %9.1f %9.1f %7.2f%% | %8.1f %8.1f | %8.1f %8.1f", m.threads, m.batch, m.name,
                1000.0 / page_ms(m), page_ms(m), (m.det_ort + m.rec_ort) / n, 100.0 * outside(m),
                (m.det_ms - m.det_ort) / n, (m.rec_ms - m.rec_ort) / n, m.crops / n, m.decoding / n);
    if (k != before) {
      const Mode& b = modes[before];
      std::printf("  pages/s x%.3f, outside -%.2f points", page_ms(b) / page_ms(m), 100.0 * (outside(b) - outside(m)));
    }
    std::printf("\n");
  }
  return 0;
}
