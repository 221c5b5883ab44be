/*
 * Computes the result shape and element type of each graph operation from its operands alone,
 * throwing std::runtime_error "graph: <op>: <reason>" through fail for anything refused. Each
 * ShapeGraph method first checks its operands (valid, float, same type), then derives the result
 * shape with the helpers below (broadcast_shapes, pooled_size, normalized_axis), then hands it to
 * make_, whose checked_shape enforces the rank limit, no negative or empty dimension, and the
 * element limit. The ShapeTensor constructor that marks a tensor valid is private to ShapeGraph,
 * and every method here builds results through make_. So any valid operand already has every
 * dimension between 1 and kMaxTensorElements, which later arithmetic on dimensions relies on. No
 * state is kept between calls.
 */
#include "apple/graph_shapes.hpp"

#include <algorithm>
#include <stdexcept>

namespace norva_ocr::apple {

using platform::DataType;
using platform::kMaxTensorElements;
using platform::kMaxTensorRank;

namespace {

using Shape = std::vector<int64_t>;

// Every refusal in this file passes through here. [[noreturn]] lets value-returning paths call it
// without a return after it.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("graph: " + what); }

// Used only in messages: {2,3,4} prints as "[2,3,4]", with no trailing comma.
std::string shape_text(const Shape& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) s += (i > 0 ? "," : "") + std::to_string(shape[i]);
  return s + "]";
}

// The rank is refused before the shape is printed or scanned: a hostile rank may be huge.
void check_rank(size_t rank, const char* op) {
  if (rank > static_cast<size_t>(kMaxTensorRank))
    fail(std::string(op) + ": rank " + std::to_string(rank) + " is above the limit of " +
         std::to_string(kMaxTensorRank));
}

// The result of every operation: rank within the limit, no negative dimension, nothing beyond
// the tensor limit, no empty dimension (nothing to feed, and a mean over it is 0 / 0).
Shape checked_shape(Shape shape, const char* op) {
  // The rank is checked first so that shape_text only ever prints a bounded shape. Negatives get
  // their own message although within_tensor_limit also refuses them. The zero check must be
  // separate because within_tensor_limit accepts a 0 dimension.
  check_rank(shape.size(), op);
  for (int64_t d : shape)
    if (d < 0) fail(std::string(op) + ": negative dimension in " + shape_text(shape));
  if (!within_tensor_limit(shape)) fail(std::string(op) + ": shape " + shape_text(shape) + " is too large");
  if (std::find(shape.begin(), shape.end(), 0) != shape.end())
    fail(std::string(op) + ": empty dimension in " + shape_text(shape));
  return shape;
}

// Aligns the two shapes at their last dimension, as in NumPy broadcasting. For [2,1,4] and [3,1],
// b reads as [1,3,1] and the result is [2,3,4]. No limit is checked here; callers pass the result
// through make_ or compare it with a shape that was.
Shape broadcast_shapes(const Shape& a, const Shape& b, const char* op) {
  const size_t rank = std::max(a.size(), b.size());
  Shape out(rank, 1);
  for (size_t i = 0; i < rank; ++i) {
    // Positions before the start of the shorter shape read as 1.
    const int64_t da = i < rank - a.size() ? 1 : a[i - (rank - a.size())];
    const int64_t db = i < rank - b.size() ? 1 : b[i - (rank - b.size())];
    if (da != db && da != 1 && db != 1)
      fail(std::string(op) + ": shapes " + shape_text(a) + " and " + shape_text(b) + " do not broadcast");
    // When the two are equal, either choice gives the same value.
    out[i] = da == 1 ? db : da;
  }
  return out;
}

bool is_float(DataType t) { return t == DataType::kFloat32 || t == DataType::kFloat16; }

// "?" is reached only for a value outside the three listed types.
const char* type_name(DataType t) {
  switch (t) {
    case DataType::kFloat32: return "float32";
    case DataType::kFloat16: return "float16";
    case DataType::kInt32: return "int32";
  }
  return "?";
}

// A default-constructed ShapeTensor is invalid, so an operand that no operation produced is
// refused here.
void require_valid(const ShapeTensor& t, const char* op) {
  if (!t.valid()) fail(std::string(op) + ": operand is not a tensor");
}

void require_float(const ShapeTensor& t, const char* op) {
  require_valid(t, op);
  if (!is_float(t.dtype())) fail(std::string(op) + ": operand must be float32 or float16");
}

// Only b's validity is checked. Every caller has already passed a through require_float or
// require_valid.
void require_same_type(const ShapeTensor& a, const ShapeTensor& b, const char* op) {
  require_valid(b, op);
  if (a.dtype() != b.dtype())
    fail(std::string(op) + ": operand types differ (" + type_name(a.dtype()) + " and " + type_name(b.dtype()) + ")");
}

// Window values are bounded like dimensions: then every product formed from them and a
// dimension (a position times a stride, a tap times a dilation) stays inside int64.
void check_window(int64_t kernel, int64_t stride, int64_t dilation, int64_t pad_begin, int64_t pad_end,
                  const char* op) {
  // stride of at least 1 also keeps the division in pooled_size defined.
  const auto positive = [](int64_t v) { return v >= 1 && v <= kMaxTensorElements; };
  const auto pad = [](int64_t v) { return v >= 0 && v <= kMaxTensorElements; };
  if (!positive(kernel) || !positive(stride) || !positive(dilation) || !pad(pad_begin) || !pad(pad_end))
    fail(std::string(op) + ": kernel, stride and dilation must be positive and pads not negative, each at most " +
         std::to_string(kMaxTensorElements));
}

// Output length of a window sliding over the padded input: (in + pads - span) / stride + 1,
// rounded down. For in 7, kernel 3, stride 2, dilation 1, pads 1 and 1: span 3, padded 9, (9 - 3)
// / 2 + 1 = 4. check_window runs first, so the sums and the product here stay inside int64.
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

// Result type is a's, and b must match it, so both operands are float.
Shape broadcast_result(const ShapeTensor& a, const ShapeTensor& b, const char* op) {
  require_float(a, op);
  require_same_type(a, b, op);
  return broadcast_shapes(a.shape(), b.shape(), op);
}

// NCHW input with no dilation. The result keeps batch and channels: [N, C, oh, ow].
Shape pooled_shape(const ShapeTensor& x, const platform::Pool2dDesc& d, const char* op) {
  require_float(x, op);
  // The rank is checked before xs[2] and xs[3] are read.
  if (x.rank() != 4) fail(std::string(op) + ": input " + shape_text(x.shape()) + " must be 4-D");
  const Shape& xs = x.shape();
  if (d.pad_top >= d.kernel_h || d.pad_bottom >= d.kernel_h || d.pad_left >= d.kernel_w || d.pad_right >= d.kernel_w)
    fail(std::string(op) + ": pads must be smaller than the kernel");
  const int64_t oh = pooled_size(xs[2], d.kernel_h, d.stride_y, 1, d.pad_top, d.pad_bottom, op);
  const int64_t ow = pooled_size(xs[3], d.kernel_w, d.stride_x, 1, d.pad_left, d.pad_right, op);
  return {xs[0], xs[1], oh, ow};
}

// Keeps the rank and sets the reduced axis to 1: [2,5,7] on axis -1 gives [2,5,1].
Shape reduced_shape(const ShapeTensor& x, int64_t axis, const char* op) {
  require_float(x, op);
  const int64_t a = normalized_axis(axis, x.rank(), op);
  if (x.shape()[a] == 0) fail(std::string(op) + ": empty axis");
  Shape shape = x.shape();
  shape[a] = 1;
  return shape;
}

}  // namespace

