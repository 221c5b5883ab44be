// Host graph: adding operations (with their static shape rules) to a graph.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "apple/platform/graph.hpp"
#include "apple/platform/host_graph_kernels.hpp"

namespace norva_ocr::apple::platform {

using detail::Node;
using detail::OpKind;
using detail::Shape;
using detail::shape_text;

const char* data_type_name(DataType type) {
  switch (type) {
    case DataType::kFloat32: return "float32";
    case DataType::kFloat16: return "float16";
    case DataType::kInt32: return "int32";
  }
  return "?";
}

int64_t Tensor::element_count() const { return detail::element_count(shape_); }

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("graph: " + what); }

// Checked product of dimensions; negative dimensions and oversized tensors are refused.
Shape checked_shape(Shape shape, const char* op) {
  int64_t count = 1;
  for (int64_t d : shape) {
    if (d < 0) fail(std::string(op) + ": negative dimension in " + shape_text(shape));
    if (d != 0 && count > kMaxTensorElements / d)
      fail(std::string(op) + ": shape " + shape_text(shape) + " is too large");
    count *= d;
  }
  if (count > kMaxTensorElements) fail(std::string(op) + ": shape " + shape_text(shape) + " is too large");
  return shape;
}

int64_t normalized_axis(int64_t axis, int64_t rank, const char* op) {
  const int64_t a = axis < 0 ? axis + rank : axis;
  if (a < 0 || a >= rank)
    fail(std::string(op) + ": axis " + std::to_string(axis) + " out of range for rank " +
         std::to_string(rank));
  return a;
}

Shape broadcast_shapes(const Shape& a, const Shape& b, const char* op) {
  const size_t rank = std::max(a.size(), b.size());
  Shape out(rank, 1);
  for (size_t i = 0; i < rank; ++i) {
    const int64_t da = i < rank - a.size() ? 1 : a[i - (rank - a.size())];
    const int64_t db = i < rank - b.size() ? 1 : b[i - (rank - b.size())];
    if (da != db && da != 1 && db != 1)
      fail(std::string(op) + ": shapes " + shape_text(a) + " and " + shape_text(b) +
           " do not broadcast");
    out[i] = da == 1 ? db : da;
  }
  return out;
}

bool is_float(DataType t) { return t == DataType::kFloat32 || t == DataType::kFloat16; }

// Window values are bounded like dimensions: then every product the kernels form from them
// and a dimension (a position times a stride, a tap times a dilation) stays inside int64.
void check_window(int64_t kernel, int64_t stride, int64_t dilation, int64_t pad_begin, int64_t pad_end,
                  const char* op) {
  const auto positive = [](int64_t v) { return v >= 1 && v <= kMaxTensorElements; };
  const auto pad = [](int64_t v) { return v >= 0 && v <= kMaxTensorElements; };
  if (!positive(kernel) || !positive(stride) || !positive(dilation) || !pad(pad_begin) || !pad(pad_end))
    fail(std::string(op) + ": kernel, stride and dilation must be positive and pads not negative, each at most " +
         std::to_string(kMaxTensorElements));
}

int64_t pooled_size(int64_t in, int64_t kernel, int64_t stride, int64_t dilation, int64_t pad_begin,
                    int64_t pad_end, const char* op) {
  check_window(kernel, stride, dilation, pad_begin, pad_end, op);
  const int64_t span = (kernel - 1) * dilation + 1;
  const int64_t padded = in + pad_begin + pad_end;
  if (padded < span)
    fail(std::string(op) + ": window " + std::to_string(span) + " larger than padded input " +
         std::to_string(padded));
  return (padded - span) / stride + 1;
}

}  // namespace

Graph::Graph() : state_(std::make_shared<detail::GraphState>()) {}

