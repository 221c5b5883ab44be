// Greedy CTC decoding of real recognizer logits (written by bench/make_bench_data.py) over
// the real dictionaries: PP-OCRv4 (6,625 classes) and PP-OCRv6 small (18,710 classes).
// Reports, per dictionary, the time per line and per step of the raw decoder, and its ratio
// to the scans it replaced (a plain first-maximum scan of each row; the earlier chunked scan,
// which read a chunk a second time to find its index), to one vectorisable read of the same
// logits (the memory floor) and to decoding precomputed argmax results.
//   bench_ctc_decode [repeats]

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "analysis/recognition/ctc_decode.hpp"
#include "bench/bench_util.hpp"

namespace {

namespace rec = norva_ocr::recognition;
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

using RowScan = std::pair<int, float> (*)(const float* row, int classes);

std::pair<int, float> plain_scan(const float* row, int classes) {
  int best = 0;
  for (int c = 1; c < classes; ++c)
    if (row[c] > row[best]) best = c;
  return {best, row[best]};
}

// The decoder's scan before the single-pass one: chunk maxima in eight lanes, then a second
// read of each chunk that beats the best so far, to find its index.
std::pair<int, float> chunked_scan(const float* row, int classes) {
  constexpr int kChunk = 256;
  constexpr int kLanes = 8;
  int best = 0;
  float best_value = row[0];
  for (int start = 1; start < classes; start += kChunk) {
    const int end = std::min(classes, start + kChunk);
    float lanes[kLanes];
    std::fill(lanes, lanes + kLanes, -std::numeric_limits<float>::infinity());
    int c = start;
    for (; c + kLanes <= end; c += kLanes)
      for (int j = 0; j < kLanes; ++j) lanes[j] = row[c + j] > lanes[j] ? row[c + j] : lanes[j];
    for (; c < end; ++c) lanes[0] = row[c] > lanes[0] ? row[c] : lanes[0];
    float chunk_max = lanes[0];
    for (int j = 1; j < kLanes; ++j) chunk_max = lanes[j] > chunk_max ? lanes[j] : chunk_max;
    if (!(chunk_max > best_value)) continue;
    best = static_cast<int>(std::find(row + start, row + end, chunk_max) - row);
    best_value = chunk_max;
  }
  return {best, best_value};
}

// A decoder built from `scan`: the argmax of every row, then the same collapse.
float scan_decode(const Line& l, RowScan scan, const std::vector<std::string>& labels, std::vector<int>& indices,
                  std::vector<float>& maxima) {
  indices.resize(static_cast<size_t>(l.steps));
  maxima.resize(static_cast<size_t>(l.steps));
  for (int t = 0; t < l.steps; ++t) {
    const auto [best, value] = scan(&l.logits[static_cast<size_t>(t) * l.classes], l.classes);
    indices[static_cast<size_t>(t)] = best;
    maxima[static_cast<size_t>(t)] = value;
  }
  return rec::ctc_greedy_decode(indices.data(), maxima.data(), l.steps, labels).second;
}

float plain_read(const Line& l) {
  float lanes[8] = {};
  for (size_t i = 0; i + 8 <= l.logits.size(); i += 8)
    for (int j = 0; j < 8; ++j) lanes[j] += l.logits[i + j];
  return lanes[0] + lanes[7];
}

double per_line_us(double seconds, int repeats, size_t lines) {
  return 1e6 * seconds / (static_cast<double>(repeats) * static_cast<double>(lines));
}

// One dictionary's lines; false when its logits or its dictionary are missing.
bool bench_set(const std::filesystem::path& deps, const char* set, const char* dictionary, int repeats) {
  const std::filesystem::path dir = deps / "bench_data/ctc" / set;
  std::vector<std::string> labels = {"blank"};
  if (!rec::load_label_dict((deps / "models" / dictionary).string(), labels)) return false;
  const std::vector<std::filesystem::path> files = norva_bench::sorted_files(dir, ".bin");
  std::vector<Line> lines(files.size());
  for (size_t i = 0; i < files.size(); ++i)
    if (!load_line(files[i], lines[i])) return std::fprintf(stderr, "cannot read %s\n", files[i].c_str()), false;
  if (lines.empty()) {
    std::fprintf(stderr, "no logits in %s: run bench/make_bench_data.py first\n", dir.c_str());
    return false;
  }

  std::vector<std::string> truth;
  std::ifstream texts(dir / "texts.txt");
  for (std::string t; std::getline(texts, t);) truth.push_back(t);
  size_t exact = 0, steps = 0, disagree = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    Line& l = lines[i];
    const auto raw = rec::ctc_greedy_decode_raw(l.logits.data(), l.steps, l.classes, labels);
    exact += i < truth.size() && raw.first == truth[i];
    steps += static_cast<size_t>(l.steps);
    for (int t = 0; t < l.steps; ++t) {
      const auto [best, value] = plain_scan(&l.logits[static_cast<size_t>(t) * l.classes], l.classes);
      l.argmax.push_back(best);
      l.maxima.push_back(value);
    }
    const auto plain = rec::ctc_greedy_decode(l.argmax.data(), l.maxima.data(), l.steps, labels);
    disagree += plain != raw;
  }

