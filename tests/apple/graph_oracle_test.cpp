// Operator oracle: each tiny ONNX model of tests/models/models_graph_ops.py, exported with
// scripts/export_graph.py, runs through the graph engine on a Metal queue and is compared
// with ONNX Runtime on the ONNX model itself.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apple/graph_run.hpp"
#include "support/paths.hpp"

namespace norva_ocr::apple {
namespace {

using norva_test::test_model;

// float32 agrees to 1e-5 of each value (floored at the output's scale); float16 rounds
// every operand and result to 11 significant bits, so it agrees to 4e-3.
constexpr double kFloat32Tolerance = 1e-5;
constexpr double kFloat16Tolerance = 4e-3;

TEST(GraphOracle, EveryOperatorCaseMatchesOnnxRuntime) {
  std::ifstream in(test_model("graph_ops/cases.json"));
  ASSERT_TRUE(in) << "run tests/models/make_test_models.py";
  const nlohmann::json cases = nlohmann::json::parse(in);
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const std::string name = c.at("name");
    SCOPED_TRACE(name);
    const std::string dir = test_model("graph_ops/" + name);
    const auto f32_engine = norva_test::load_engine(dir, false);
    std::ifstream graph(dir + "/graph.json");
    auto shape = nlohmann::json::parse(graph).at("input_shape").get<std::vector<int64_t>>();
    shape[0] = c.at("batch").get<int64_t>();
    int64_t count = 1;
    for (int64_t d : shape) count *= d;
    const auto input = norva_test::pattern(static_cast<size_t>(count), static_cast<uint32_t>(name.size()));

    const auto ref = norva_test::run_onnx(test_model("graph_ops/" + name + ".onnx"), input, shape);
    const auto f32 = norva_test::run_engine(*f32_engine, input, shape, ref.shape);
    norva_test::expect_output_dims(*f32_engine, ref.shape);
    EXPECT_LE(norva_test::scaled_difference(f32, ref.data), kFloat32Tolerance);
    const auto f16_engine = norva_test::load_engine(dir, true);
    const auto f16 = norva_test::run_engine(*f16_engine, input, shape, ref.shape);
    EXPECT_LE(norva_test::scaled_difference(f16, ref.data), kFloat16Tolerance);
  }
}

}  // namespace
}  // namespace norva_ocr::apple