Tensor Graph::push_(detail::Node&& node) {
  state_->nodes.push_back(std::move(node));
  const Node& n = state_->nodes.back();
  return Tensor(state_.get(), static_cast<int32_t>(state_->nodes.size() - 1), n.shape, n.dtype);
}
Graph::~Graph() = default;
size_t Graph::node_count() const { return state_->nodes.size(); }

namespace detail {

struct TensorAccess {
  static const GraphState* owner(const Tensor& t) { return t.owner_; }
};

}  // namespace detail

namespace {

void check_owned(const detail::GraphState* state, const Tensor& t, const char* op) {
  if (!t.valid() || detail::TensorAccess::owner(t) != state ||
      t.id() >= static_cast<int32_t>(state->nodes.size()))
    fail(std::string(op) + ": operand is not a tensor of this graph");
}

Node make_node(OpKind op, std::vector<int32_t> inputs, Shape shape, DataType dtype) {
  Node n;
  n.op = op;
  n.inputs = std::move(inputs);
  n.shape = checked_shape(std::move(shape), detail::op_name(op));
  n.dtype = dtype;
  return n;
}

void require_float(const Tensor& t, const char* op) {
  if (!is_float(t.dtype())) fail(std::string(op) + ": operand must be float32 or float16");
}

void require_same_type(const Tensor& a, const Tensor& b, const char* op) {
  if (a.dtype() != b.dtype())
    fail(std::string(op) + ": operand types differ (" + data_type_name(a.dtype()) + " and " +
         data_type_name(b.dtype()) + ")");
}

}  // namespace

Tensor Graph::placeholder(std::vector<int64_t> shape, DataType dtype, const std::string& name) {
  Node n = make_node(OpKind::kPlaceholder, {}, std::move(shape), dtype);
  n.name = name;
  return push_(std::move(n));
}

Tensor Graph::constant(const void* float32_data, std::vector<int64_t> shape) {
  Node n = make_node(OpKind::kConstant, {}, std::move(shape), DataType::kFloat32);
  if (float32_data == nullptr && detail::element_count(n.shape) > 0) fail("constant: no data");
  n.data = float32_data;
  return push_(std::move(n));
}

Tensor Graph::constant_scalar(double value, DataType dtype) {
  Node n = make_node(OpKind::kScalar, {}, {1}, dtype);
  n.scalar = value;
  return push_(std::move(n));
}

Tensor Graph::cast(const Tensor& x, DataType dtype, const std::string& name) {
  check_owned(state_.get(), x, "cast");
  if (!is_float(x.dtype()) || !is_float(dtype)) fail("cast: only float32 and float16 convert");
  Node n = make_node(OpKind::kCast, {x.id()}, x.shape(), dtype);
  n.name = name;
  return push_(std::move(n));
}

namespace {

Node binary_node(const detail::GraphState* state, OpKind op, const Tensor& a, const Tensor& b) {
  const char* name = detail::op_name(op);
  check_owned(state, a, name);
  check_owned(state, b, name);
  require_float(a, name);
  require_same_type(a, b, name);
  return make_node(op, {a.id(), b.id()}, broadcast_shapes(a.shape(), b.shape(), name), a.dtype());
}

Node unary_node(const detail::GraphState* state, OpKind op, const Tensor& x) {
  check_owned(state, x, detail::op_name(op));
  require_float(x, detail::op_name(op));
  return make_node(op, {x.id()}, x.shape(), x.dtype());
}

}  // namespace

