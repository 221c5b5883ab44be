#include "analysis/recognition/ctc_decode.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>

#include "norva_ocr/log.hpp"
#include "text/dictionary_text.hpp"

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

// Four lanes of floats; the compiler maps them onto the target's vector registers (SSE on
// x86-64, NEON on arm64) from this one source.
typedef float Lanes __attribute__((vector_size(16)));
typedef int32_t LaneMask __attribute__((vector_size(16)));

inline Lanes load_lanes(const float* p) {
  Lanes v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

// `v` where it beats `kept`, else `kept`: a NaN in `v` never enters (the comparison is false).
inline Lanes keep_greater(Lanes v, Lanes kept) { return v > kept ? v : kept; }

inline bool any_lane(LaneMask m) { return (m[0] | m[1] | m[2] | m[3]) != 0; }

// Position of the first value of the block (lanes in order) equal to `target`, which one holds.
int first_equal_lane(const Lanes (&block)[8], Lanes target) {
  for (int k = 0; k < 8; ++k) {
    const LaneMask hit = block[k] == target;
    for (int j = 0; j < 4; ++j)
      if (hit[j] != 0) return 4 * k + j;
  }
  return 0;
}

// First index of the row's maximum and its value, exactly as a plain `>` scan finds it (NaN
// entries never win; a NaN in column 0 stays the answer). One pass over the row, which at
// 18,710 classes is 73 KiB, so the scan is bound by memory: blocks of 32 values are folded
// into lane-wise maxima seeded with the best value so far; only a block that beats it (rare
// once the blank or a glyph dominates) is searched for its first maximum, in the registers
// just loaded. Prefetching ahead keeps enough memory reads in flight.
std::pair<int, float> row_argmax(const float* row, int classes) {
  constexpr int kBlock = 32;
  constexpr int kPrefetchAhead = 512;  // floats, 2 KiB
  int best = 0;
  float best_value = row[0];
  if (best_value != best_value) return {0, best_value};  // nothing beats a NaN at column 0
  Lanes best_lanes = Lanes{} + best_value;
  int c = 1;
  for (; c + kBlock <= classes; c += kBlock) {
    const float* p = row + c;
    __builtin_prefetch(row + std::min(c + kPrefetchAhead, classes - 1));
    const Lanes v0 = load_lanes(p), v1 = load_lanes(p + 4), v2 = load_lanes(p + 8), v3 = load_lanes(p + 12);
    const Lanes v4 = load_lanes(p + 16), v5 = load_lanes(p + 20), v6 = load_lanes(p + 24), v7 = load_lanes(p + 28);
    const Lanes a = keep_greater(v4, keep_greater(v0, best_lanes));
    const Lanes b = keep_greater(v5, keep_greater(v1, best_lanes));
    const Lanes d = keep_greater(v6, keep_greater(v2, best_lanes));
    const Lanes e = keep_greater(v7, keep_greater(v3, best_lanes));
    const Lanes block_max = keep_greater(keep_greater(a, b), keep_greater(d, e));
    if (!any_lane(block_max > best_lanes)) continue;
    float m = block_max[0];
    for (int j = 1; j < 4; ++j) m = block_max[j] > m ? block_max[j] : m;
    best_lanes = Lanes{} + m;
    best = c + first_equal_lane({v0, v1, v2, v3, v4, v5, v6, v7}, best_lanes);
    best_value = row[best];  // equal to m; a -0 stays -0 as the plain scan returns it
  }
  for (; c < classes; ++c)
    if (row[c] > best_value) {
      best = c;
      best_value = row[c];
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

void ctc_step_maxima(const float* scores, int classes, int first, int last, std::vector<int>& indices,
                     std::vector<float>& values) {
  if (classes < 1) return;
  for (int t = first; t < last; ++t) {
    const auto [best, value] = row_argmax(scores + static_cast<size_t>(t) * static_cast<size_t>(classes), classes);
    indices.push_back(best);
    values.push_back(value);
  }
}

bool load_label_dict(const std::string& path, std::vector<std::string>& labels) {
  if (path.empty()) {
    log::log_msg(log::kError,
                 "recognizer: the dictionary is missing (no path given); the recognition model has no labels of "
                 "its own, so it could read no text");
    return false;
  }
  std::string contents;
  std::string problem;
  if (!text::read_dictionary_text(path, contents, problem)) {
    log::log_msg(log::kError, "recognizer: cannot use the dictionary", "path", path, "reason", problem);
    return false;
  }
  const std::string_view all(contents);
  for (size_t start = 0; start < all.size();) {
    size_t end = all.find('\n', start);
    if (end == std::string_view::npos) end = all.size();
    std::string_view line = all.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    labels.emplace_back(line);
    start = end + 1;
  }
  labels.emplace_back(" ");
  return true;
}

}  // namespace norva_ocr::recognition
