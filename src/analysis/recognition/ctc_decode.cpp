#include "analysis/recognition/ctc_decode.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <limits>
#include <utility>

namespace norva_ocr::recognition {

namespace {

// Collapses repeats and drops blanks; `previous` advances on every step, so a label repeated
// across a blank is emitted twice.
class GreedyCollapse {
 public:
  GreedyCollapse(const std::vector<std::string>& labels, int steps) : labels_(labels) {
    text_.reserve(static_cast<size_t>(steps > 0 ? steps : 0));
  }

  void step(int index, float value) {
    if (index != previous_ && index > 0 && static_cast<size_t>(index) < labels_.size()) {
      text_ += labels_[static_cast<size_t>(index)];
      ++emitted_;
      sum_ += value;
    }
    previous_ = index;
  }

  backend::RecResult finish() {
    const float score = emitted_ > 0 ? sum_ / static_cast<float>(emitted_) : 0.0f;
    return {std::move(text_), score};
  }

 private:
  const std::vector<std::string>& labels_;
  std::string text_;
  int previous_ = -1;
  int emitted_ = 0;
  float sum_ = 0.0f;
};

// First index of the row's maximum and its value, exactly as a plain `>` scan finds it (NaN
// entries never win; a NaN in column 0 stays the answer). The row is scanned in chunks
// whose maximum is found with independent lanes (vectorisable); only a chunk that beats the
// best so far is searched for its index, which is rare once the blank or a glyph dominates.
std::pair<int, float> row_argmax(const float* row, int classes) {
  constexpr int kChunk = 256;
  constexpr int kLanes = 8;
  int best = 0;
  float best_value = row[0];  // a NaN here is never beaten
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

}  // namespace

backend::RecResult ctc_greedy_decode(const int* indices, const float* probs, int steps,
                                     const std::vector<std::string>& labels) {
  GreedyCollapse collapse(labels, steps);
  for (int t = 0; t < steps; ++t) collapse.step(indices[t], probs[t]);
  return collapse.finish();
}

backend::RecResult ctc_greedy_decode_raw(const float* scores, int steps, int classes,
                                         const std::vector<std::string>& labels) {
  if (steps < 1 || classes < 2) return {std::string(), 0.0f};
  GreedyCollapse collapse(labels, steps);
  for (int t = 0; t < steps; ++t) {
    const auto [best, value] = row_argmax(scores + static_cast<size_t>(t) * static_cast<size_t>(classes), classes);
    collapse.step(best, value);
  }
  return collapse.finish();
}

bool load_label_dict(const std::string& path, std::vector<std::string>& labels) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "[Rec] Failed to open dictionary: %s\n", path.c_str());
    return false;
  }
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    labels.push_back(line);
  }
  labels.emplace_back(" ");
  return true;
}

}  // namespace norva_ocr::recognition