Tensor Graph::add(const Tensor& a, const Tensor& b) { return push_(binary_node(state_.get(), OpKind::kAdd, a, b)); }
Tensor Graph::subtract(const Tensor& a, const Tensor& b) { return push_(binary_node(state_.get(), OpKind::kSubtract, a, b)); }
Tensor Graph::multiply(const Tensor& a, const Tensor& b) { return push_(binary_node(state_.get(), OpKind::kMultiply, a, b)); }
Tensor Graph::divide(const Tensor& a, const Tensor& b) { return push_(binary_node(state_.get(), OpKind::kDivide, a, b)); }
Tensor Graph::power(const Tensor& a, const Tensor& b) { return push_(binary_node(state_.get(), OpKind::kPower, a, b)); }
Tensor Graph::erf(const Tensor& x) { return push_(unary_node(state_.get(), OpKind::kErf, x)); }
Tensor Graph::square_root(const Tensor& x) { return push_(unary_node(state_.get(), OpKind::kSqrt, x)); }
Tensor Graph::relu(const Tensor& x) { return push_(unary_node(state_.get(), OpKind::kRelu, x)); }
Tensor Graph::sigmoid(const Tensor& x) { return push_(unary_node(state_.get(), OpKind::kSigmoid, x)); }

Tensor Graph::clamp(const Tensor& x, const Tensor& min, const Tensor& max) {
  // min(max(x, lo), hi): the result keeps x's shape, so the bounds may not widen it.
  Node raised = binary_node(state_.get(), OpKind::kMaximum, x, min);
  if (raised.shape != x.shape()) fail("clamp: bounds " + shape_text(min.shape()) + " widen " + shape_text(x.shape()));
  const Tensor low = push_(std::move(raised));
  Node n = binary_node(state_.get(), OpKind::kMinimum, low, max);
  if (n.shape != x.shape()) fail("clamp: bounds " + shape_text(max.shape()) + " widen " + shape_text(x.shape()));
  return push_(std::move(n));
}

Tensor Graph::softmax(const Tensor& x, int64_t axis) {
  Node n = unary_node(state_.get(), OpKind::kSoftmax, x);
  n.axis = normalized_axis(axis, x.rank(), "softmax");
  return push_(std::move(n));
}

Tensor Graph::matmul(const Tensor& a, const Tensor& b) {
  check_owned(state_.get(), a, "matmul");
  check_owned(state_.get(), b, "matmul");
  require_float(a, "matmul");
  require_same_type(a, b, "matmul");
  if (a.rank() < 2 || b.rank() < 2)
    fail("matmul: operands need at least two dimensions, got " + shape_text(a.shape()) + " and " +
         shape_text(b.shape()));
  const int64_t m = a.shape()[a.rank() - 2], k = a.shape()[a.rank() - 1];
  const int64_t k2 = b.shape()[b.rank() - 2], n = b.shape()[b.rank() - 1];
  if (k != k2) fail("matmul: inner dimensions of " + shape_text(a.shape()) + " and " + shape_text(b.shape()) + " differ");
  Shape batch = broadcast_shapes(Shape(a.shape().begin(), a.shape().end() - 2),
                                 Shape(b.shape().begin(), b.shape().end() - 2), "matmul");
  batch.push_back(m);
  batch.push_back(n);
  return push_(make_node(OpKind::kMatmul, {a.id(), b.id()}, std::move(batch), a.dtype()));
}

Tensor Graph::batch_norm(const Tensor& x, const Tensor& mean, const Tensor& variance,
                         const Tensor& gamma, const Tensor& beta, float epsilon) {
  for (const Tensor* p : {&x, &mean, &variance, &gamma, &beta}) {
    check_owned(state_.get(), *p, "batch_norm");
    require_float(*p, "batch_norm");
    require_same_type(x, *p, "batch_norm");
    if (broadcast_shapes(x.shape(), p->shape(), "batch_norm") != x.shape())
      fail("batch_norm: parameter " + shape_text(p->shape()) + " widens " + shape_text(x.shape()));
  }
  Node n = make_node(OpKind::kBatchNorm, {x.id(), mean.id(), variance.id(), gamma.id(), beta.id()},
                     x.shape(), x.dtype());
  n.epsilon = epsilon;
  return push_(std::move(n));
}

