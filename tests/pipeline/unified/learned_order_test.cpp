// The learned reading order without a trained model: the pair rows it builds, the order it
// makes of pair scores, and its fallback to the rules when the scorer fails.

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/layout/order_model.hpp"
#include "layout_fixtures.hpp"
#include "pipeline/unified/layout_geometry.hpp"
#include "pipeline/unified/learned_order.hpp"
#include "pipeline/unified/reading_order.hpp"
#include "support/paths.hpp"

namespace norva_ocr::layout {
namespace {

using testing::item;
using testing::region;
using Order = std::vector<int32_t>;

// Scores every pair by a hidden rank of the items, or fails.
class RankScorer : public IPairScorer {
 public:
  explicit RankScorer(std::vector<int32_t> rank, bool fail = false) : rank_(std::move(rank)), fail_(fail) {}
  bool score(const std::vector<float>& rows, size_t count, size_t features, std::vector<float>& before,
             std::string& error) override {
    if (fail_) {
      error = "scorer broke";
      return false;
    }
    EXPECT_EQ(rows.size(), count * features);
    const size_t n = rank_.size();
    before.clear();
    for (size_t i = 0; i < n; ++i)
      for (size_t j = i + 1; j < n; ++j) before.push_back(rank_[i] < rank_[j] ? 0.9f : 0.1f);
    return true;
  }

 private:
  std::vector<int32_t> rank_;
  bool fail_;
};

// Two columns of four lines in one text region, the right column's lines listed first.
struct TwoColumns {
  std::vector<OCRResultItem> items;
  std::vector<LayoutBox> layout{region(kLabelText, 0, 0, 1000, 200)};
  TwoColumns() {
    for (int side = 1; side >= 0; --side)
      for (int r = 0; r < 4; ++r) items.push_back(item(side * 520, 10 + 40 * r, side * 520 + 480, 30 + 40 * r, 0));
  }
};

TEST(LearnedOrder, PairRowsCoverEveryPairWithFiniteValues) {
  std::mt19937 rng(55);
  std::uniform_int_distribution<int> coord(-50, 2000), extent(0, 400);
  for (int page = 0; page < 50; ++page) {
    std::vector<LayoutBox> layout;
    for (int r = 0; r < page % 6; ++r) {
      const int x = coord(rng), y = coord(rng);
      layout.push_back(region(r % 25, x, y, x + extent(rng), y + extent(rng)));
    }
    std::vector<OCRResultItem> items;
    for (int k = 0; k < page % 13; ++k) {
      const int x = coord(rng), y = coord(rng);
      // Zero-sized boxes and ids past the regions among them.
      items.push_back(item(x, y, x + extent(rng) / 4, y + extent(rng) / 20, static_cast<int32_t>(rng() % 8) - 1));
    }
    std::vector<LayoutBox> written = layout;
    const Order rules = assign_reading_order_for_results(items, written, 1);
    std::vector<float> rows;
    pair_features(items, written, rules, rows);
    const size_t n = items.size();
    ASSERT_EQ(rows.size(), n < 2 ? 0 : n * (n - 1) / 2 * kPairFeatureCount) << "page " << page;
    for (float v : rows) ASSERT_TRUE(std::isfinite(v)) << "page " << page;
  }
}

TEST(LearnedOrder, PairRowsSayWhatTheRulesAndTheColumnsSay) {
  TwoColumns page;
  const Order rules = assign_reading_order_for_results(page.items, page.layout, 1);
  ASSERT_EQ(rules, (Order{4, 5, 6, 7, 0, 1, 2, 3}));
  std::vector<float> rows;
  pair_features(page.items, page.layout, rules, rows);
  // The pair (0, 4): the right column's first line, the left column's first.
  const size_t pair = 3;
  const float* row = rows.data() + pair * kPairFeatureCount;
  EXPECT_FLOAT_EQ(row[37], -4.0f);  // the rules read the second one four lines earlier
  EXPECT_FLOAT_EQ(row[39], 2.0f);   // two columns on the page
  EXPECT_FLOAT_EQ(row[40], 1.0f);   // in the right one
  EXPECT_FLOAT_EQ(row[41], 0.0f);   // in the left one
  EXPECT_FLOAT_EQ(row[26], 1.0f);   // one region
}

TEST(LearnedOrder, OrderFollowsThePairScores) {
  TwoColumns page;
  const std::vector<int32_t> rank{7, 6, 5, 4, 3, 2, 1, 0};  // bottom of the right column first
  RankScorer scorer(rank);
  const LearnedOrder learned = learned_reading_order(page.items, page.layout, 1, scorer);
  EXPECT_EQ(learned.order, (Order{7, 6, 5, 4, 3, 2, 1, 0}));
  EXPECT_EQ(learned.failure, "");
  // Undecided pairs (and scores that are no number) leave the rules' order.
  EXPECT_EQ(order_from_pair_scores(4, std::vector<float>(6, 0.5f), {2, 0, 3, 1}), (Order{2, 0, 3, 1}));
  EXPECT_EQ(order_from_pair_scores(4, std::vector<float>(6, NAN), {2, 0, 3, 1}), (Order{2, 0, 3, 1}));
  // A cycle of three (0 before 1 before 2 before 0) is broken, every item still placed once.
  EXPECT_EQ(order_from_pair_scores(3, {0.9f, 0.1f, 0.9f}, {0, 1, 2}).size(), 3u);
}

TEST(LearnedOrder, FailingScorerKeepsTheRulesAndSaysWhy) {
  TwoColumns page;
  RankScorer scorer({0, 1, 2, 3, 4, 5, 6, 7}, true);
  std::vector<LayoutBox> written = page.layout;
  const LearnedOrder learned = learned_reading_order(page.items, written, 1, scorer);
  EXPECT_EQ(learned.order, assign_reading_order_for_results(page.items, page.layout, 1));
  EXPECT_EQ(learned.failure, "scorer broke");
  // Line metrics are written as the rules write them.
  EXPECT_EQ(written[0].line_count, page.layout[0].line_count);
  EXPECT_GT(written[0].line_count, 0);
}

TEST(LearnedOrder, RuntimeModelDrivesTheOrder) {
  TwoColumns page;
  const Order rules = assign_reading_order_for_results(page.items, page.layout, 1);
  for (const auto& [name, reversed] : {std::pair{"order_rules.onnx", false}, std::pair{"order_reversed.onnx", true}}) {
    SCOPED_TRACE(name);
    OrderModel model;
    ASSERT_EQ(model.load(norva_test::test_model(name), kPairFeatureCount), "");
    const LearnedOrder learned = learned_reading_order(page.items, page.layout, 1, model);
    EXPECT_EQ(learned.failure, "");
    EXPECT_EQ(learned.order, reversed ? Order(rules.rbegin(), rules.rend()) : rules);
  }
}

}  // namespace
}  // namespace norva_ocr::layout