// The division test comes before the multiply, so count never overflows. A 0 dimension makes count
// 0, which passes; checked_shape refuses that case on its own.
bool within_tensor_limit(const std::vector<int64_t>& shape) {
  int64_t count = 1;
  for (int64_t d : shape) {
    if (d < 0) return false;
    if (d != 0 && count > kMaxTensorElements / d) return false;
    count *= d;
  }
  return count <= kMaxTensorElements;
}

// With rank 4, -1 gives 3, while 4 and -5 are refused. With rank 0, every axis is refused.
int64_t normalized_axis(int64_t axis, int64_t rank, const char* op) {
  const int64_t a = axis < 0 ? axis + rank : axis;
  if (a < 0 || a >= rank)
    fail(std::string(op) + ": axis " + std::to_string(axis) + " out of range for rank " + std::to_string(rank));
  return a;
}

// A default tensor's empty shape counts as 1.
int64_t ShapeTensor::element_count() const {
  int64_t n = 1;
  for (int64_t d : shape_) n *= d;  // within the tensor limit: no overflow
  return n;
}

// The only place a valid ShapeTensor is made, so every result passes checked_shape.
ShapeTensor ShapeGraph::make_(std::vector<int64_t> shape, DataType dtype, const char* op) {
  return ShapeTensor(checked_shape(std::move(shape), op), dtype);
}