Tensor Graph::conv2d(const Tensor& x, const Tensor& weights, const Conv2dDesc& d) {
  check_owned(state_.get(), x, "conv2d");
  check_owned(state_.get(), weights, "conv2d");
  require_float(x, "conv2d");
  require_same_type(x, weights, "conv2d");
  if (x.rank() != 4 || weights.rank() != 4)
    fail("conv2d: input " + shape_text(x.shape()) + " and weights " + shape_text(weights.shape()) + " must be 4-D");
  const Shape& xs = x.shape();
  const Shape& ws = weights.shape();
  if (d.groups < 1 || d.groups > std::max<int64_t>(xs[1], 1) || xs[1] % d.groups != 0 || ws[0] % d.groups != 0 ||
      ws[1] * d.groups != xs[1])
    fail("conv2d: " + std::to_string(d.groups) + " groups do not fit input " + shape_text(xs) +
         " and weights " + shape_text(ws));
  const int64_t oh = pooled_size(xs[2], ws[2], d.stride_y, d.dilation_y, d.pad_top, d.pad_bottom, "conv2d");
  const int64_t ow = pooled_size(xs[3], ws[3], d.stride_x, d.dilation_x, d.pad_left, d.pad_right, "conv2d");
  Node n = make_node(OpKind::kConv, {x.id(), weights.id()}, {xs[0], ws[0], oh, ow}, x.dtype());
  n.conv = d;
  return push_(std::move(n));
}

Tensor Graph::conv_transpose2d(const Tensor& x, const Tensor& weights,
                               const std::vector<int64_t>& output_shape, const Conv2dDesc& d) {
  check_owned(state_.get(), x, "conv_transpose2d");
  check_owned(state_.get(), weights, "conv_transpose2d");
  require_float(x, "conv_transpose2d");
  require_same_type(x, weights, "conv_transpose2d");
  if (x.rank() != 4 || weights.rank() != 4 || output_shape.size() != 4)
    fail("conv_transpose2d: input, weights and output shape must be 4-D");
  const Shape& xs = x.shape();
  const Shape& ws = weights.shape();
  if (d.groups < 1 || d.groups > std::max<int64_t>(xs[1], 1) || ws[0] != xs[1] || xs[1] % d.groups != 0)
    fail("conv_transpose2d: " + std::to_string(d.groups) + " groups do not fit input " + shape_text(xs) +
         " and weights " + shape_text(ws));
  check_window(std::max<int64_t>(ws[2], 1), d.stride_y, d.dilation_y, d.pad_top, d.pad_bottom, "conv_transpose2d");
  check_window(std::max<int64_t>(ws[3], 1), d.stride_x, d.dilation_x, d.pad_left, d.pad_right, "conv_transpose2d");
  const int64_t full_h = (xs[2] - 1) * d.stride_y + (ws[2] - 1) * d.dilation_y + 1;
  const int64_t full_w = (xs[3] - 1) * d.stride_x + (ws[3] - 1) * d.dilation_x + 1;
  const Shape expected = {xs[0], ws[1] * d.groups, full_h - d.pad_top - d.pad_bottom,
                          full_w - d.pad_left - d.pad_right};
  if (output_shape != expected)
    fail("conv_transpose2d: output shape " + shape_text(output_shape) + " does not fit input " +
         shape_text(xs) + " and weights " + shape_text(ws) + " (expected " + shape_text(expected) + ")");
  Node n = make_node(OpKind::kConvTranspose, {x.id(), weights.id()}, output_shape, x.dtype());
  n.conv = d;
  return push_(std::move(n));
}

namespace {

Node pool_node(const detail::GraphState* state, OpKind op, const Tensor& x, const Pool2dDesc& d) {
  const char* name = detail::op_name(op);
  check_owned(state, x, name);
  require_float(x, name);
  if (x.rank() != 4) fail(std::string(name) + ": input " + shape_text(x.shape()) + " must be 4-D");
  const Shape& xs = x.shape();
  if (d.pad_top >= d.kernel_h || d.pad_bottom >= d.kernel_h || d.pad_left >= d.kernel_w ||
      d.pad_right >= d.kernel_w)
    fail(std::string(name) + ": pads must be smaller than the kernel");
  const int64_t oh = pooled_size(xs[2], d.kernel_h, d.stride_y, 1, d.pad_top, d.pad_bottom, name);
  const int64_t ow = pooled_size(xs[3], d.kernel_w, d.stride_x, 1, d.pad_left, d.pad_right, name);
  Node n = make_node(op, {x.id()}, {xs[0], xs[1], oh, ow}, x.dtype());
  n.pool = d;
  return n;
}

}  // namespace

