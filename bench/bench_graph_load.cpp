// Load and compile time of exported graphs, as a stage meets them when it loads: a fresh
// MpsEngine per repeat reads the export (load) and builds and compiles its graph for each
// batch size (prepare). Everything an export is checked against happens here, never per run.
//   bench_graph_load [repeats] [fp16] EXPORT_DIR[:batch,batch,...] ...
// Prints, per export, the median load time and the median prepare time of each batch size.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "apple/mps_engine.hpp"
#include "bench/bench_util.hpp"

using namespace norva_ocr;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::vector<int> batches_of(const std::string& list) {
  std::vector<int> out;
  for (size_t at = 0; at < list.size();) {
    const size_t comma = std::min(list.find(',', at), list.size());
    out.push_back(std::max(1, std::atoi(list.substr(at, comma - at).c_str())));
    at = comma + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s REPEATS FP16 EXPORT_DIR[:batch,...] ...\n", argv[0]);
    return 2;
  }
  const int repeats = std::max(1, std::atoi(argv[1]));
  const bool fp16 = std::atoi(argv[2]) != 0;
  for (int a = 3; a < argc; ++a) {
    const std::string arg = argv[a];
    const size_t colon = arg.rfind(':');
    const std::string dir = colon == std::string::npos ? arg : arg.substr(0, colon);
    const std::vector<int> batches = colon == std::string::npos ? std::vector<int>{1} : batches_of(arg.substr(colon + 1));
    std::vector<double> load_ms;
    std::vector<std::vector<double>> prepare_ms(batches.size());
    for (int r = 0; r < repeats; ++r) {
      apple::MpsEngine engine;
      auto t0 = norva_bench::Clock::now();
      if (!engine.load(dir)) return 1;  // the engine said why
      load_ms.push_back(norva_bench::ms_since(t0));
      engine.set_fp16(fp16);
      for (size_t b = 0; b < batches.size(); ++b) {
        t0 = norva_bench::Clock::now();
        if (!engine.prepare(batches[b])) return 1;
        prepare_ms[b].push_back(norva_bench::ms_since(t0));
      }
    }
    std::printf("%s (%s, %d repeats): load %.2f ms", dir.c_str(), fp16 ? "fp16" : "fp32", repeats, median(load_ms));
    for (size_t b = 0; b < batches.size(); ++b)
      std::printf("; prepare(%d) %.2f ms", batches[b], median(prepare_ms[b]));
    std::printf("\n");
  }
  return 0;
}
