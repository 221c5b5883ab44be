// The graph builder over a platform graph that fails the test at any call. This file defines
// platform::Graph itself, in place of the host graph, and is linked into a test executable of
// its own with the builder and the graph checks only (tests/CMakeLists.txt). On Apple machines
// the graph framework stops the process on an invalid shape instead of throwing, so a
// description the builder refuses must be refused before the platform graph is touched.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "apple/exported_graph.hpp"
#include "apple/graph_builder.hpp"
#include "apple/hostile_seeds.hpp"
#include "apple/platform/graph.hpp"

namespace norva_ocr::apple::platform {

namespace {

// Every operation of the graph, called or not, in call order.
std::vector<std::string>& calls() {
  static std::vector<std::string> list;
  return list;
}

[[noreturn]] void called(const char* op) {
  calls().push_back(op);
  ADD_FAILURE() << "the platform graph was called: " << op;
  throw std::logic_error(std::string("platform graph called: ") + op);
}

}  // namespace

int64_t Tensor::element_count() const {
  int64_t n = 1;
  for (int64_t d : shape_) n *= d;
  return n;
}

Graph::Graph() = default;
Graph::~Graph() = default;
size_t Graph::node_count() const { return calls().size(); }
void Graph::keep_alive(std::shared_ptr<const void>) { called("keep_alive"); }
Tensor Graph::placeholder(std::vector<int64_t>, DataType, const std::string&) { called("placeholder"); }
Tensor Graph::constant(const void*, std::vector<int64_t>) { called("constant"); }
Tensor Graph::constant_scalar(double, DataType) { called("constant_scalar"); }
Tensor Graph::cast(const Tensor&, DataType, const std::string&) { called("cast"); }
Tensor Graph::add(const Tensor&, const Tensor&) { called("add"); }
Tensor Graph::subtract(const Tensor&, const Tensor&) { called("subtract"); }
Tensor Graph::multiply(const Tensor&, const Tensor&) { called("multiply"); }
Tensor Graph::divide(const Tensor&, const Tensor&) { called("divide"); }
Tensor Graph::power(const Tensor&, const Tensor&) { called("power"); }
Tensor Graph::erf(const Tensor&) { called("erf"); }
Tensor Graph::square_root(const Tensor&) { called("square_root"); }
Tensor Graph::relu(const Tensor&) { called("relu"); }
Tensor Graph::sigmoid(const Tensor&) { called("sigmoid"); }
Tensor Graph::clamp(const Tensor&, const Tensor&, const Tensor&) { called("clamp"); }
Tensor Graph::softmax(const Tensor&, int64_t) { called("softmax"); }
Tensor Graph::matmul(const Tensor&, const Tensor&) { called("matmul"); }
Tensor Graph::batch_norm(const Tensor&, const Tensor&, const Tensor&, const Tensor&, const Tensor&, float) {
  called("batch_norm");
}
Tensor Graph::conv2d(const Tensor&, const Tensor&, const Conv2dDesc&) { called("conv2d"); }
Tensor Graph::conv_transpose2d(const Tensor&, const Tensor&, const std::vector<int64_t>&, const Conv2dDesc&) {
  called("conv_transpose2d");
}
Tensor Graph::max_pool2d(const Tensor&, const Pool2dDesc&) { called("max_pool2d"); }
Tensor Graph::avg_pool2d(const Tensor&, const Pool2dDesc&) { called("avg_pool2d"); }
Tensor Graph::mean(const Tensor&, const std::vector<int64_t>&) { called("mean"); }
Tensor Graph::reduce_max(const Tensor&, int64_t) { called("reduce_max"); }
Tensor Graph::argmax(const Tensor&, int64_t) { called("argmax"); }
Tensor Graph::transpose(const Tensor&, const std::vector<int64_t>&) { called("transpose"); }
Tensor Graph::reshape(const Tensor&, const std::vector<int64_t>&) { called("reshape"); }
Tensor Graph::squeeze(const Tensor&, const std::vector<int64_t>&) { called("squeeze"); }
Tensor Graph::expand_dims(const Tensor&, const std::vector<int64_t>&) { called("expand_dims"); }
Tensor Graph::broadcast(const Tensor&, const std::vector<int64_t>&) { called("broadcast"); }
Tensor Graph::concat(const std::vector<Tensor>&, int64_t) { called("concat"); }
Tensor Graph::slice(const Tensor&, int64_t, int64_t, int64_t) { called("slice"); }
Executable Graph::compile(const std::vector<Feed>&, const std::vector<Tensor>&, const GraphDevice*) const {
  called("compile");
}

}  // namespace norva_ocr::apple::platform