Tensor Graph::max_pool2d(const Tensor& x, const Pool2dDesc& d) { return push_(pool_node(state_.get(), OpKind::kMaxPool, x, d)); }
Tensor Graph::avg_pool2d(const Tensor& x, const Pool2dDesc& d) { return push_(pool_node(state_.get(), OpKind::kAvgPool, x, d)); }

Tensor Graph::mean(const Tensor& x, const std::vector<int64_t>& axes) {
  check_owned(state_.get(), x, "mean");
  require_float(x, "mean");
  std::vector<int64_t> sorted;
  for (int64_t a : axes) sorted.push_back(normalized_axis(a, x.rank(), "mean"));
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  Shape shape = x.shape();
  for (int64_t a : sorted) shape[a] = 1;
  Node n = make_node(OpKind::kMean, {x.id()}, std::move(shape), x.dtype());
  n.ints = std::move(sorted);
  return push_(std::move(n));
}

namespace {

Node reduce_node(const detail::GraphState* state, OpKind op, const Tensor& x, int64_t axis) {
  const char* name = detail::op_name(op);
  check_owned(state, x, name);
  require_float(x, name);
  const int64_t a = normalized_axis(axis, x.rank(), name);
  if (x.shape()[a] == 0) fail(std::string(name) + ": empty axis");
  Shape shape = x.shape();
  shape[a] = 1;
  Node n = make_node(op, {x.id()}, std::move(shape), op == OpKind::kArgmax ? DataType::kInt32 : x.dtype());
  n.axis = a;
  return n;
}

}  // namespace

Tensor Graph::reduce_max(const Tensor& x, int64_t axis) { return push_(reduce_node(state_.get(), OpKind::kReduceMax, x, axis)); }
Tensor Graph::argmax(const Tensor& x, int64_t axis) { return push_(reduce_node(state_.get(), OpKind::kArgmax, x, axis)); }

Tensor Graph::transpose(const Tensor& x, const std::vector<int64_t>& perm) {
  check_owned(state_.get(), x, "transpose");
  if (static_cast<int64_t>(perm.size()) != x.rank())
    fail("transpose: permutation of " + std::to_string(perm.size()) + " axes for " + shape_text(x.shape()));
  std::vector<int64_t> p;
  std::vector<bool> seen(perm.size(), false);
  Shape shape;
  for (int64_t a : perm) {
    const int64_t n = normalized_axis(a, x.rank(), "transpose");
    if (seen[n]) fail("transpose: axis " + std::to_string(a) + " repeated");
    seen[n] = true;
    p.push_back(n);
    shape.push_back(x.shape()[n]);
  }
  Node n = make_node(OpKind::kTranspose, {x.id()}, std::move(shape), x.dtype());
  n.ints = std::move(p);
  return push_(std::move(n));
}

Tensor Graph::reshape(const Tensor& x, const std::vector<int64_t>& shape) {
  check_owned(state_.get(), x, "reshape");
  Shape s = checked_shape(shape, "reshape");
  if (detail::element_count(s) != x.element_count())
    fail("reshape: " + shape_text(x.shape()) + " cannot become " + shape_text(s));
  return push_(make_node(OpKind::kReshape, {x.id()}, std::move(s), x.dtype()));
}

