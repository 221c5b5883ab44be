// Greedy CTC decoding of real recognizer logits (written by bench/make_bench_data.py) over
// the real dictionary. Reports time per line and per step, and ratios to a plain first-maximum
// scan of each row (the straightforward decoder), to one vectorisable read of the same logits
// (the memory floor) and to decoding precomputed argmax results.
//   bench_ctc_decode [repeats]

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "analysis/recognition/ctc_decode.hpp"
#include "bench/bench_util.hpp"

namespace {

using norva_bench::Clock;
using norva_bench::seconds_since;

struct Line {
  int steps = 0, classes = 0;
  std::vector<float> logits;
  std::vector<int> argmax;
  std::vector<float> maxima;
};

bool load_line(const std::filesystem::path& path, Line& line) {
  std::ifstream in(path, std::ios::binary);
  int32_t header[2];
  if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return false;
  line.steps = header[0];
  line.classes = header[1];
  line.logits.resize(static_cast<size_t>(header[0]) * header[1]);
  return static_cast<bool>(in.read(reinterpret_cast<char*>(line.logits.data()), line.logits.size() * sizeof(float)));
}

}  // namespace

int main(int argc, char** argv) {
  namespace rec = norva_ocr::recognition;
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  const std::filesystem::path deps(NORVA_DEPS_DIR);
  const std::filesystem::path dir = deps / "bench_data/ctc";
  std::vector<std::string> labels = {"blank"};
  if (!rec::load_label_dict((deps / "models/ppocr_keys_v1.txt").string(), labels)) return 1;
  const std::vector<std::filesystem::path> files = norva_bench::sorted_files(dir, ".bin");
  std::vector<Line> lines(files.size());
  for (size_t i = 0; i < files.size(); ++i)
    if (!load_line(files[i], lines[i])) return std::fprintf(stderr, "cannot read %s\n", files[i].c_str()), 1;
  if (lines.empty()) {
    std::fprintf(stderr, "no logits in %s: run bench/make_bench_data.py first\n", dir.c_str());
    return 1;
  }

  std::vector<std::string> truth;
  std::ifstream texts(dir / "texts.txt");
  for (std::string t; std::getline(texts, t);) truth.push_back(t);
  size_t exact = 0, steps = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    Line& l = lines[i];
    exact += i < truth.size() && rec::ctc_greedy_decode_raw(l.logits.data(), l.steps, l.classes, labels).first == truth[i];
    steps += static_cast<size_t>(l.steps);
    for (int t = 0; t < l.steps; ++t) {
      const float* row = &l.logits[static_cast<size_t>(t) * l.classes];
      const int best = static_cast<int>(std::max_element(row, row + l.classes) - row);
      l.argmax.push_back(best);
      l.maxima.push_back(row[best]);
    }
  }

  auto scan_decode = [&](const Line& l) {
    std::vector<int> indices(l.steps);
    std::vector<float> maxima(l.steps);
    for (int t = 0; t < l.steps; ++t) {
      const float* row = &l.logits[static_cast<size_t>(t) * l.classes];
      int best = 0;
      for (int c = 1; c < l.classes; ++c)
        if (row[c] > row[best]) best = c;
      indices[t] = best;
      maxima[t] = row[best];
    }
    return rec::ctc_greedy_decode(indices.data(), maxima.data(), l.steps, labels);
  };
  auto plain_read = [](const Line& l) {
    float lanes[8] = {};
    for (size_t i = 0; i + 8 <= l.logits.size(); i += 8)
      for (int j = 0; j < 8; ++j) lanes[j] += l.logits[i + j];
    return lanes[0] + lanes[7];
  };

  double raw_s = 0.0, scan_s = 0.0, argmax_s = 0.0, read_s = 0.0;
  float sink = 0.0f;
  for (int r = 0; r < repeats; ++r) {
    for (const Line& l : lines) {
      auto t0 = Clock::now();
      sink += rec::ctc_greedy_decode_raw(l.logits.data(), l.steps, l.classes, labels).second;
      raw_s += seconds_since(t0);
      t0 = Clock::now();
      sink += rec::ctc_greedy_decode(l.argmax.data(), l.maxima.data(), l.steps, labels).second;
      argmax_s += seconds_since(t0);
      t0 = Clock::now();
      sink += scan_decode(l).second;
      scan_s += seconds_since(t0);
      t0 = Clock::now();
      sink += plain_read(l);
      read_s += seconds_since(t0);
    }
  }
  const double runs = static_cast<double>(repeats) * lines.size();
  std::printf("bench_ctc_decode: %zu lines, %.0f steps x %d classes per line, %zu read exactly, %d repeats%s\n",
              lines.size(), static_cast<double>(steps) / lines.size(), lines[0].classes, exact, repeats,
              sink == 0.0f ? " (!)" : "");
  std::printf("  raw decode     %8.1f us per line, %6.1f ns per step\n", 1e6 * raw_s / runs,
              1e9 * raw_s / (static_cast<double>(repeats) * steps));
  std::printf("  plain scan     %8.1f us per line (raw decode takes %.2fx its time)\n", 1e6 * scan_s / runs,
              raw_s / scan_s);
  std::printf("  plain read     %8.1f us per line (raw decode takes %.2fx its time)\n", 1e6 * read_s / runs,
              raw_s / read_s);
  std::printf("  argmax decode  %8.2f us per line (%.0fx faster than raw: the argmax is the cost)\n",
              1e6 * argmax_s / runs, raw_s / argmax_s);
  return 0;
}