namespace norva_ocr::apple {
namespace {

// The builder's refusal of `json` at batch 2; "built" when there is none. The failing graph
// records (and fails the test for) any call it gets.
std::string refusal(const std::string& json, const std::vector<uint8_t>& weights, bool fp16,
                    std::optional<int64_t> argmax_axis = std::nullopt) {
  ExportedGraph description;
  std::string error;
  if (!parse_exported_graph(json, description, error)) return "unparsed: " + error;
  platform::Graph graph;
  try {
    build_mps_graph(graph, description, {weights.data(), weights.size()}, 2, fp16, argmax_axis);
  } catch (const std::runtime_error& e) {
    return e.what();
  } catch (const std::logic_error& e) {  // the failing graph's own
    return e.what();
  }
  return "built";
}

TEST(GraphBuilderOverAFailingGraph, EveryHostileSeedIsRefusedWithItsMessageBeforeAnyPlatformCall) {
  const std::vector<std::string> files = test::hostile_seed_files();
  for (const std::string& name : files) {
    SCOPED_TRACE(name);
    const auto* seed = std::find_if(std::begin(test::kHostileSeeds), std::end(test::kHostileSeeds),
                                    [&](const test::HostileSeed& s) { return name == s.name; });
    ASSERT_NE(seed, std::end(test::kHostileSeeds)) << "a seed without its message in hostile_seeds.hpp";
    std::string json;
    std::vector<uint8_t> weights;
    ASSERT_TRUE(test::read_hostile_seed(name, json, weights));
    for (bool fp16 : {false, true}) {
      platform::calls().clear();
      EXPECT_EQ(refusal(json, weights, fp16), seed->message) << (fp16 ? "fp16" : "fp32");
      EXPECT_TRUE(platform::calls().empty());
    }
  }
  for (const test::HostileSeed& seed : test::kHostileSeeds)
    EXPECT_NE(std::find(files.begin(), files.end(), seed.name), files.end()) << seed.name << " is not in the seeds";
}

// The argmax head's axis comes from the stage, the output's rank from the export.
TEST(GraphBuilderOverAFailingGraph, AnArgmaxHeadTheOutputCannotTakeIsRefusedBeforeAnyPlatformCall) {
  const std::string json =
      R"({"input":"x","output":"y","input_shape":[1,5],"nodes":[{"op":"Relu","in":["x"],"out":["y"]}]})";
  platform::calls().clear();
  EXPECT_EQ(refusal(json, {}, false, 2), "argmax head on 'y': graph: argmax: axis 2 out of range for rank 2");
  EXPECT_TRUE(platform::calls().empty());
}

// The control: a description that passes the checks does reach the platform graph, so an
// empty call list above means the checks stopped it, not that nothing was watched.
TEST(GraphBuilderOverAFailingGraph, ADescriptionThatPassesReachesThePlatformGraph) {
  const std::string json =
      R"({"input":"x","output":"y","input_shape":[1,5],"nodes":[{"op":"Relu","in":["x"],"out":["y"]}]})";
  platform::calls().clear();
  ExportedGraph description;
  std::string error;
  ASSERT_TRUE(parse_exported_graph(json, description, error)) << error;
  platform::Graph graph;
  EXPECT_NONFATAL_FAILURE(
      EXPECT_THROW(build_mps_graph(graph, description, {}, 2, false), std::logic_error),
      "the platform graph was called: placeholder");
  EXPECT_EQ(platform::calls(), std::vector<std::string>{"placeholder"});
  EXPECT_NO_THROW(check_mps_graph(description, {}, 2, false, 1));
}

}  // namespace
}  // namespace norva_ocr::apple
