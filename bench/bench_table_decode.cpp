// Host structure decoder of the table model on the synthetic random weights and features
// (tests/models/models_table.py). Reports time per region and per decoding step, and the
// ratio of a whole step to the T x N std::tanh calls a plain attention would make per step
// (measured in the same run, so the ratio holds on a busy machine). The vector tanh and
// vector row updates took this ratio from 3.5 to 0.56.
//   bench_table_decode [repeats]

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "analysis/table/slanext_decoder.hpp"
#include "bench/bench_util.hpp"

int main(int argc, char** argv) {
  namespace table = norva_ocr::table;
  using norva_bench::Clock;
  using norva_bench::seconds_since;
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string dir = std::string(NORVA_DEPS_DIR) + "/test_models/";
  table::SlanextDecoderWeights w;
  if (!w.load(dir + "table_decoder_random.bin")) return 1;
  std::vector<float> features(table::kSlanextPositions * table::kSlanextChannels);
  std::ifstream in(dir + "table_features_random.bin", std::ios::binary);
  if (!in.read(reinterpret_cast<char*>(features.data()),
               static_cast<std::streamsize>(features.size() * sizeof(float)))) {
    std::fprintf(stderr, "no features: run tests/models/make_test_models.py first\n");
    return 1;
  }
  const table::CharDict dict = table::CharDict::from_text(table::DEFAULT_DICT_TEXT);

  table::StructureResult r = table::slanext_host_decode(features.data(), w, dict, 488, 488);  // warm
  const size_t steps = r.tokens.size() - 6;
  auto t0 = Clock::now();
  for (int i = 0; i < repeats; ++i) r = table::slanext_host_decode(features.data(), w, dict, 488, 488);
  const double per_region = seconds_since(t0) / repeats;

  // The attention's tanh work of one step alone: T x N evaluations.
  std::vector<float> p(table::kSlanextPositions * table::kSlanextHidden, 0.3f);
  volatile float sink = 0.0f;
  const int tanh_reps = 200;
  t0 = Clock::now();
  for (int k = 0; k < tanh_reps; ++k) {
    float s = 0.0f;
    for (size_t i = 0; i < p.size(); ++i) s += std::tanh(p[i] + static_cast<float>(k) * 1e-3f);
    sink = sink + s;
  }
  const double tanh_step = seconds_since(t0) / tanh_reps;

  const double per_step = per_region / static_cast<double>(steps);
  std::printf("table decode: %zu steps, %.2f ms/region, %.1f us/step\n", steps, per_region * 1e3,
              per_step * 1e6);
  std::printf("plain std::tanh attention alone: %.1f us/step; whole step / that = %.2f\n",
              tanh_step * 1e6, per_step / tanh_step);
  std::printf("501-step region estimate: %.1f ms\n", per_step * 501 * 1e3);
  return 0;
}
