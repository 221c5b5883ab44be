#pragma once
// Scores pairs of text lines: the probability that the first of a pair is read before the
// second. The learned reading order sorts a page's lines by these scores; the model behind
// it is a seam, so the ordering is tested without one.

#include <cstddef>
#include <string>
#include <vector>

namespace norva_ocr::layout {

class IPairScorer {
 public:
  virtual ~IPairScorer() = default;
  // `rows` holds `count` rows of `features` floats. On success fills `before` with `count`
  // probabilities and returns true; on failure says why in `error` and returns false.
  virtual bool score(const std::vector<float>& rows, size_t count, size_t features, std::vector<float>& before,
                     std::string& error) = 0;
};

}  // namespace norva_ocr::layout
