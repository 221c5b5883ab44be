// The shape checks the builder runs before it touches a platform graph, against the host
// graph, which keeps its own as a defence: on every operation both must accept the same
// operands with the same result shape, and refuse the same ones with the same message. A
// check missing above the seam would let an export reach a native graph that stops the
// process instead of throwing.
#include "apple/graph_shapes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "apple/platform/graph.hpp"

namespace norva_ocr::apple {
namespace {

using platform::DataType;
using Shape = std::vector<int64_t>;

// The element limit shared by both graphs; the messages below show it as 268435456, so kLimit + 1
// is 268435457 and kLimit / 2 is 134217728.
constexpr int64_t kLimit = platform::kMaxTensorElements;
constexpr DataType f32 = DataType::kFloat32;
// Every constant shape used below holds at most 4096 elements, so constant() never reads past this
// vector; shapes refused for their rank or for a negative or empty dimension are checked before
// the data would matter.
const std::vector<float> kData(4096, 1.0f);  // constant data for any shape used below

// The result shape as text, or the refusal.
template <class Graph, class Ops>
std::string outcome(Ops ops) {
  // A fresh graph per call, so nothing one graph type built can affect the other's outcome.
  Graph g;
  try {
    // The operations are a generic lambda taking auto&, so the same text instantiates once against
    // ShapeGraph and once against platform::Graph.
    const auto result = ops(g);
    std::string s = "[";
    // Each dimension is followed by a comma, so {2,3,4} prints as "[2,3,4,]"; this is why every
    // expected shape below ends in ",]".
    for (int64_t d : result.shape()) s += std::to_string(d) + ",";
    return s + "]";
  } catch (const std::runtime_error& e) {
    // Only runtime_error is turned into text; any other exception escapes and fails the test
    // outright.
    return e.what();
  }
}

// The expected text is written once and checked against both graphs. A disagreement therefore
// shows as one failing line under the case's label, and the other line tells which graph strayed.
template <class Ops>
void expect_agreement(const char* what, const std::string& expected, Ops ops) {
  SCOPED_TRACE(what);
  EXPECT_EQ(outcome<ShapeGraph>(ops), expected);
  EXPECT_EQ(outcome<platform::Graph>(ops), expected);
}

TEST(GraphShapes, TheTensorLimitCountsInSixtyFourBitsWithoutOverflow) {
  EXPECT_TRUE(within_tensor_limit({kLimit}));
  // 1 * 2 * (kLimit / 2) is exactly kLimit, so a product equal to the limit is accepted.
  EXPECT_TRUE(within_tensor_limit({1, 2, kLimit / 2}));
  EXPECT_FALSE(within_tensor_limit({kLimit + 1}));
  // (2^32 + 640) * 1280 * 3 is far above the limit; it is the placeholder_over_limit shape with 3
  // channels in place of 2.
  EXPECT_FALSE(within_tensor_limit({1, 3, (int64_t{1} << 32) + 640, 1280}));
  EXPECT_FALSE(within_tensor_limit({int64_t{1} << 32, int64_t{1} << 32, 4}));  // the product wraps to 0
  // A negative dimension is refused even though the product would be small.
  EXPECT_FALSE(within_tensor_limit({2, -1}));
  // One zero makes the count 0, so this is accepted although the other two factors multiply to
  // 2^124; the zero must decide before their product is formed.
  EXPECT_TRUE(within_tensor_limit({0, int64_t{1} << 62, int64_t{1} << 62}));  // no elements at all
}

TEST(GraphShapes, SourcesAndElementwiseAgreeWithTheHostGraph) {
  // 1 * 1024 * 262144 = 2^28, exactly the limit; the next case adds one column, which is 1024
  // elements too many.
  expect_agreement("placeholder at the limit", "[1,1024,262144,]",
                   [](auto& g) { return g.placeholder({1, 1024, 262144}, f32, "x"); });
  expect_agreement("placeholder beyond", "graph: placeholder: shape [1,1024,262145] is too large",
                   [](auto& g) { return g.placeholder({1, 1024, 262145}, f32, "x"); });
  expect_agreement("negative", "graph: constant: negative dimension in [2,-3]",
                   [](auto& g) { return g.constant(kData.data(), {2, -3}); });
  // Shapes align from the right: {3,1} acts as {1,3,1}, and each axis takes the larger size,
  // giving {2,3,4}.
  expect_agreement("broadcast", "[2,3,4,]", [](auto& g) {
    return g.add(g.placeholder({2, 1, 4}, f32, "x"), g.constant(kData.data(), {3, 1}));
  });
  // The trailing 4s match, but 3 against 2 on the next axis does not, and neither is 1.
  expect_agreement("no broadcast", "graph: multiply: shapes [2,3,4] and [2,4] do not broadcast", [](auto& g) {
    return g.multiply(g.placeholder({2, 3, 4}, f32, "x"), g.constant(kData.data(), {2, 4}));
  });
  expect_agreement("types", "graph: power: operand types differ (float32 and float16)", [](auto& g) {
    const auto x = g.placeholder({2, 3}, f32, "x");
    // The cast makes the second operand float16 while x stays float32, so power sees two types.
    return g.power(x, g.cast(x, DataType::kFloat16));
  });
  expect_agreement("clamp widens", "graph: clamp: bounds [3] widen [1]", [](auto& g) {
    // The upper bound has 3 elements against x's 1; clamp may not make the result larger than x.
    return g.clamp(g.placeholder({1}, f32, "x"), g.constant_scalar(0, f32), g.constant(kData.data(), {3}));
  });
  // Rank 2 allows axes -2 to 1.
  expect_agreement("softmax axis", "graph: softmax: axis -3 out of range for rank 2",
                   [](auto& g) { return g.softmax(g.placeholder({2, 3}, f32, "x"), -3); });
  expect_agreement("cast of indices", "graph: cast: only float32 and float16 convert", [](auto& g) {
    // argmax yields indices, and cast converts only between the two float types, so the index
    // tensor is refused.
    return g.cast(g.argmax(g.placeholder({2, 3}, f32, "x"), 1), DataType::kFloat32);
  });
}

TEST(GraphShapes, WindowsAndProductsAgreeWithTheHostGraph) {
  platform::Conv2dDesc strided;
  strided.stride_y = strided.stride_x = 2;
  strided.pad_top = strided.pad_bottom = 1;
  // Input NCHW {1,4,5,3}, weights {2,4,3,3}, stride 2, one row of padding above and below: height
  // (5 + 2 - 3) / 2 + 1 = 3, width (3 - 3) / 2 + 1 = 1, channels 2.
  expect_agreement("conv", "[1,2,3,1,]", [&](auto& g) {
    return g.conv2d(g.placeholder({1, 4, 5, 3}, f32, "x"), g.constant(kData.data(), {2, 4, 3, 3}), strided);
  });
  platform::Conv2dDesc grouped;
  grouped.groups = 3;
  // Three groups with weights of one input channel each cover 3 channels, but the input has 4.
  expect_agreement("groups", "graph: conv2d: 3 groups do not fit input [1,4,5,5] and weights [3,1,1,1]",
                   [&](auto& g) {
                     return g.conv2d(g.placeholder({1, 4, 5, 5}, f32, "x"), g.constant(kData.data(), {3, 1, 1, 1}),
                                     grouped);
                   });
  platform::Conv2dDesc far;
  // kLimit + 1 is one past the cap the message names.
  far.dilation_x = kLimit + 1;
  expect_agreement("dilation", "graph: conv2d: kernel, stride and dilation must be positive and pads not negative, "
                               "each at most 268435456",
                   [&](auto& g) {
                     return g.conv2d(g.placeholder({1, 1, 5, 5}, f32, "x"), g.constant(kData.data(), {1, 1, 1, 2}), far);
                   });
  expect_agreement("window", "graph: conv2d: window 7 larger than padded input 5", [](auto& g) {
    // A default descriptor has no padding, so a kernel 7 rows tall cannot fit the 5 rows of input.
    return g.conv2d(g.placeholder({1, 1, 5, 5}, f32, "x"), g.constant(kData.data(), {1, 1, 7, 1}), {});
  });
  // With 2 groups the output has 2 * 2 = 4 channels, and each side grows to (3 - 1) * 2 + 2 = 6.
  expect_agreement("transposed", "[1,4,6,6,]", [&](auto& g) {
    platform::Conv2dDesc d;
    d.stride_y = d.stride_x = 2;
    d.groups = 2;
    return g.conv_transpose2d(g.placeholder({1, 4, 3, 3}, f32, "x"), g.constant(kData.data(), {4, 2, 2, 2}),
                              {1, 4, 6, 6}, d);
  });
  // Without groups the weights give 2 channels and each side is still 6, so the requested height
  // of 7 is refused and the message names [1,2,6,6].
  expect_agreement("transposed size", "graph: conv_transpose2d: output shape [1,2,7,6] does not fit input [1,4,3,3] and "
                                      "weights [4,2,2,2] (expected [1,2,6,6])",
                   [&](auto& g) {
                     platform::Conv2dDesc d;
                     d.stride_y = d.stride_x = 2;
                     return g.conv_transpose2d(g.placeholder({1, 4, 3, 3}, f32, "x"),
                                               g.constant(kData.data(), {4, 2, 2, 2}), {1, 2, 7, 6}, d);
                   });
  platform::Pool2dDesc pool;
  pool.kernel_h = pool.kernel_w = 2;
  // A left pad of 2 equals the kernel width of 2; a pad must be strictly smaller.
  pool.pad_left = 2;
  expect_agreement("pool pads", "graph: avg_pool2d: pads must be smaller than the kernel",
                   [&](auto& g) { return g.avg_pool2d(g.placeholder({1, 1, 4, 4}, f32, "x"), pool); });
  // Batch dimensions {5,1} and {2} broadcast to {5,2}, and 3x4 times 4x7 gives 3x7.
  expect_agreement("matmul", "[5,2,3,7,]", [](auto& g) {
    return g.matmul(g.placeholder({5, 1, 3, 4}, f32, "x"), g.constant(kData.data(), {2, 4, 7}));
  });
  expect_agreement("matmul inner", "graph: matmul: inner dimensions of [3,4] and [5,7] differ", [](auto& g) {
    return g.matmul(g.placeholder({3, 4}, f32, "x"), g.constant(kData.data(), {5, 7}));
  });
  // Parameters of 3 channels would broadcast x's single channel to 3; batch_norm refuses to grow
  // x.
  expect_agreement("batch norm widens", "graph: batch_norm: parameter [1,3,1,1] widens [1,1,2,2]", [](auto& g) {
    const auto x = g.placeholder({1, 1, 2, 2}, f32, "x");
    const auto p = g.constant(kData.data(), {1, 3, 1, 1});
    return g.batch_norm(x, p, p, p, p, 1e-5f);
  });
}

TEST(GraphShapes, ShapeOperationsAgreeWithTheHostGraph) {
  // A generic lambda, so each graph builds its own {2,3,4} placeholder.
  const auto x = [&](auto& g) { return g.placeholder({2, 3, 4}, f32, "x"); };
  expect_agreement("reshape", "[6,4,]", [&](auto& g) { return g.reshape(x(g), {6, 4}); });
  expect_agreement("reshape count", "graph: reshape: [2,3,4] cannot become [5,5]",
                   [&](auto& g) { return g.reshape(x(g), {5, 5}); });
  // The product is 0 because of the last dimension, yet the shape is refused as too large before
  // its count is compared with the input's 2 elements.
  expect_agreement("reshape beyond", "graph: reshape: shape [268435457,0] is too large",
                   [&](auto& g) { return g.reshape(g.placeholder({2}, f32, "x"), {kLimit + 1, 0}); });
  expect_agreement("squeeze", "graph: squeeze: axis 1 of [2,3,4] is not 1", [&](auto& g) { return g.squeeze(x(g), {1}); });
  // The axes refer to the rank-5 result: 1 inserts after the first axis, and -1 is axis 4, giving
  // [2,1,3,4,1].
  expect_agreement("expand", "[2,1,3,4,1,]", [&](auto& g) { return g.expand_dims(x(g), {1, -1}); });
  // In rank 5, -4 is axis 1, the same position as 1.
  expect_agreement("expand twice", "graph: expand_dims: axis -4 repeated",
                   [&](auto& g) { return g.expand_dims(x(g), {1, -4}); });
  expect_agreement("transpose", "graph: transpose: permutation of 2 axes for [2,3,4]",
                   [&](auto& g) { return g.transpose(x(g), {1, 0}); });
  expect_agreement("broadcast to", "graph: broadcast: [2,3,4] does not broadcast to [3,4]",
                   [&](auto& g) { return g.broadcast(x(g), {3, 4}); });
  // Axis -2 of rank 3 is axis 1, and 3 + 4 gives 7.
  expect_agreement("concat", "[2,7,4,]",
                   [&](auto& g) { return g.concat({x(g), g.constant(kData.data(), {2, 4, 4})}, -2); });
  expect_agreement("concat fit", "graph: concat: [2,3,5] does not fit [2,3,4] on axis 1",
                   [&](auto& g) { return g.concat({x(g), g.constant(kData.data(), {2, 3, 5})}, 1); });
  // Each operand holds kLimit / 2 elements, so three along axis 0 hold 402653184, which is 1.5
  // times the limit.
  expect_agreement("concat beyond", "graph: concat: shape [3,134217728] is too large", [&](auto& g) {
    const auto half = g.placeholder({1, kLimit / 2}, f32, "x");
    return g.concat({half, half, half}, 0);
  });
  // On the last axis, of size 4, start 3 with length 2 would reach index 5.
  expect_agreement("slice", "graph: slice: [3, +2) outside axis 2 of [2,3,4]",
                   [&](auto& g) { return g.slice(x(g), -1, 3, 2); });
  // -1 and 2 name the same axis; mean accepts the repeat and keeps each reduced axis as 1.
  expect_agreement("mean", "[1,3,1,]", [&](auto& g) { return g.mean(x(g), {0, -1, 2}); });
  // The empty placeholder is refused before argmax is reached, so its message names placeholder.
  expect_agreement("nothing to take the argmax of", "graph: placeholder: empty dimension in [2,0]",
                   [&](auto& g) { return g.argmax(g.placeholder({2, 0}, f32, "x"), 1); });
  expect_agreement("reduce axis", "graph: reduce_max: axis 3 out of range for rank 3",
                   [&](auto& g) { return g.reduce_max(x(g), 3); });
}

// A native graph may rely on both: no tensor above kMaxTensorRank dimensions, none with a
// dimension of 0, whichever operation would make it.
TEST(GraphShapes, RanksAboveTheLimitAndEmptyDimensionsAreRefusedLikeTheHostGraph) {
  // Pins the limit to the 6 that the messages in this test spell out.
  static_assert(platform::kMaxTensorRank == 6);
  const auto x = [&](auto& g) { return g.placeholder({2, 3, 4}, f32, "x"); };
  // Three inserted axes bring rank 3 to exactly 6.
  expect_agreement("expand to the limit", "[1,1,1,2,3,4,]", [&](auto& g) { return g.expand_dims(x(g), {0, 1, 2}); });
  expect_agreement("expand beyond", "graph: expand_dims: rank 7 is above the limit of 6",
                   [&](auto& g) { return g.expand_dims(x(g), {0, 1, 2, 3}); });
  // 40000 axes plus rank 3 give the 40003 in the message.
  const std::vector<int64_t> many_axes(40000, 0);  // refused on the count alone, not axis by axis
  expect_agreement("expand far beyond", "graph: expand_dims: rank 40003 is above the limit of 6",
                   [&](auto& g) { return g.expand_dims(x(g), many_axes); });
  expect_agreement("placeholder", "graph: placeholder: rank 7 is above the limit of 6",
                   [](auto& g) { return g.placeholder(Shape(7, 1), f32, "x"); });
  expect_agreement("constant", "graph: constant: rank 7 is above the limit of 6",
                   [](auto& g) { return g.constant(kData.data(), Shape(7, 1)); });
  expect_agreement("reshape", "graph: reshape: rank 7 is above the limit of 6",
                   [&](auto& g) { return g.reshape(x(g), {1, 1, 1, 1, 2, 3, 4}); });
  expect_agreement("broadcast", "graph: broadcast: rank 7 is above the limit of 6",
                   [&](auto& g) { return g.broadcast(x(g), {1, 1, 1, 1, 2, 3, 4}); });

  expect_agreement("empty placeholder", "graph: placeholder: empty dimension in [1,0,4,4]",
                   [](auto& g) { return g.placeholder({1, 0, 4, 4}, f32, "x"); });
  expect_agreement("empty constant", "graph: constant: empty dimension in [0]",
                   [](auto& g) { return g.constant(kData.data(), {0}); });
  // A length of 0 yields an empty last axis, which is refused like an empty placeholder.
  expect_agreement("empty slice", "graph: slice: empty dimension in [2,3,0]",
                   [&](auto& g) { return g.slice(x(g), -1, 4, 0); });
  expect_agreement("slice of one", "[2,3,1,]", [&](auto& g) { return g.slice(x(g), -1, 3, 1); });
  // With stride 1, kernel 1 and two rows of padding on each side, the height is (4 - 1) + 1 - 4 =
  // 0. The requested shape matches that computation but is refused for its empty dimension, while
  // the width, which has no padding, stays 4.
  expect_agreement("transposed convolution to nothing", "graph: conv_transpose2d: empty dimension in [1,1,0,4]",
                   [](auto& g) {
                     platform::Conv2dDesc d;
                     d.pad_top = d.pad_bottom = 2;
                     return g.conv_transpose2d(g.placeholder({1, 1, 4, 4}, f32, "x"),
                                               g.constant(kData.data(), {1, 1, 1, 1}), {1, 1, 0, 4}, d);
                   });
}

}  // namespace
}  // namespace norva_ocr::apple