// The name is ignored. A placeholder shape obeys the same limits as any result.
ShapeTensor ShapeGraph::placeholder(std::vector<int64_t> shape, DataType dtype, const std::string&) {
  return make_(std::move(shape), dtype, "placeholder");
}

// The type is float32 whatever the build precision. Only the pointer is checked; the data is never
// read.
ShapeTensor ShapeGraph::constant(const void* float32_data, std::vector<int64_t> shape) {
  ShapeTensor t = make_(std::move(shape), DataType::kFloat32, "constant");
  if (float32_data == nullptr && t.element_count() > 0) fail("constant: no data");
  return t;
}

// The value is ignored: a scalar is a one-element tensor of shape [1].
ShapeTensor ShapeGraph::constant_scalar(double, DataType dtype) { return make_({1}, dtype, "scalar"); }

// Only float32 and float16 convert, so an int32 result such as argmax cannot be cast.
ShapeTensor ShapeGraph::cast(const ShapeTensor& x, DataType dtype, const std::string&) {
  require_valid(x, "cast");
  if (!is_float(x.dtype()) || !is_float(dtype)) fail("cast: only float32 and float16 convert");
  return make_(x.shape(), dtype, "cast");
}

// The five binary operations share broadcast_result and differ only in the name used in messages.
ShapeTensor ShapeGraph::add(const ShapeTensor& a, const ShapeTensor& b) {
  return make_(broadcast_result(a, b, "add"), a.dtype(), "add");
}
ShapeTensor ShapeGraph::subtract(const ShapeTensor& a, const ShapeTensor& b) {
  return make_(broadcast_result(a, b, "subtract"), a.dtype(), "subtract");
}
ShapeTensor ShapeGraph::multiply(const ShapeTensor& a, const ShapeTensor& b) {
  return make_(broadcast_result(a, b, "multiply"), a.dtype(), "multiply");
}
ShapeTensor ShapeGraph::divide(const ShapeTensor& a, const ShapeTensor& b) {
  return make_(broadcast_result(a, b, "divide"), a.dtype(), "divide");
}
ShapeTensor ShapeGraph::power(const ShapeTensor& a, const ShapeTensor& b) {
  return make_(broadcast_result(a, b, "power"), a.dtype(), "power");
}

// Unary float operations keep the operand's shape and type.
ShapeTensor ShapeGraph::erf(const ShapeTensor& x) {
  require_float(x, "erf");
  return make_(x.shape(), x.dtype(), "erf");
}
ShapeTensor ShapeGraph::square_root(const ShapeTensor& x) {
  require_float(x, "square_root");
  return make_(x.shape(), x.dtype(), "square_root");
}
ShapeTensor ShapeGraph::relu(const ShapeTensor& x) {
  require_float(x, "relu");
  return make_(x.shape(), x.dtype(), "relu");
}
ShapeTensor ShapeGraph::sigmoid(const ShapeTensor& x) {
  require_float(x, "sigmoid");
  return make_(x.shape(), x.dtype(), "sigmoid");
}

// The two bounds are checked under the names "maximum" and "minimum". For x [2,3], a bound [1]
// broadcasts to [2,3] and is accepted, while [4,1,3] gives [4,2,3] and is refused.
ShapeTensor ShapeGraph::clamp(const ShapeTensor& x, const ShapeTensor& min, const ShapeTensor& max) {
  // min(max(x, lo), hi): the result keeps x's shape, so the bounds may not widen it.
  if (broadcast_result(x, min, "maximum") != x.shape())
    fail("clamp: bounds " + shape_text(min.shape()) + " widen " + shape_text(x.shape()));
  if (broadcast_result(x, max, "minimum") != x.shape())
    fail("clamp: bounds " + shape_text(max.shape()) + " widen " + shape_text(x.shape()));
  return make_(x.shape(), x.dtype(), "minimum");
}

ShapeTensor ShapeGraph::softmax(const ShapeTensor& x, int64_t axis) {
  require_float(x, "softmax");
  // The axis is only validated; the normalized index is not needed.
  normalized_axis(axis, x.rank(), "softmax");
  return make_(x.shape(), x.dtype(), "softmax");
}