Tensor Graph::squeeze(const Tensor& x, const std::vector<int64_t>& axes) {
  check_owned(state_.get(), x, "squeeze");
  std::vector<bool> drop(x.shape().size(), false);
  if (axes.empty()) {
    for (size_t i = 0; i < drop.size(); ++i) drop[i] = x.shape()[i] == 1;
  }
  for (int64_t a : axes) {
    const int64_t n = normalized_axis(a, x.rank(), "squeeze");
    if (x.shape()[n] != 1)
      fail("squeeze: axis " + std::to_string(a) + " of " + shape_text(x.shape()) + " is not 1");
    drop[n] = true;
  }
  Shape s;
  for (size_t i = 0; i < drop.size(); ++i)
    if (!drop[i]) s.push_back(x.shape()[i]);
  return push_(make_node(OpKind::kReshape, {x.id()}, std::move(s), x.dtype()));
}

Tensor Graph::expand_dims(const Tensor& x, const std::vector<int64_t>& axes) {
  check_owned(state_.get(), x, "expand_dims");
  const int64_t rank = x.rank() + static_cast<int64_t>(axes.size());
  std::vector<bool> inserted(rank, false);
  for (int64_t a : axes) {
    const int64_t n = normalized_axis(a, rank, "expand_dims");
    if (inserted[n]) fail("expand_dims: axis " + std::to_string(a) + " repeated");
    inserted[n] = true;
  }
  Shape s;
  size_t next = 0;
  for (int64_t i = 0; i < rank; ++i) s.push_back(inserted[i] ? 1 : x.shape()[next++]);
  return push_(make_node(OpKind::kReshape, {x.id()}, std::move(s), x.dtype()));
}

Tensor Graph::broadcast(const Tensor& x, const std::vector<int64_t>& shape) {
  check_owned(state_.get(), x, "broadcast");
  if (broadcast_shapes(x.shape(), shape, "broadcast") != shape)
    fail("broadcast: " + shape_text(x.shape()) + " does not broadcast to " + shape_text(shape));
  return push_(make_node(OpKind::kBroadcast, {x.id()}, shape, x.dtype()));
}

Tensor Graph::concat(const std::vector<Tensor>& xs, int64_t axis) {
  if (xs.empty()) fail("concat: no operands");
  for (const Tensor& t : xs) {
    check_owned(state_.get(), t, "concat");
    require_same_type(xs[0], t, "concat");
  }
  const int64_t a = normalized_axis(axis, xs[0].rank(), "concat");
  Shape shape = xs[0].shape();
  std::vector<int32_t> ids = {xs[0].id()};
  for (size_t i = 1; i < xs.size(); ++i) {
    const Shape& s = xs[i].shape();
    bool fits = s.size() == shape.size();
    for (size_t d = 0; fits && d < s.size(); ++d) fits = static_cast<int64_t>(d) == a || s[d] == shape[d];
    if (!fits) fail("concat: " + shape_text(s) + " does not fit " + shape_text(xs[0].shape()) + " on axis " + std::to_string(a));
    shape[a] += s[a];
    ids.push_back(xs[i].id());
  }
  Node n = make_node(OpKind::kConcat, std::move(ids), std::move(shape), xs[0].dtype());
  n.axis = a;
  return push_(std::move(n));
}

Tensor Graph::slice(const Tensor& x, int64_t axis, int64_t start, int64_t length) {
  check_owned(state_.get(), x, "slice");
  const int64_t a = normalized_axis(axis, x.rank(), "slice");
  if (start < 0 || length < 0 || start > x.shape()[a] || length > x.shape()[a] - start)
    fail("slice: [" + std::to_string(start) + ", +" + std::to_string(length) + ") outside axis " +
         std::to_string(a) + " of " + shape_text(x.shape()));
  Shape shape = x.shape();
  shape[a] = length;
  Node n = make_node(OpKind::kSlice, {x.id()}, std::move(shape), x.dtype());
  n.axis = a;
  n.start = start;
  n.length = length;
  return push_(std::move(n));
}

}  // namespace norva_ocr::apple::platform
