// The graph builder on hand-written descriptions: build-time folding, the operator rules the
// oracle cannot show (defaults, SAME arithmetic, output selection), its error messages, and
// malformed descriptions that must fail with a message instead of reading out of bounds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "apple/exported_graph.hpp"
#include "apple/graph_builder.hpp"
#include "apple/hostile_seeds.hpp"
#include "apple/platform/graph.hpp"
#include "apple/platform/graph_on_queue.hpp"
#include "support/child.hpp"
#include "support/log_lines.hpp"
#include "support/paths.hpp"
#include "support/scoped_env.hpp"

namespace norva_ocr::apple {
namespace {


// A description and its weights, built and run with one call each.
struct Fixture {
  ExportedGraph description;
  std::vector<uint8_t> weights;
  platform::Graph graph;
  BuiltGraph built;

  Fixture(const std::string& json, const std::vector<float>& floats) {
    std::string error;
    EXPECT_TRUE(parse_exported_graph(json, description, error)) << error;
    weights.resize(floats.size() * sizeof(float));
    if (!floats.empty()) std::memcpy(weights.data(), floats.data(), weights.size());
  }
  Fixture& build(int batch = 1, bool fp16 = false) {
    built = build_mps_graph(graph, description, {weights.data(), weights.size()}, batch, fp16);
    return *this;
  }
  std::string build_error(int batch = 1) {
    try {
      build(batch);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "built";
  }
  std::vector<float> run(std::vector<float> input) {
    const auto exe = graph.compile({{built.input, built.input_shape}}, {built.output});
    std::vector<float> out(static_cast<size_t>(built.output.element_count()));
    const auto queue = platform::CommandQueue::create(*platform::system_default_device());
    EXPECT_EQ(norva_test::run_on_queue(*queue, exe, {{&input, built.input_shape}}, {{&out, built.output.shape()}}), "");
    return out;
  }
};

std::string graph_json(const std::string& input_shape, const std::string& initializers, const std::string& nodes,
                       const std::string& output = "y") {
  return R"({"input":"x","output":")" + output + R"(","input_shape":)" + input_shape + R"(,"initializers":[)" +
         initializers + R"(],"nodes":[)" + nodes + "]}";
}

std::vector<float> iota(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i);
  return v;
}

using norva_test::ScopedEnv;

TEST(GraphBuilder, ShapeSliceConcatFoldIntoAStaticReshapeTarget) {
  // Shape -> Slice [0, 1) -> Concat with the initializer [-1] -> Reshape: [batch, -1].
  Fixture f(graph_json("[1,3,2,2]", R"({"name":"m1","offset":0,"nbytes":4,"shape":[1]})",
                       R"({"op":"Shape","in":["x"],"out":["s"]},
                          {"op":"Slice","in":["s"],"out":["b"],"attr":{"starts":[0],"ends":[1]}},
                          {"op":"Concat","in":["b","m1"],"out":["t"],"attr":{"axis":0}},
                          {"op":"Reshape","in":["x","t"],"out":["y"]})"),
            {-1.0f});
  // MPS_DEBUG is a flag: "0" and an empty value leave the trace off.
  for (const char* off : {"0", ""}) {
    ScopedEnv quiet("MPS_DEBUG", off);
    EXPECT_EQ(norva_test::capture_stderr([&] { check_mps_graph(f.description, {f.weights.data(), f.weights.size()}, 3, false); }),
              "")
        << "MPS_DEBUG=" << off;
  }
  ScopedEnv trace("MPS_DEBUG", "1");
  const std::string log = norva_test::capture_stderr([&] { f.build(3); });
  EXPECT_EQ(f.built.output.shape(), (std::vector<int64_t>{3, 12}));
  // The three folded nodes make no tensor. The trace was asked for, so its lines are info.
  const std::vector<std::string> want = {
      "info: graph build: node index=0 op=Shape inputs=[3,3,2,2,] ",
      "info: graph build: node output index=0 tensor=s shape=(dyn)",
      "info: graph build: node index=1 op=Slice inputs=(dyn) ",
      "info: graph build: node output index=1 tensor=b shape=(dyn)",
      "info: graph build: node index=2 op=Concat inputs=(dyn) [1,] ",
      "info: graph build: node output index=2 tensor=t shape=(dyn)",
      "info: graph build: node index=3 op=Reshape inputs=[3,3,2,2,] (dyn) ",
      "info: graph build: node output index=3 tensor=y shape=[3,12,]"};
  EXPECT_EQ(norva_ocr::testing_support::log_rows(log, {"index", "op", "inputs", "tensor", "shape"}), want) << log;
}

// An empty result (the end clamped to the start) is refused: no tensor has an empty dimension.
TEST(GraphBuilder, TensorSliceBoundsClampAndEmptySlicesAndStepsOtherThanOneAreRefused) {
  struct Case {
    const char* attr;
    std::vector<int64_t> shape;  // empty: refused with `error`
    const char* error;
  };
  const char* empty = "Slice -> 'y': slice: empty dimension in [1,0,4]";
  const Case cases[] = {
      {R"("starts":[0],"ends":[9223372036854775807],"axes":[1])", {1, 5, 4}, ""},  // no slice at all
      {R"("starts":[0],"ends":[-9223372036854775807],"axes":[1])", {}, empty},
      {R"("starts":[-2],"ends":[100],"axes":[-1])", {1, 5, 2}, ""},
      {R"("starts":[-9223372036854775807],"ends":[2],"axes":[2])", {1, 5, 2}, ""},
      {R"("starts":[3],"ends":[1],"axes":[1])", {}, empty},
      {R"("starts":[0],"ends":[4],"axes":[1],"steps":[2])", {}, "Slice step 2 unsupported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attr);
    Fixture f(graph_json("[1,5,4]", "", std::string(R"({"op":"Slice","in":["x"],"out":["y"],"attr":{)") + c.attr + "}}"), {});
    if (c.shape.empty()) {
      EXPECT_EQ(f.build_error(), c.error);
      continue;
    }
    const size_t before = f.graph.node_count();
    f.build();
    EXPECT_EQ(f.built.output.shape(), c.shape);
    if (c.shape == std::vector<int64_t>{1, 5, 4}) {
      EXPECT_EQ(f.graph.node_count(), before + 1);  // the placeholder only
    }
  }
}

TEST(GraphBuilder, FoldedSliceBoundsStayInsideTheVector) {
  // x [2,3,4]: Shape gives [2,3,4]; the slice of it, then [-1], is the reshape target.
  const struct {
    const char* bounds;
    std::vector<int64_t> shape;
  } cases[] = {
      {R"("starts":[7],"ends":[9])", {24}},  // past the end: empty, not a read beyond it
      {R"("starts":[1],"ends":[9223372036854775807])", {3, 4, 2}},
      {R"("starts":[-100],"ends":[2])", {2, 3, 4}},
      {R"("starts":[2],"ends":[-1])", {24}},
      {R"("starts":[-1])", {4, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bounds);
    Fixture f(graph_json("[2,3,4]", R"({"name":"m1","offset":0,"nbytes":4,"shape":[1]})",
                         std::string(R"({"op":"Shape","in":["x"],"out":["s"]},
                          {"op":"Slice","in":["s"],"out":["b"],"attr":{)") + c.bounds + R"(}},
                          {"op":"Concat","in":["b","m1"],"out":["t"]},
                          {"op":"Reshape","in":["x","t"],"out":["y"]})"),
              {-1.0f});
    f.build(2);
    EXPECT_EQ(f.built.output.shape(), c.shape);
  }
}

TEST(GraphBuilder, FloatInitializersFoldToIntegersWithNaNRefusedAndRangeSaturated) {
  // Reshape targets read from float initializers: halves round away from zero.
  Fixture a(graph_json("[1,2,48]", R"({"name":"t","offset":0,"nbytes":12,"shape":[3]})",
                       R"({"op":"Reshape","in":["x","t"],"out":["y"]})"),
            {1.0f, -1.0f, 95.5f});
  a.build(1);
  EXPECT_EQ(a.built.output.shape(), (std::vector<int64_t>{1, 1, 96}));

  Fixture nan(graph_json("[1,2,48]", R"({"name":"t","offset":0,"nbytes":12,"shape":[3]})",
                         R"({"op":"Reshape","in":["x","t"],"out":["y"]})"),
              {1.0f, std::numeric_limits<float>::quiet_NaN(), 96.0f});
  EXPECT_EQ(nan.build_error(), "initializer 't' element 1 is NaN where an integer is needed");

  // 1e30 and -inf saturate: the slice keeps the whole axis.
  Fixture big(graph_json("[1,5]", R"({"name":"s","offset":0,"nbytes":4,"shape":[1]},{"name":"e","offset":4,"nbytes":4,"shape":[]})",
                         R"({"op":"Slice","in":["x","s","e"],"out":["y"]})"),
              {-std::numeric_limits<float>::infinity(), 1e30f});
  big.build(1);
  EXPECT_EQ(big.built.output.shape(), (std::vector<int64_t>{1, 5}));
}

TEST(GraphBuilder, ReshapeZeroCopiesAndMinusOneInfers) {
  Fixture f(graph_json("[2,3,4]", R"({"name":"t","offset":0,"nbytes":8,"shape":[2]})",
                       R"({"op":"Reshape","in":["x","t"],"out":["y"]})"),
            {0.0f, -1.0f});
  f.build(2);
  EXPECT_EQ(f.built.output.shape(), (std::vector<int64_t>{2, 12}));
  EXPECT_EQ(f.run(iota(24)), iota(24));
}

TEST(GraphBuilder, ResizeRepeatsPixelsByTheScales) {
  Fixture f(graph_json("[1,1,2,2]", R"({"name":"sc","offset":0,"nbytes":16,"shape":[4]})",
                       R"({"op":"Resize","in":["x","","sc"],"out":["y"]})"),
            {1.0f, 1.0f, 2.0f, 3.0f});
  f.build();
  EXPECT_EQ(f.built.output.shape(), (std::vector<int64_t>{1, 1, 4, 6}));
  const auto y = f.run({1, 2, 3, 4});
  EXPECT_EQ(y, (std::vector<float>{1, 1, 1, 2, 2, 2, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 3, 3, 3, 4, 4, 4}));

  // The empty roi an exporter writes is an empty integer vector, not an empty tensor.
  Fixture roi(graph_json("[1,1,2,2]", R"({"name":"roi","offset":0,"nbytes":0,"shape":[0]},{"name":"sc","offset":0,"nbytes":16,"shape":[4]})",
                         R"({"op":"Resize","in":["x","roi","sc"],"out":["y"]})"),
              {1.0f, 1.0f, 2.0f, 3.0f});
  roi.build();
  EXPECT_EQ(roi.run({1, 2, 3, 4}), y);

  Fixture shrink(graph_json("[1,1,2,2]", R"({"name":"sc","offset":0,"nbytes":16,"shape":[4]})",
                            R"({"op":"Resize","in":["x","","sc"],"out":["y"]})"),
                 {1.0f, 1.0f, 0.25f, 2.0f});
  EXPECT_NE(shrink.build_error().find("whole enlargement factors"), std::string::npos);
}

TEST(GraphBuilder, PoolingDefaultsAndSamePadding) {
  struct Case {
    std::string node;
    std::vector<int64_t> in, out;
  };
  const Case cases[] = {
      // AveragePool strides default to the kernel.
      {R"({"op":"AveragePool","in":["x"],"out":["y"],"attr":{"kernel_shape":[2,2]}})", {1, 1, 4, 6}, {1, 1, 2, 3}},
      // MaxPool SAME_UPPER pads 1 on every side for kernel 3, stride 1; SAME_LOWER uses "pads".
      {R"({"op":"MaxPool","in":["x"],"out":["y"],"attr":{"kernel_shape":[3,3],"auto_pad":"SAME_UPPER"}})", {1, 1, 5, 5}, {1, 1, 5, 5}},
      {R"({"op":"MaxPool","in":["x"],"out":["y"],"attr":{"kernel_shape":[3,3],"auto_pad":"SAME_LOWER"}})", {1, 1, 5, 5}, {1, 1, 3, 3}},
      // SAME_UPPER with stride 2 on 7 follows the Conv rule: ceil(7 / 2) = 4.
      {R"({"op":"MaxPool","in":["x"],"out":["y"],"attr":{"kernel_shape":[3,3],"strides":[2,2],"auto_pad":"SAME_UPPER"}})", {1, 1, 7, 7}, {1, 1, 4, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node);
    std::string shape = "[";
    for (size_t i = 0; i < c.in.size(); ++i) shape += (i ? "," : "") + std::to_string(c.in[i]);
    Fixture f(graph_json(shape + "]", "", c.node), {});
    f.build();
    EXPECT_EQ(f.built.output.shape(), c.out);
  }
  // The 3 x 3 SAME_UPPER window at the corner sees the pad and the 2 x 2 block only.
  Fixture same(graph_json("[1,1,5,5]", "", cases[1].node), {});
  same.build();
  auto input = iota(25);
  input[0] = 100.0f;
  const auto y = same.run(input);
  EXPECT_EQ(y[0], 100.0f);
  EXPECT_EQ(y[24], 24.0f);
}

TEST(GraphBuilder, ConvSameUpperOnAnOddSizeSplitsThePaddingEvenly) {
  // Height 7, kernel 3, stride 2: out 4, total 2: top 1 and bottom 1 (a 1-wide column
  // isolates the rows). With all-ones weights each output row sums input rows 2i-1..2i+1.
  Fixture f(graph_json("[1,1,7,1]", R"({"name":"w","offset":0,"nbytes":12,"shape":[1,1,3,1]})",
                       R"({"op":"Conv","in":["x","w"],"out":["y"],"attr":{"strides":[2,1],"auto_pad":"SAME_UPPER"}})"),
            {1.0f, 1.0f, 1.0f});
  f.build();
  EXPECT_EQ(f.built.output.shape(), (std::vector<int64_t>{1, 1, 4, 1}));
  EXPECT_EQ(f.run(iota(7)), (std::vector<float>{1, 6, 12, 11}));
}

TEST(GraphBuilder, ConvTransposeTakesBatchAndGroupsIntoItsShape) {
  Fixture f(graph_json("[1,4,3,3]", R"({"name":"w","offset":0,"nbytes":64,"shape":[4,1,2,2]})",
                       R"({"op":"ConvTranspose","in":["x","w"],"out":["y"],"attr":{"kernel_shape":[2,2],"strides":[2,2],"group":2}})"),
            std::vector<float>(16, 1.0f));
  f.build(3);
  EXPECT_EQ(f.built.output.shape(), (std::vector<int64_t>{3, 2, 6, 6}));
}

TEST(GraphBuilder, OutputSelectionByMpsOutAndMissingNames) {
  const std::string nodes = R"({"op":"Relu","in":["x"],"out":["r","ignored"]},{"op":"Sigmoid","in":["r"],"out":["y"]})";
  {
    ScopedEnv out("MPS_OUT", "r");
    Fixture f(graph_json("[1,2]", "", nodes), {});
    f.build();
    EXPECT_EQ(f.run({-1.0f, 2.0f}), (std::vector<float>{0.0f, 2.0f}));
  }
  {
    ScopedEnv out("MPS_OUT", "no_such_tensor");
    Fixture f(graph_json("[1,2]", "", nodes), {});
    f.build();
    EXPECT_FLOAT_EQ(f.run({0.0f, 0.0f})[0], 0.5f);
  }
  // A second "out" name is not produced, and an "output" naming nothing is the MISSING error.
  Fixture second(graph_json("[1,2]", "", nodes, "ignored"), {});
  EXPECT_EQ(second.build_error(), "MISSING tensor 'ignored'");
}

TEST(GraphBuilder, BuildErrorsUseTheirExactMessages) {
  const struct {
    const char* nodes;
    const char* message;
  } cases[] = {
      {R"({"op":"relu","in":["x"],"out":["y"]})", "UNHANDLED op 'relu'"},
      {R"({"op":"Gather","in":["x"],"out":["y"]})", "UNHANDLED op 'Gather'"},
      {R"({"op":"Relu","in":["nowhere"],"out":["y"]})", "MISSING tensor 'nowhere'"},
      // A name that holds only a folded value is no tensor.
      {R"({"op":"Shape","in":["x"],"out":["s"]},{"op":"Relu","in":["s"],"out":["y"]})", "MISSING tensor 's'"},
      {R"({"op":"Conv","in":["x"],"out":["y"]})", "Conv -> 'y' needs 2 input(s), has 1"},
      {R"({"op":"BatchNormalization","in":["x","x"],"out":["y"]})", "BatchNormalization -> 'y' needs 5 input(s), has 2"},
      {R"({"op":"Relu","in":["x"],"out":[]})", "node 0 (Relu) names no output"},
      {R"({"op":"Softmax","in":["x"],"out":["y"],"attr":{"axis":"last"}})", "Softmax -> 'y': attribute \"axis\" must be an integer"},
      {R"({"op":"MaxPool","in":["x"],"out":["y"]})", "MaxPool -> 'y': attribute \"kernel_shape\" is required"},
      {R"({"op":"Add","in":["x","x"],"out":["a"]},{"op":"MatMul","in":["a","x"],"out":["y"]})",
       "MatMul -> 'y': matmul: inner dimensions of [1,2,3] and [1,2,3] differ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nodes);
    Fixture f(graph_json("[1,2,3]", "", c.nodes), {});
    EXPECT_EQ(f.build_error(), c.message);
  }
}

TEST(GraphBuilder, MalformedInitializersAndShapesFailNamingTheTensor) {
  const std::vector<float> four(4, 1.0f);  // 16 bytes of weights
  const struct {
    const char* input_shape;
    const char* init;
    const char* message;
  } cases[] = {
      {"[1,4]", R"({"name":"c","offset":16,"nbytes":4,"shape":[1]})", "initializer 'c': bytes [16, +4) lie outside weights.bin (16 bytes)"},
      {"[1,4]", R"({"name":"c","offset":8,"nbytes":16,"shape":[4]})", "initializer 'c': bytes [8, +16) lie outside weights.bin (16 bytes)"},
      {"[1,4]", R"({"name":"c","offset":18446744073709551612,"nbytes":8,"shape":[2]})", "lie outside weights.bin"},
      {"[1,4]", R"({"name":"c","offset":0,"nbytes":8,"shape":[4]})", "initializer 'c': 8 bytes do not hold its 4 float32 values"},
      {"[1,4]", R"({"name":"c","offset":0,"nbytes":4,"shape":[]})", ""},  // a scalar: fine
      {"[1,4]", R"({"name":"c","offset":0,"nbytes":8,"shape":[]})", "initializer 'c': 8 bytes do not hold its 1 float32 values"},
      {"[1,4]", R"({"name":"c","offset":0,"nbytes":0,"shape":[4294967296,4294967296,4]})",
       "initializer 'c': shape has a negative dimension or overflows"},
      {"[1,4]", R"({"name":"c","offset":0,"nbytes":4,"shape":[-1,-1]})", "initializer 'c': shape has a negative dimension or overflows"},
      {"[1,4]", R"({"name":"c","offset":0,"nbytes":0,"shape":[0]})", ""},  // empty: fine, no tensor made
      {"[1,4]", R"({"name":"c","offset":0,"nbytes":4,"shape":[1,1,1,1,1,1,1]})",
       "initializer 'c': graph: constant: rank 7 is above the limit of 6"},
      {"[1,1,1,1,1,1,1]", R"({"name":"c","offset":0,"nbytes":4,"shape":[1]})",
       "input 'x': graph: placeholder: rank 7 is above the limit of 6"},
      {"[1,0,4]", R"({"name":"c","offset":0,"nbytes":4,"shape":[1]})",
       "input 'x': graph: placeholder: empty dimension in [1,0,4]"},
      {"[1,1048576,1048576]", R"({"name":"c","offset":0,"nbytes":4,"shape":[1]})", "input 'x': graph: placeholder: shape [1,1048576,1048576] is too large"},
      {"[1,-4]", R"({"name":"c","offset":0,"nbytes":4,"shape":[1]})", "input 'x': graph: placeholder: negative dimension in [1,-4]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.init);
    Fixture f(graph_json(c.input_shape, c.init, R"({"op":"Relu","in":["x"],"out":["y"]})"), four);
    const std::string error = f.build_error();
    if (c.message[0] == '\0') EXPECT_EQ(error, "built");
    else EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
  Fixture zero_batch(graph_json("[1,4]", "", R"({"op":"Relu","in":["x"],"out":["y"]})"), {});
  EXPECT_EQ(zero_batch.build_error(0), "batch size 0 is not positive");
}

// Integer vectors are bounded, each and all together, and checked before one is made: a
// Concat of 64 copies of Shape's 4 dimensions already fails.
TEST(GraphBuilder, FoldedVectorsAreBoundedBeforeTheyAreMade) {
  std::string copies = R"("s")";
  for (int i = 1; i < 16; ++i) copies += R"(,"s")";
  const std::string sixteen = R"({"op":"Shape","in":["x"],"out":["s"]},{"op":"Concat","in":[)" + copies + R"(],"out":["c"]})";
  std::string identities;  // 1024 copies of the 64-element vector, past the 65536 elements of a graph
  for (int i = 0; i < 1024; ++i) identities += R"(,{"op":"Identity","in":["c"],"out":["i)" + std::to_string(i) + R"("]})";
  const std::string relu = R"(,{"op":"Relu","in":["x"],"out":["y"]})";
  const struct {
    std::string nodes;
    const char* message;
  } cases[] = {
      {sixteen + relu, ""},  // 64 elements: fine
      {sixteen + R"(,{"op":"Concat","in":["c","s"],"out":["d"]})" + relu,
       "Concat -> 'd': an integer vector of 68 elements (at most 64)"},
      {sixteen + identities + relu, "Identity -> 'i1022': the graph's integer vectors exceed 65536 elements"},
      {R"({"op":"Reshape","in":["x","long"],"out":["y"]})",
       "initializer 'long' of 65 elements is no integer vector (at most 64)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Fixture f(graph_json("[1,2,3,4]", R"({"name":"long","offset":0,"nbytes":260,"shape":[65]})", c.nodes),
              std::vector<float>(65, 1.0f));
    const std::string error = f.build_error();
    EXPECT_EQ(error, c.message[0] == '\0' ? "built" : c.message);
  }
}

// Hostile graphs that are also seeds of the graph fuzzer (hostile_seeds.hpp). Each is refused
// while building, by a check on shapes before any arithmetic or allocation (UBSan runs these
// in CI), and before the graph is given a single operation.
TEST(GraphBuilder, HostileSeedGraphsAreRefusedWhileBuilding) {
  for (const test::HostileSeed& c : test::kHostileSeeds) {
    SCOPED_TRACE(c.name);
    std::string json;
    std::vector<uint8_t> weights;
    ASSERT_TRUE(test::read_hostile_seed(c.name, json, weights));
    Fixture f(json, {});
    f.weights = weights;
    for (bool fp16 : {false, true}) {
      try {
        f.build(2, fp16);
        ADD_FAILURE() << "built";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
      EXPECT_EQ(f.graph.node_count(), 0u);
    }
  }
}

TEST(GraphBuilder, HalfPrecisionRoundsConstantsAndTheInput) {
  // 1/3 has no exact float16: in half precision the product carries the rounding.
  Fixture f(graph_json("[1,1]", R"({"name":"c","offset":0,"nbytes":4,"shape":[]})",
                       R"({"op":"Mul","in":["x","c"],"out":["y"]})"),
            {1.0f / 3.0f});
  f.build(1, true);
  const float half_third = static_cast<float>(static_cast<_Float16>(1.0f / 3.0f));
  EXPECT_EQ(f.run({3.0f})[0], static_cast<float>(static_cast<_Float16>(3.0f * half_third)));
  Fixture g(graph_json("[1,1]", "", R"({"op":"Relu","in":["x"],"out":["y"]})"), {});
  g.build(1, true);
  EXPECT_EQ(g.run({0.1f})[0], 0.0999755859375f);
  EXPECT_TRUE(std::isinf(g.run({70000.0f})[0]));  // beyond float16's range
}

}  // namespace
}  // namespace norva_ocr::apple