// The last two dimensions multiply as m×k by k×n, and the leading ones broadcast. For a [2,1,3,4]
// and b [5,4,6], the leading dimensions [2,1] and [5] give [2,5], so the result is [2,5,3,6].
ShapeTensor ShapeGraph::matmul(const ShapeTensor& a, const ShapeTensor& b) {
  require_float(a, "matmul");
  require_same_type(a, b, "matmul");
  if (a.rank() < 2 || b.rank() < 2)
    fail("matmul: operands need at least two dimensions, got " + shape_text(a.shape()) + " and " +
         shape_text(b.shape()));
  const int64_t m = a.shape()[a.rank() - 2], k = a.shape()[a.rank() - 1];
  const int64_t k2 = b.shape()[b.rank() - 2], n = b.shape()[b.rank() - 1];
  if (k != k2)
    fail("matmul: inner dimensions of " + shape_text(a.shape()) + " and " + shape_text(b.shape()) + " differ");
  Shape batch = broadcast_shapes(Shape(a.shape().begin(), a.shape().end() - 2),
                                 Shape(b.shape().begin(), b.shape().end() - 2), "matmul");
  batch.push_back(m);
  batch.push_back(n);
  return make_(std::move(batch), a.dtype(), "matmul");
}

// Each parameter must share x's float type and broadcast to x's shape without widening it. The
// loop includes x itself, which passes trivially. epsilon does not affect the shape.
ShapeTensor ShapeGraph::batch_norm(const ShapeTensor& x, const ShapeTensor& mean, const ShapeTensor& variance,
                                   const ShapeTensor& gamma, const ShapeTensor& beta, float) {
  for (const ShapeTensor* p : {&x, &mean, &variance, &gamma, &beta}) {
    require_float(*p, "batch_norm");
    require_same_type(x, *p, "batch_norm");
    if (broadcast_shapes(x.shape(), p->shape(), "batch_norm") != x.shape())
      fail("batch_norm: parameter " + shape_text(p->shape()) + " widens " + shape_text(x.shape()));
  }
  return make_(x.shape(), x.dtype(), "batch_norm");
}

// Input is NCHW; weights are [out channels, in channels / groups, kh, kw]. Depthwise with 32
// channels is groups 32 and weights [32,1,3,3]: both channel counts divide by 32 and 1 × 32 = 32.
ShapeTensor ShapeGraph::conv2d(const ShapeTensor& x, const ShapeTensor& weights, const platform::Conv2dDesc& d) {
  require_float(x, "conv2d");
  require_same_type(x, weights, "conv2d");
  if (x.rank() != 4 || weights.rank() != 4)
    fail("conv2d: input " + shape_text(x.shape()) + " and weights " + shape_text(weights.shape()) + " must be 4-D");
  const Shape& xs = x.shape();
  const Shape& ws = weights.shape();
  // Because || short-circuits, groups is bounded by the channel count before ws[1] * d.groups is
  // formed.
  if (d.groups < 1 || d.groups > std::max<int64_t>(xs[1], 1) || xs[1] % d.groups != 0 || ws[0] % d.groups != 0 ||
      ws[1] * d.groups != xs[1])
    fail("conv2d: " + std::to_string(d.groups) + " groups do not fit input " + shape_text(xs) + " and weights " +
         shape_text(ws));
  // The weights' spatial dimensions serve as the kernel.
  const int64_t oh = pooled_size(xs[2], ws[2], d.stride_y, d.dilation_y, d.pad_top, d.pad_bottom, "conv2d");
  const int64_t ow = pooled_size(xs[3], ws[3], d.stride_x, d.dilation_x, d.pad_left, d.pad_right, "conv2d");
  return make_({xs[0], ws[0], oh, ow}, x.dtype(), "conv2d");
}

