// The shipped reading-order model on real pages of the corpus's train and development parts
// (bench/train_reading_order.py --steps fixtures): the regions the layout model found on each
// page and its text lines with their place in the PDF's own order, one page of each kind, each
// misread by the rules alone.

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "analysis/layout/order_model.hpp"
#include "layout_fixtures.hpp"
#include "pipeline/unified/layout_assignment.hpp"
#include "pipeline/unified/learned_order.hpp"
#include "pipeline/unified/reading_order.hpp"
#include "support/paths.hpp"

namespace norva_ocr::layout {
namespace {

using testing::item;
using testing::rect;
using Order = std::vector<int32_t>;

struct Page {
  std::vector<LayoutBox> layout;
  std::vector<OCRResultItem> items;
  std::vector<int32_t> line;  // each item's place in the truth
};

Page load(const std::string& fixture) {
  std::ifstream in(norva_test::source_dir() + "/tests/pipeline/unified/data/" + fixture);
  EXPECT_TRUE(in.good()) << fixture;
  const nlohmann::json doc = nlohmann::json::parse(in);
  Page page;
  for (const auto& r : doc.at("regions")) {
    const auto b = r.at("box").get<std::vector<int>>();
    LayoutBox box;
    box.label = layout_label_id(r.at("label").get<std::string>());
    box.score = r.at("score").get<float>();
    box.box = rect(b[0], b[1], b[2], b[3]);
    page.layout.push_back(box);
  }
  pipeline::OcrPipelineResult result;
  for (const auto& it : doc.at("items")) {
    const auto b = it.at("box").get<std::vector<int>>();
    result.items.push_back(item(b[0], b[1], b[2], b[3]));
    page.line.push_back(it.at("line").get<int32_t>());
  }
  pipeline::assign_items_to_layout(result, page.layout);
  page.items = std::move(result.items);
  return page;
}

// Consecutive truth lines the order reads one right after the other.
size_t next_right(const Order& order, const std::vector<int32_t>& line) {
  std::vector<int32_t> place(line.size());
  for (size_t r = 0; r < order.size(); ++r) place[static_cast<size_t>(line[static_cast<size_t>(order[r])])] = static_cast<int32_t>(r);
  size_t right = 0;
  for (size_t k = 1; k < place.size(); ++k) right += place[k] == place[k - 1] + 1;
  return right;
}

TEST(LearnedOrderPages, EachKindOfPageReadWhollyRight) {
  OrderModel model;
  ASSERT_EQ(model.load(norva_test::source_dir() + "/models/reading_order.onnx", kPairFeatureCount), "");
  struct Case {
    const char* fixture;
    const char* what;
  };
  const Case cases[] = {
      {"learned_order_one_column.json", "a manual's key list with their kinds set in the right margin, a figure"},
      {"learned_order_two_columns.json", "a two-column preprint page of paragraphs in many text regions"},
      {"learned_order_three_columns.json", "a font table set in three columns under a running head"},
      {"learned_order_slides.json", "a slide under a navigation bar the layout model labels a header"},
      {"learned_order_indexes.json", "a change history over a two-column index"},
      {"learned_order_others.json", "commands set beside their descriptions, each a text region"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + ": " + c.what);
    Page page = load(c.fixture);
    ASSERT_GE(page.items.size(), 3u);
    const size_t pairs = page.items.size() - 1;
    std::vector<LayoutBox> regions = page.layout;
    const Order rules = assign_reading_order_for_results(page.items, regions, 1);
    regions = page.layout;
    const LearnedOrder learned = learned_reading_order(page.items, regions, 1, model);
    ASSERT_EQ(learned.failure, "");
    EXPECT_EQ(next_right(learned.order, page.line), pairs);
    // What the page shows: the rules alone misread it.
    EXPECT_LT(next_right(rules, page.line), pairs);
  }
}

}  // namespace
}  // namespace norva_ocr::layout
