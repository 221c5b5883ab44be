// The reading-order model's loading: every file it cannot use is refused with a reason, and
// a model that fits scores rows through the runtime.

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/layout/order_model.hpp"
#include "pipeline/unified/learned_order.hpp"
#include "support/paths.hpp"
#include "support/temp_dir.hpp"

namespace norva_ocr::layout {
namespace {

// Every unusable path must give a load error naming the reason, after which score refuses and
// fills in why.
TEST(OrderModel, RefusesWhatItCannotUseAndSaysWhy) {
  norva_test::TempDir dir;
  const std::string garbage = dir.path() + "/garbage.onnx";
  std::ofstream(garbage) << "not a model";
  struct Case {
    std::string path;
    std::string reason;
  };
  const Case cases[] = {
      {"", "no reading-order model is installed"},
      {dir.path() + "/absent.onnx", "is missing"},
      {garbage, "could not be read"},
      {dir.path(), "could not be read"},  // a folder
      {norva_test::test_model("order_narrow_rows.onnx"), "its input is [-1, 10], not [N, 46]"},
      {norva_test::test_model("order_labels_only.onnx"), "no float output of probabilities"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    OrderModel model;
    // load returns an empty string on success and a reason otherwise.
    const std::string error = model.load(c.path, kPairFeatureCount);
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    std::vector<float> before;
    std::string why;
    EXPECT_FALSE(model.score(std::vector<float>(kPairFeatureCount, 0.0f), 1, kPairFeatureCount, before, why));
    EXPECT_FALSE(why.empty());
  }
}

TEST(OrderModel, ScoresRowsThroughTheRuntime) {
  OrderModel model;
  ASSERT_EQ(model.load(norva_test::test_model("order_rules.onnx"), kPairFeatureCount), "");
  std::vector<float> rows(3 * kPairFeatureCount, 0.0f);
  // Feature 37 drives the order_rules graph: +2 gives a before-probability above 0.99, -2 below
  // 0.01, and 0 exactly 0.5.
  rows[0 * kPairFeatureCount + 37] = 2.0f;   // the second line much later by the rules
  rows[1 * kPairFeatureCount + 37] = -2.0f;  // much earlier
  std::vector<float> before;
  std::string error;
  ASSERT_TRUE(model.score(rows, 3, kPairFeatureCount, before, error)) << error;
  ASSERT_EQ(before.size(), 3u);
  EXPECT_GT(before[0], 0.99f);
  EXPECT_LT(before[1], 0.01f);
  EXPECT_FLOAT_EQ(before[2], 0.5f);
  // Rows of another width are refused, not read out of bounds.
  EXPECT_FALSE(model.score(rows, 3, 10, before, error));
  EXPECT_FALSE(model.score(rows, 4, kPairFeatureCount, before, error));
  // Zero rows succeed and clear the output.
  EXPECT_TRUE(model.score({}, 0, kPairFeatureCount, before, error));
  EXPECT_TRUE(before.empty());
}

TEST(OrderModel, SharedModelIsLoadedOnceAndKeepsItsFailure) {
  std::string error;
  const auto a = shared_order_model(norva_test::test_model("order_rules.onnx"), kPairFeatureCount, error);
  ASSERT_NE(a, nullptr) << error;
  // A second request for the same path returns the same shared instance.
  EXPECT_EQ(shared_order_model(norva_test::test_model("order_rules.onnx"), kPairFeatureCount, error), a);
  EXPECT_EQ(shared_order_model("/nonexistent/order.onnx", kPairFeatureCount, error), nullptr);
  EXPECT_NE(error.find("is missing"), std::string::npos) << error;
  error.clear();
  // A failed path gives no model on each request and fills the error again, even after it was
  // cleared.
  EXPECT_EQ(shared_order_model("/nonexistent/order.onnx", kPairFeatureCount, error), nullptr);
  EXPECT_NE(error.find("is missing"), std::string::npos) << error;
}

}  // namespace
}  // namespace norva_ocr::layout