// Weights are [in channels, out channels / groups, kh, kw]. The caller's output shape must equal
// the one derived here exactly.
ShapeTensor ShapeGraph::conv_transpose2d(const ShapeTensor& x, const ShapeTensor& weights,
                                         const std::vector<int64_t>& output_shape, const platform::Conv2dDesc& d) {
  require_float(x, "conv_transpose2d");
  require_same_type(x, weights, "conv_transpose2d");
  if (x.rank() != 4 || weights.rank() != 4 || output_shape.size() != 4)
    fail("conv_transpose2d: input, weights and output shape must be 4-D");
  const Shape& xs = x.shape();
  const Shape& ws = weights.shape();
  if (d.groups < 1 || d.groups > std::max<int64_t>(xs[1], 1) || ws[0] != xs[1] || xs[1] % d.groups != 0)
    fail("conv_transpose2d: " + std::to_string(d.groups) + " groups do not fit input " + shape_text(xs) +
         " and weights " + shape_text(ws));
  // Bounds stride, dilation and pads before they enter the products below.
  check_window(std::max<int64_t>(ws[2], 1), d.stride_y, d.dilation_y, d.pad_top, d.pad_bottom, "conv_transpose2d");
  check_window(std::max<int64_t>(ws[3], 1), d.stride_x, d.dilation_x, d.pad_left, d.pad_right, "conv_transpose2d");
  // Full extent before pads are removed. For height 4, stride 2, kernel 3, dilation 1, pads 1 and
  // 1: (4 - 1) × 2 + 2 + 1 = 9, and 9 - 2 = 7.
  const int64_t full_h = (xs[2] - 1) * d.stride_y + (ws[2] - 1) * d.dilation_y + 1;
  const int64_t full_w = (xs[3] - 1) * d.stride_x + (ws[3] - 1) * d.dilation_x + 1;
  const Shape expected = {xs[0], ws[1] * d.groups, full_h - d.pad_top - d.pad_bottom,
                          full_w - d.pad_left - d.pad_right};
  if (output_shape != expected)
    fail("conv_transpose2d: output shape " + shape_text(output_shape) + " does not fit input " + shape_text(xs) +
         " and weights " + shape_text(ws) + " (expected " + shape_text(expected) + ")");
  return make_(output_shape, x.dtype(), "conv_transpose2d");
}

ShapeTensor ShapeGraph::max_pool2d(const ShapeTensor& x, const platform::Pool2dDesc& d) {
  return make_(pooled_shape(x, d, "max_pool2d"), x.dtype(), "max_pool2d");
}

ShapeTensor ShapeGraph::avg_pool2d(const ShapeTensor& x, const platform::Pool2dDesc& d) {
  return make_(pooled_shape(x, d, "avg_pool2d"), x.dtype(), "avg_pool2d");
}

// Every listed axis becomes 1; a repeated axis does no harm, and empty axes leave the shape
// unchanged.
ShapeTensor ShapeGraph::mean(const ShapeTensor& x, const std::vector<int64_t>& axes) {
  require_float(x, "mean");
  Shape shape = x.shape();
  for (int64_t a : axes) shape[normalized_axis(a, x.rank(), "mean")] = 1;
  return make_(std::move(shape), x.dtype(), "mean");
}

ShapeTensor ShapeGraph::reduce_max(const ShapeTensor& x, int64_t axis) {
  return make_(reduced_shape(x, axis, "reduce_max"), x.dtype(), "reduce_max");
}

ShapeTensor ShapeGraph::argmax(const ShapeTensor& x, int64_t axis) {
  return make_(reduced_shape(x, axis, "argmax"), DataType::kInt32, "argmax");
}

// perm must name each axis exactly once, negatives allowed. For x [2,3,4], perm [2,0,1] gives
// [4,2,3].
ShapeTensor ShapeGraph::transpose(const ShapeTensor& x, const std::vector<int64_t>& perm) {
  require_valid(x, "transpose");
  if (static_cast<int64_t>(perm.size()) != x.rank())
    fail("transpose: permutation of " + std::to_string(perm.size()) + " axes for " + shape_text(x.shape()));
  std::vector<bool> seen(perm.size(), false);
  Shape shape;
  for (int64_t a : perm) {
    const int64_t n = normalized_axis(a, x.rank(), "transpose");
    if (seen[n]) fail("transpose: axis " + std::to_string(a) + " repeated");
    seen[n] = true;
    shape.push_back(x.shape()[n]);
  }
  return make_(std::move(shape), x.dtype(), "transpose");
}

// The target goes through make_ first, so its rank, signs and size are checked before
// element_count multiplies it. Negative placeholder dimensions are refused, not resolved. [2,3,4]
// to [6,4] is accepted; to [5,5] it is refused.
ShapeTensor ShapeGraph::reshape(const ShapeTensor& x, const std::vector<int64_t>& shape) {
  require_valid(x, "reshape");
  ShapeTensor t = make_(shape, x.dtype(), "reshape");
  if (t.element_count() != x.element_count())
    fail("reshape: " + shape_text(x.shape()) + " cannot become " + shape_text(shape));
  return t;
}

