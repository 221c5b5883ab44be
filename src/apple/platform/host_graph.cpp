// Host graph: adding operations to a graph. Every operation's result shape comes from the
// engine's shape rules (apple/graph_shapes.hpp), the one copy of them: the builder has run a
// graph past them before it gets here, and the host graph asserts them again on what it builds.
#include <algorithm>
#include <stdexcept>
#include <string>

#include "apple/graph_shapes.hpp"
#include "apple/platform/graph.hpp"
#include "apple/platform/host_graph_kernels.hpp"

namespace norva_ocr::apple::platform {

using detail::Node;
using detail::OpKind;

// Gives a readable name for a data type in messages; a value outside the three enumerators falls
// out of the switch and gets "?".
const char* data_type_name(DataType type) {
  switch (type) {
    case DataType::kFloat32: return "float32";
    case DataType::kFloat16: return "float16";
    case DataType::kInt32: return "int32";
  }
  return "?";
}

// Counts through detail::element_count on the stored shape, the same helper the kernels use to
// size their buffers.
int64_t Tensor::element_count() const { return detail::element_count(shape_); }

namespace {

using ShapeRules = apple::ShapeGraph;
using apple::ShapeTensor;
using apple::normalized_axis;

// Every graph-building error comes out as a std::runtime_error whose message starts with "graph:
// ", so callers can catch one type.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("graph: " + what); }

}  // namespace

// Each graph owns its node list through a shared_ptr; tensors keep a raw pointer to that state,
// which check_owned compares against.
Graph::Graph() : state_(std::make_shared<detail::GraphState>()) {}

// Appends the node and returns a tensor whose id is its index in nodes. Nodes are only ever
// appended, so ids stay valid, and every input id is smaller than the id of the node that uses it.
Tensor Graph::push_(detail::Node&& node) {
  state_->nodes.push_back(std::move(node));
  const Node& n = state_->nodes.back();
  return Tensor(state_.get(), static_cast<int32_t>(state_->nodes.size() - 1), n.shape, n.dtype);
}
Graph::~Graph() = default;
size_t Graph::node_count() const { return state_->nodes.size(); }

namespace detail {

// Lets this file read a tensor's private owner_ pointer, which check_owned needs to tell this
// graph's tensors from another graph's.
struct TensorAccess {
  static const GraphState* owner(const Tensor& t) { return t.owner_; }
};

}  // namespace detail

namespace {

// Rejects invalid tensors, tensors of another graph and ids past the end, so every id stored in a
// node indexes this graph's nodes. `op` names the operation in the message, e.g. "graph: add:
// operand is not a tensor of this graph".
void check_owned(const detail::GraphState* state, const Tensor& t, const char* op) {
  if (!t.valid() || detail::TensorAccess::owner(t) != state ||
      t.id() >= static_cast<int32_t>(state->nodes.size()))
    fail(std::string(op) + ": operand is not a tensor of this graph");
}

// An operand of this graph as the shape rules see it (its shape passed them when it was made).
ShapeTensor shape_of(const Tensor& t) { return ShapeRules().placeholder(t.shape(), t.dtype(), {}); }

// Copies shape and dtype from the ShapeTensor the rules returned; callers fill the op-specific
// fields (axis, conv, pool, ints, start, length) afterwards.
Node make_node(OpKind op, std::vector<int32_t> inputs, const ShapeTensor& result) {
  Node n;
  n.op = op;
  n.inputs = std::move(inputs);
  n.shape = result.shape();
  n.dtype = result.dtype();
  return n;
}

using BinaryRule = ShapeTensor (ShapeRules::*)(const ShapeTensor&, const ShapeTensor&);
using UnaryRule = ShapeTensor (ShapeRules::*)(const ShapeTensor&);

// Checks both operands, then applies the shape rule through a member-function pointer. Any throw
// from the checks or the rule happens before push_, so a failed call adds no node.
Node binary_node(const detail::GraphState* state, OpKind op, BinaryRule rule, const Tensor& a, const Tensor& b) {
  check_owned(state, a, detail::op_name(op));
  check_owned(state, b, detail::op_name(op));
  return make_node(op, {a.id(), b.id()}, (ShapeRules().*rule)(shape_of(a), shape_of(b)));
}

// The one-operand form of binary_node: same order of checking, shape rule, then node.
Node unary_node(const detail::GraphState* state, OpKind op, UnaryRule rule, const Tensor& x) {
  check_owned(state, x, detail::op_name(op));
  return make_node(op, {x.id()}, (ShapeRules().*rule)(shape_of(x)));
}

}  // namespace

// A placeholder has no inputs; its name is passed to the shape rules and is also kept on the node.
Tensor Graph::placeholder(std::vector<int64_t> shape, DataType dtype, const std::string& name) {
  Node n = make_node(OpKind::kPlaceholder, {}, ShapeRules().placeholder(std::move(shape), dtype, name));
  n.name = name;
  return push_(std::move(n));
}

// Only the pointer is stored on the node here; the shape rules see the same pointer and shape.
Tensor Graph::constant(const void* float32_data, std::vector<int64_t> shape) {
  Node n = make_node(OpKind::kConstant, {}, ShapeRules().constant(float32_data, std::move(shape)));
  n.data = float32_data;
  return push_(std::move(n));
}

// The value is kept as a double on the node, and the result dtype comes from the rules.
Tensor Graph::constant_scalar(double value, DataType dtype) {
  Node n = make_node(OpKind::kScalar, {}, ShapeRules().constant_scalar(value, dtype));
  n.scalar = value;
  return push_(std::move(n));
}

// Cast keeps x's shape as the rules give it; only the dtype and the name change.
Tensor Graph::cast(const Tensor& x, DataType dtype, const std::string& name) {
  check_owned(state_.get(), x, "cast");
  Node n = make_node(OpKind::kCast, {x.id()}, ShapeRules().cast(shape_of(x), dtype, name));
  n.name = name;
  return push_(std::move(n));
}

Tensor Graph::add(const Tensor& a, const Tensor& b) {
  return push_(binary_node(state_.get(), OpKind::kAdd, &ShapeRules::add, a, b));
}
Tensor Graph::subtract(const Tensor& a, const Tensor& b) {
  return push_(binary_node(state_.get(), OpKind::kSubtract, &ShapeRules::subtract, a, b));
}
Tensor Graph::multiply(const Tensor& a, const Tensor& b) {
  return push_(binary_node(state_.get(), OpKind::kMultiply, &ShapeRules::multiply, a, b));
}
Tensor Graph::divide(const Tensor& a, const Tensor& b) {
  return push_(binary_node(state_.get(), OpKind::kDivide, &ShapeRules::divide, a, b));
}
Tensor Graph::power(const Tensor& a, const Tensor& b) {
  return push_(binary_node(state_.get(), OpKind::kPower, &ShapeRules::power, a, b));
}
Tensor Graph::erf(const Tensor& x) { return push_(unary_node(state_.get(), OpKind::kErf, &ShapeRules::erf, x)); }
Tensor Graph::square_root(const Tensor& x) {
  return push_(unary_node(state_.get(), OpKind::kSqrt, &ShapeRules::square_root, x));
}
Tensor Graph::relu(const Tensor& x) { return push_(unary_node(state_.get(), OpKind::kRelu, &ShapeRules::relu, x)); }
Tensor Graph::sigmoid(const Tensor& x) {
  return push_(unary_node(state_.get(), OpKind::kSigmoid, &ShapeRules::sigmoid, x));
}

// Clamp adds two nodes, maximum with min and then minimum with max, and returns the second. Both
// nodes get the clamp rule's result shape, so node_count grows by two.
Tensor Graph::clamp(const Tensor& x, const Tensor& min, const Tensor& max) {
  // Built as min(max(x, lo), hi), both of x's shape.
  check_owned(state_.get(), x, "maximum");
  check_owned(state_.get(), min, "maximum");
  check_owned(state_.get(), max, "minimum");
  const ShapeTensor result = ShapeRules().clamp(shape_of(x), shape_of(min), shape_of(max));
  const Tensor low = push_(make_node(OpKind::kMaximum, {x.id(), min.id()}, result));
  return push_(make_node(OpKind::kMinimum, {low.id(), max.id()}, result));
}


// The node keeps the axis as normalized_axis maps it for x's rank, not as passed, so kernels see a
// single form. The rules have already accepted it.
Tensor Graph::softmax(const Tensor& x, int64_t axis) {
  check_owned(state_.get(), x, "softmax");
  Node n = make_node(OpKind::kSoftmax, {x.id()}, ShapeRules().softmax(shape_of(x), axis));
  n.axis = normalized_axis(axis, x.rank(), "softmax");
  return push_(std::move(n));
}

// Broadcasting of the batch dimensions is decided by the matmul rule; matmul_kernel recomputes
// strides from the shapes.
Tensor Graph::matmul(const Tensor& a, const Tensor& b) {
  check_owned(state_.get(), a, "matmul");
  check_owned(state_.get(), b, "matmul");
  return push_(make_node(OpKind::kMatmul, {a.id(), b.id()}, ShapeRules().matmul(shape_of(a), shape_of(b))));
}

// All five operands must belong to this graph. Inputs are stored as x, mean, variance, gamma,
// beta, the order batch_norm_kernel reads its params in.
Tensor Graph::batch_norm(const Tensor& x, const Tensor& mean, const Tensor& variance, const Tensor& gamma,
                         const Tensor& beta, float epsilon) {
  for (const Tensor* p : {&x, &mean, &variance, &gamma, &beta}) check_owned(state_.get(), *p, "batch_norm");
  Node n = make_node(OpKind::kBatchNorm, {x.id(), mean.id(), variance.id(), gamma.id(), beta.id()},
                     ShapeRules().batch_norm(shape_of(x), shape_of(mean), shape_of(variance), shape_of(gamma),
                                             shape_of(beta), epsilon));
  n.epsilon = epsilon;
  return push_(std::move(n));
}

// The whole descriptor is copied onto the node; conv2d_kernel reads strides, pads, dilations and
// groups from it.
Tensor Graph::conv2d(const Tensor& x, const Tensor& weights, const Conv2dDesc& d) {
  check_owned(state_.get(), x, "conv2d");
  check_owned(state_.get(), weights, "conv2d");
  Node n = make_node(OpKind::kConv, {x.id(), weights.id()}, ShapeRules().conv2d(shape_of(x), shape_of(weights), d));
  n.conv = d;
  return push_(std::move(n));
}

// output_shape is used only by the shape rules; the node keeps the descriptor and the result shape
// that came from them.
Tensor Graph::conv_transpose2d(const Tensor& x, const Tensor& weights, const std::vector<int64_t>& output_shape,
                               const Conv2dDesc& d) {
  check_owned(state_.get(), x, "conv_transpose2d");
  check_owned(state_.get(), weights, "conv_transpose2d");
  Node n = make_node(OpKind::kConvTranspose, {x.id(), weights.id()},
                     ShapeRules().conv_transpose2d(shape_of(x), shape_of(weights), output_shape, d));
  n.conv = d;
  return push_(std::move(n));
}

// The pool descriptor is stored for pool2d_kernel, which uses its kernel size, strides and top and
// left pads.
Tensor Graph::max_pool2d(const Tensor& x, const Pool2dDesc& d) {
  check_owned(state_.get(), x, "max_pool2d");
  Node n = make_node(OpKind::kMaxPool, {x.id()}, ShapeRules().max_pool2d(shape_of(x), d));
  n.pool = d;
  return push_(std::move(n));
}

// Same as max_pool2d, with a different kind, so the kernel averages over the window instead of
// taking its maximum.
Tensor Graph::avg_pool2d(const Tensor& x, const Pool2dDesc& d) {
  check_owned(state_.get(), x, "avg_pool2d");
  Node n = make_node(OpKind::kAvgPool, {x.id()}, ShapeRules().avg_pool2d(shape_of(x), d));
  n.pool = d;
  return push_(std::move(n));
}

// Axes are normalized, sorted and deduplicated after the rules accept them, so kernels see each
// reduced axis once and in ascending order.
Tensor Graph::mean(const Tensor& x, const std::vector<int64_t>& axes) {
  check_owned(state_.get(), x, "mean");
  Node n = make_node(OpKind::kMean, {x.id()}, ShapeRules().mean(shape_of(x), axes));
  for (int64_t a : axes) n.ints.push_back(normalized_axis(a, x.rank(), "mean"));
  std::sort(n.ints.begin(), n.ints.end());
  n.ints.erase(std::unique(n.ints.begin(), n.ints.end()), n.ints.end());
  return push_(std::move(n));
}

// One axis only, normalized like softmax's.
Tensor Graph::reduce_max(const Tensor& x, int64_t axis) {
  check_owned(state_.get(), x, "reduce_max");
  Node n = make_node(OpKind::kReduceMax, {x.id()}, ShapeRules().reduce_max(shape_of(x), axis));
  n.axis = normalized_axis(axis, x.rank(), "reduce_max");
  return push_(std::move(n));
}

// Argmax takes its result dtype from the rules, not from x.
Tensor Graph::argmax(const Tensor& x, int64_t axis) {
  check_owned(state_.get(), x, "argmax");
  Node n = make_node(OpKind::kArgmax, {x.id()}, ShapeRules().argmax(shape_of(x), axis));
  n.axis = normalized_axis(axis, x.rank(), "argmax");
  return push_(std::move(n));
}

// The permutation is normalized but not sorted, because each position in it says where an axis
// goes.
Tensor Graph::transpose(const Tensor& x, const std::vector<int64_t>& perm) {
  check_owned(state_.get(), x, "transpose");
  Node n = make_node(OpKind::kTranspose, {x.id()}, ShapeRules().transpose(shape_of(x), perm));
  for (int64_t a : perm) n.ints.push_back(normalized_axis(a, x.rank(), "transpose"));
  return push_(std::move(n));
}

// Reshape, squeeze and expand_dims all become kReshape nodes: element order is unchanged and only
// the result shape from the rule differs.
Tensor Graph::reshape(const Tensor& x, const std::vector<int64_t>& shape) {
  check_owned(state_.get(), x, "reshape");
  return push_(make_node(OpKind::kReshape, {x.id()}, ShapeRules().reshape(shape_of(x), shape)));
}

Tensor Graph::squeeze(const Tensor& x, const std::vector<int64_t>& axes) {
  check_owned(state_.get(), x, "squeeze");
  return push_(make_node(OpKind::kReshape, {x.id()}, ShapeRules().squeeze(shape_of(x), axes)));
}

Tensor Graph::expand_dims(const Tensor& x, const std::vector<int64_t>& axes) {
  check_owned(state_.get(), x, "expand_dims");
  return push_(make_node(OpKind::kReshape, {x.id()}, ShapeRules().expand_dims(shape_of(x), axes)));
}

// Broadcast records only the target shape the rule returns; the input's id is its one operand.
Tensor Graph::broadcast(const Tensor& x, const std::vector<int64_t>& shape) {
  check_owned(state_.get(), x, "broadcast");
  return push_(make_node(OpKind::kBroadcast, {x.id()}, ShapeRules().broadcast(shape_of(x), shape)));
}

// Operand ids are kept in the order given, which is the order of the parts along the axis.
Tensor Graph::concat(const std::vector<Tensor>& xs, int64_t axis) {
  std::vector<ShapeTensor> shapes;
  std::vector<int32_t> ids;
  for (const Tensor& t : xs) {
    check_owned(state_.get(), t, "concat");
    shapes.push_back(shape_of(t));
    ids.push_back(t.id());
  }
  Node n = make_node(OpKind::kConcat, std::move(ids), ShapeRules().concat(shapes, axis));
  // The axis is normalized against the first operand's rank.
  n.axis = normalized_axis(axis, xs[0].rank(), "concat");
  return push_(std::move(n));
}

// Only the axis is normalized; start and length are stored as passed, after the rules have checked
// them against x.
Tensor Graph::slice(const Tensor& x, int64_t axis, int64_t start, int64_t length) {
  check_owned(state_.get(), x, "slice");
  Node n = make_node(OpKind::kSlice, {x.id()}, ShapeRules().slice(shape_of(x), axis, start, length));
  n.axis = normalized_axis(axis, x.rank(), "slice");
  n.start = start;
  n.length = length;
  return push_(std::move(n));
}

}  // namespace norva_ocr::apple::platform
