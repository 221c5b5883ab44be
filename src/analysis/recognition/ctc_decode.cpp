#include "analysis/recognition/ctc_decode.hpp"

#include <cstdio>
#include <fstream>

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
    const float* row = scores + static_cast<size_t>(t) * static_cast<size_t>(classes);
    int best = 0;
    float best_value = row[0];
    for (int c = 1; c < classes; ++c) {
      if (row[c] > best_value) {
        best_value = row[c];
        best = c;
      }
    }
    collapse.step(best, best_value);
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
