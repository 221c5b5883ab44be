#pragma once
// Reading order learned from pages with a known order: every pair of the page's lines gets
// the model's probability that the first is read before the second, from the pair's
// geometry, their regions and the rule-based order; the lines are then taken greedily, each
// time the one read before most of those left.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "analysis/layout/pair_scorer.hpp"
#include "norva_ocr/analysis/layout/layout_box.hpp"
#include "norva_ocr/types.hpp"

namespace norva_ocr::layout {

// Floats per pair row; a model trained on another count is refused when it loads.
inline constexpr size_t kPairFeatureCount = 46;

// Pages with more lines keep the rule-based order: the pairs grow with the square of the
// lines, and the order step must stay a small share of a page's time.
inline constexpr size_t kMaxLearnedLines = 320;

// Rows for every pair (i, j), i < j, of the page's items, in that order (i outer), given the
// items' rule-based order (a permutation of the item indices). Items carry their
// `layout_id`s (the supplementary region appended), as for the rule-based order.
void pair_features(const std::vector<OCRResultItem>& items, const std::vector<LayoutBox>& layout,
                   const std::vector<int32_t>& rule_order, std::vector<float>& rows);

// The order from the pair probabilities (`before[k]` for the k-th pair i < j, as
// pair_features lists them): repeatedly the item read before most of the items left, ties to
// the earlier one in `rule_order`.
std::vector<int32_t> order_from_pair_scores(size_t count, const std::vector<float>& before,
                                            const std::vector<int32_t>& rule_order);

struct LearnedOrder {
  std::vector<int32_t> order;
  std::string failure;  // why the rule-based order was kept, when the model failed
};

// The learned order of the page's items; the rule-based order when the page has too few or
// too many lines, or the scorer fails (said in `failure`). Writes the regions' line metrics
// as the rule-based order does.
LearnedOrder learned_reading_order(const std::vector<OCRResultItem>& items, std::vector<LayoutBox>& layout,
                                   int32_t min_gap, IPairScorer& scorer);

}  // namespace norva_ocr::layout