  std::vector<int> indices;
  std::vector<float> maxima;
  // The variants take turns at reading a line first: the first read of a line comes from
  // further away than the ones after it.
  enum { kRaw, kChunked, kScan, kRead, kArgmax, kVariants };
  double seconds[kVariants] = {};
  float sink = 0.0f;
  for (int r = 0; r < repeats; ++r) {
    for (size_t i = 0; i < lines.size(); ++i) {
      const Line& l = lines[i];
      for (size_t k = 0; k < kVariants; ++k) {
        const size_t variant = (k + i + static_cast<size_t>(r)) % kVariants;
        const auto t0 = Clock::now();
        switch (variant) {
          case kRaw: sink += rec::ctc_greedy_decode_raw(l.logits.data(), l.steps, l.classes, labels).second; break;
          case kChunked: sink += scan_decode(l, chunked_scan, labels, indices, maxima); break;
          case kScan: sink += scan_decode(l, plain_scan, labels, indices, maxima); break;
          case kRead: sink += plain_read(l); break;
          default: sink += rec::ctc_greedy_decode(l.argmax.data(), l.maxima.data(), l.steps, labels).second; break;
        }
        seconds[variant] += seconds_since(t0);
      }
    }
  }
  const double raw_s = seconds[kRaw], chunked_s = seconds[kChunked], scan_s = seconds[kScan];
  const double read_s = seconds[kRead], argmax_s = seconds[kArgmax];
  const size_t n = lines.size();
  std::printf("bench_ctc_decode %s: %zu lines, %.0f steps x %d classes per line, %zu read exactly, %d repeats%s\n",
              set, n, static_cast<double>(steps) / static_cast<double>(n), lines[0].classes, exact, repeats,
              sink == 0.0f ? " (!)" : "");
  if (disagree != 0) std::printf("  (!) %zu lines decode differently from the plain scan\n", disagree);
  std::printf("  raw decode      %8.1f us per line, %6.2f us per step\n", per_line_us(raw_s, repeats, n),
              1e6 * raw_s / (static_cast<double>(repeats) * static_cast<double>(steps)));
  std::printf("  earlier chunked %8.1f us per line (raw decode takes %.2fx its time)\n",
              per_line_us(chunked_s, repeats, n), raw_s / chunked_s);
  std::printf("  plain scan      %8.1f us per line (raw decode takes %.2fx its time)\n",
              per_line_us(scan_s, repeats, n), raw_s / scan_s);
  std::printf("  plain read      %8.1f us per line (raw decode takes %.2fx its time: the memory floor)\n",
              per_line_us(read_s, repeats, n), raw_s / read_s);
  std::printf("  argmax decode   %8.2f us per line (%.0fx faster than raw: the argmax is the cost)\n",
              per_line_us(argmax_s, repeats, n), raw_s / argmax_s);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const std::filesystem::path deps(NORVA_DEPS_DIR);
  bool ok = bench_set(deps, "v4", "ppocr_keys_v1.txt", repeats);
  ok = bench_set(deps, "v6", "ppocrv6_dict.txt", repeats) && ok;
  return ok ? 0 : 1;
}