// With no axes, every size-1 dimension is dropped: [1,3,1,5] gives [3,5]. Listed axes must have
// size 1, and repeats are harmless. The result is named "reshape", as the platform graph names it.
ShapeTensor ShapeGraph::squeeze(const ShapeTensor& x, const std::vector<int64_t>& axes) {
  require_valid(x, "squeeze");
  std::vector<bool> drop(x.shape().size(), false);
  if (axes.empty())
    for (size_t i = 0; i < drop.size(); ++i) drop[i] = x.shape()[i] == 1;
  for (int64_t a : axes) {
    const int64_t n = normalized_axis(a, x.rank(), "squeeze");
    if (x.shape()[n] != 1) fail("squeeze: axis " + std::to_string(a) + " of " + shape_text(x.shape()) + " is not 1");
    drop[n] = true;
  }
  Shape s;
  for (size_t i = 0; i < drop.size(); ++i)
    if (!drop[i]) s.push_back(x.shape()[i]);
  return make_(std::move(s), x.dtype(), "reshape");
}

// Axes index the result, so negatives count from the end of the longer rank. For x [3,5] and axes
// [0,-1], the rank is 4 and the result is [1,3,5,1].
ShapeTensor ShapeGraph::expand_dims(const ShapeTensor& x, const std::vector<int64_t>& axes) {
  require_valid(x, "expand_dims");
  check_rank(x.shape().size() + axes.size(), "expand_dims");  // before anything is sized by it
  const int64_t rank = x.rank() + static_cast<int64_t>(axes.size());
  std::vector<bool> inserted(rank, false);
  for (int64_t a : axes) {
    const int64_t n = normalized_axis(a, rank, "expand_dims");
    if (inserted[n]) fail("expand_dims: axis " + std::to_string(a) + " repeated");
    inserted[n] = true;
  }
  Shape s;
  size_t next = 0;
  // With no repeated axis, exactly x.rank() positions are not inserted, so next consumes each
  // input dimension once.
  for (int64_t i = 0; i < rank; ++i) s.push_back(inserted[i] ? 1 : x.shape()[next++]);
  return make_(std::move(s), x.dtype(), "reshape");
}

// The target must be exactly the broadcast result. [3,1] to [2,3,4] passes; [3,2] to [3,1] gives
// [3,2] and is refused.
ShapeTensor ShapeGraph::broadcast(const ShapeTensor& x, const std::vector<int64_t>& shape) {
  require_valid(x, "broadcast");
  if (broadcast_shapes(x.shape(), shape, "broadcast") != shape)
    fail("broadcast: " + shape_text(x.shape()) + " does not broadcast to " + shape_text(shape));
  return make_(shape, x.dtype(), "broadcast");
}

// All operands share the first one's type, which need not be float. Every operand must match the
// first in rank and in every dimension but the axis, whose sizes are summed: [2,3] and [2,5] on
// axis 1 give [2,8].
ShapeTensor ShapeGraph::concat(const std::vector<ShapeTensor>& xs, int64_t axis) {
  if (xs.empty()) fail("concat: no operands");
  require_valid(xs[0], "concat");
  for (const ShapeTensor& t : xs) require_same_type(xs[0], t, "concat");
  const int64_t a = normalized_axis(axis, xs[0].rank(), "concat");
  Shape shape = xs[0].shape();
  for (size_t i = 1; i < xs.size(); ++i) {
    const Shape& s = xs[i].shape();
    bool fits = s.size() == shape.size();
    // Comparing sizes first keeps s[d] and shape[d] within range.
    for (size_t d = 0; fits && d < s.size(); ++d) fits = static_cast<int64_t>(d) == a || s[d] == shape[d];
    if (!fits)
      fail("concat: " + shape_text(s) + " does not fit " + shape_text(xs[0].shape()) + " on axis " + std::to_string(a));
    shape[a] += s[a];  // operands are within the tensor limit: no overflow, checked below
  }
  return make_(std::move(shape), xs[0].dtype(), "concat");
}

// Takes [start, start + length) along one axis. Writing the bound as length > size - start avoids
// forming start + length; start ≤ size keeps that difference non-negative. For axis size 10, start
// 8 and length 3 are refused since 3 > 2. A length of 0 passes here, but make_ refuses the empty
// dimension.
ShapeTensor ShapeGraph::slice(const ShapeTensor& x, int64_t axis, int64_t start, int64_t length) {
  require_valid(x, "slice");
  const int64_t a = normalized_axis(axis, x.rank(), "slice");
  if (start < 0 || length < 0 || start > x.shape()[a] || length > x.shape()[a] - start)
    fail("slice: [" + std::to_string(start) + ", +" + std::to_string(length) + ") outside axis " + std::to_string(a) +
         " of " + shape_text(x.shape()));
  Shape shape = x.shape();
  shape[a] = length;
  return make_(std::move(shape), x.dtype(), "slice");
}

}  // namespace norva_ocr::apple
