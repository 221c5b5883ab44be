// Host graph kernels: elementwise arithmetic with broadcasting, activations, softmax,
// reductions and the data-movement operations (transpose, broadcast, concat, slice).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include <Eigen/Core>
#include <unsupported/Eigen/SpecialFunctions>

#include "apple/platform/host_graph_kernels.hpp"

#if defined(__F16C__) && defined(__AVX__)
#include <immintrin.h>
#endif

namespace norva_ocr::apple::platform::detail {

namespace {

using ArrayMap = Eigen::Map<Eigen::ArrayXf>;
using ConstArrayMap = Eigen::Map<const Eigen::ArrayXf>;

}  // namespace

const char* op_name(OpKind op) {
  switch (op) {
    case OpKind::kPlaceholder: return "placeholder";
    case OpKind::kConstant: return "constant";
    case OpKind::kScalar: return "scalar";
    case OpKind::kCast: return "cast";
    case OpKind::kAdd: return "add";
    case OpKind::kSubtract: return "subtract";
    case OpKind::kMultiply: return "multiply";
    case OpKind::kDivide: return "divide";
    case OpKind::kPower: return "power";
    case OpKind::kMaximum: return "maximum";
    case OpKind::kMinimum: return "minimum";
    case OpKind::kErf: return "erf";
    case OpKind::kSqrt: return "square_root";
    case OpKind::kRelu: return "relu";
    case OpKind::kSigmoid: return "sigmoid";
    case OpKind::kSoftmax: return "softmax";
    case OpKind::kMatmul: return "matmul";
    case OpKind::kBatchNorm: return "batch_norm";
    case OpKind::kConv: return "conv2d";
    case OpKind::kConvTranspose: return "conv_transpose2d";
    case OpKind::kMaxPool: return "max_pool2d";
    case OpKind::kAvgPool: return "avg_pool2d";
    case OpKind::kMean: return "mean";
    case OpKind::kReduceMax: return "reduce_max";
    case OpKind::kArgmax: return "argmax";
    case OpKind::kTranspose: return "transpose";
    case OpKind::kReshape: return "reshape";
    case OpKind::kBroadcast: return "broadcast";
    case OpKind::kConcat: return "concat";
    case OpKind::kSlice: return "slice";
  }
  return "?";
}

// Both tests compare enum values by range, so they hold only while the binary kinds stay declared
// contiguously from kAdd to kMinimum and the unary kinds from kErf to kSigmoid.
bool is_binary(OpKind op) { return op >= OpKind::kAdd && op <= OpKind::kMinimum; }
bool is_unary(OpKind op) { return op >= OpKind::kErf && op <= OpKind::kSigmoid; }

// Product of the extents: an empty shape (a scalar) counts 1 element, and any zero extent makes
// the count 0.
int64_t element_count(const Shape& shape) {
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  return n;
}

// Formats {2,3} as "[2,3]" and an empty shape as "[]".
std::string shape_text(const Shape& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) s += ',';
    s += std::to_string(shape[i]);
  }
  s += ']';
  return s;
}

// ---------------------------------------------------------------- half precision

void round_to_half(float* data, int64_t count) {
  // Rounds each value in place to the nearest half-precision value and widens it back, so the data
  // stays float but carries only half precision. With F16C and AVX, blocks of 8 go through the
  // vector converter and the tail goes one at a time. For count 19, 16 values take two vector
  // steps and 3 take the scalar loop.
  int64_t i = 0;
#if defined(__F16C__) && defined(__AVX__)
  for (; i + 8 <= count; i += 8) {
    const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(data + i), _MM_FROUND_TO_NEAREST_INT);
    _mm256_storeu_ps(data + i, _mm256_cvtph_ps(h));
  }
#endif
  for (; i < count; ++i) data[i] = static_cast<float>(Eigen::half(data[i]));
}

// ---------------------------------------------------------------- broadcasting walk

namespace {

// Dimensions of an output with each operand's element stride (0 where it is broadcast),
// adjacent dimensions merged where every operand stays contiguous across them.
struct Walk {
  // Extent of each walked dimension after size-1 dimensions are dropped and contiguous ones are
  // merged; the last entry is the length of the innermost run.
  std::vector<int64_t> dims;
  // strides[k][d] is operand k's element step along walk dimension d, aligned with dims.
  std::vector<std::vector<int64_t>> strides;  // per operand
};

// Aligns the input's dimensions with the output's from the right. Each gets its row-major stride,
// or 0 when it is size 1 or is a missing leading dimension. For in {3,1} and out {2,3,4}: the last
// dimension is broadcast (0), the middle gets 1, and the leading one is missing (0), giving
// {0,1,0}.
std::vector<int64_t> broadcast_strides(const Shape& in, const Shape& out) {
  std::vector<int64_t> strides(out.size(), 0);
  int64_t stride = 1;
  for (size_t k = 0; k < in.size(); ++k) {
    const size_t i = in.size() - 1 - k;
    const size_t o = out.size() - 1 - k;
    strides[o] = in[i] == 1 ? 0 : stride;
    stride *= in[i];
  }
  return strides;
}

// Folds dimension d into the previous walk dimension when, for every operand, the previous stride
// equals this stride times out[d], so stepping both is one flat step. For out {2,3,4} and a
// contiguous operand {12,4,1}: 12 == 4*3 merges to extent 6 with stride 4, then 4 == 1*4 merges to
// 24 with stride 1, a single run.
Walk make_walk(const Shape& out, const std::vector<std::vector<int64_t>>& strides) {
  Walk w;
  for (size_t d = 0; d < out.size(); ++d) {
    // A size-1 output dimension never moves any offset, so it is left out of the walk.
    if (out[d] == 1) continue;
    bool merge = !w.dims.empty();
    for (size_t k = 0; merge && k < strides.size(); ++k)
      merge = w.strides[k].back() == strides[k][d] * out[d];
    if (merge) {
      w.dims.back() *= out[d];
      for (size_t k = 0; k < strides.size(); ++k) w.strides[k].back() = strides[k][d];
      continue;
    }
    w.dims.push_back(out[d]);
    if (w.strides.empty()) w.strides.resize(strides.size());
    for (size_t k = 0; k < strides.size(); ++k) w.strides[k].push_back(strides[k][d]);
  }
  // An output whose extents are all 1 still needs one run of one element.
  if (w.dims.empty()) {
    w.dims.push_back(1);
    w.strides.assign(strides.size(), std::vector<int64_t>{0});
  }
  return w;
}

// Calls body(offsets..., inner count, inner strides) for every innermost run of the walk.
template <typename Body>
void for_each_run(const Walk& w, Body&& body) {
  // Steps through every outer index like an odometer and hands each innermost run to body whole.
  // The output offset advances by the run length because the output is written contiguously.
  const size_t rank = w.dims.size();
  const size_t ops = w.strides.size();
  const int64_t inner = w.dims[rank - 1];
  std::vector<int64_t> index(rank, 0);
  std::vector<int64_t> offset(ops, 0);
  int64_t out_offset = 0;
  int64_t outer = 1;
  for (size_t d = 0; d + 1 < rank; ++d) outer *= w.dims[d];
  for (int64_t r = 0; r < outer; ++r) {
    body(offset, out_offset, inner);
    out_offset += inner;
    // Visits the outer dimensions from the last one inward. When one wraps, its accumulated steps
    // are taken back off every operand offset and the carry moves one dimension out.
    for (size_t d = rank - 1; d-- > 0;) {
      ++index[d];
      for (size_t k = 0; k < ops; ++k) offset[k] += w.strides[k][d];
      if (index[d] < w.dims[d]) break;
      for (size_t k = 0; k < ops; ++k) offset[k] -= w.strides[k][d] * w.dims[d];
      index[d] = 0;
    }
  }
}

// After the walk, an operand's innermost stride is 1 when it varies along the run and 0 when it is
// broadcast. The four branches cover those pairs, treating a stride-0 operand as a constant array
// of its first element.
template <typename F>
void apply_binary(const float* a, int64_t sa, const float* b, int64_t sb, float* o, int64_t n, F&& f) {
  ArrayMap out(o, n);
  if (sa == 1 && sb == 1) {
    out = f(ConstArrayMap(a, n), ConstArrayMap(b, n));
  } else if (sa == 0 && sb == 1) {
    out = f(Eigen::ArrayXf::Constant(n, a[0]), ConstArrayMap(b, n));
  } else if (sa == 1 && sb == 0) {
    out = f(ConstArrayMap(a, n), Eigen::ArrayXf::Constant(n, b[0]));
  } else {
    out = f(Eigen::ArrayXf::Constant(n, a[0]), Eigen::ArrayXf::Constant(n, b[0]));
  }
}

void binary_run(OpKind op, const float* a, int64_t sa, const float* b, int64_t sb, float* o, int64_t n) {
  switch (op) {
    case OpKind::kAdd: return apply_binary(a, sa, b, sb, o, n, [](const auto& x, const auto& y) { return x + y; });
    case OpKind::kSubtract: return apply_binary(a, sa, b, sb, o, n, [](const auto& x, const auto& y) { return x - y; });
    case OpKind::kMultiply: return apply_binary(a, sa, b, sb, o, n, [](const auto& x, const auto& y) { return x * y; });
    case OpKind::kDivide: return apply_binary(a, sa, b, sb, o, n, [](const auto& x, const auto& y) { return x / y; });
    case OpKind::kMaximum: return apply_binary(a, sa, b, sb, o, n, [](const auto& x, const auto& y) { return x.max(y); });
    case OpKind::kMinimum: return apply_binary(a, sa, b, sb, o, n, [](const auto& x, const auto& y) { return x.min(y); });
    case OpKind::kPower:
      // Squares are common (variance); exact products keep negative bases right.
      if (sb == 0 && b[0] == 2.0f) {
        if (sa == 0) return void(ArrayMap(o, n).setConstant(a[0] * a[0]));
        return void(ArrayMap(o, n) = ConstArrayMap(a, n).square());
      }
      // Other exponents, and exponents that vary, go element by element through std::pow, indexed
      // with the raw strides of 0 or 1.
      for (int64_t i = 0; i < n; ++i) o[i] = std::pow(a[i * sa], b[i * sb]);
      return;
    default:
      throw std::logic_error("graph: not a binary operation");
  }
}

}  // namespace

// Example: a {2,3}, b {3} and out {2,3} give strides a {3,1} and b {0,1}. b's 0 prevents the
// merge, so two runs of 3 are computed, with b's offset back at 0 for each.
void binary_kernel(OpKind op, const float* a, const Shape& a_shape, const float* b, const Shape& b_shape,
                   float* out, const Shape& out_shape) {
  // A zero-sized output has nothing to write, and the run code would otherwise read the first
  // element of a stride-0 operand.
  if (element_count(out_shape) == 0) return;
  const Walk w = make_walk(out_shape, {broadcast_strides(a_shape, out_shape), broadcast_strides(b_shape, out_shape)});
  const int64_t sa = w.strides[0].back(), sb = w.strides[1].back();
  for_each_run(w, [&](const std::vector<int64_t>& off, int64_t o, int64_t n) {
    binary_run(op, a + off[0], sa, b + off[1], sb, out + o, n);
  });
}

// Each run is copied when the source varies along it and filled with one repeated value when the
// source is broadcast across it.
void broadcast_kernel(const float* x, const Shape& x_shape, float* out, const Shape& out_shape) {
  if (element_count(out_shape) == 0) return;
  const Walk w = make_walk(out_shape, {broadcast_strides(x_shape, out_shape)});
  const int64_t s = w.strides[0].back();
  for_each_run(w, [&](const std::vector<int64_t>& off, int64_t o, int64_t n) {
    if (s == 1) std::memcpy(out + o, x + off[0], static_cast<size_t>(n) * sizeof(float));
    else std::fill(out + o, out + o + n, x[off[0]]);
  });
}

// erf comes from Eigen's special functions, and logistic gives the sigmoid 1/(1+exp(-x)).
void unary_kernel(OpKind op, const float* x, float* out, int64_t count) {
  ConstArrayMap in(x, count);
  ArrayMap o(out, count);
  switch (op) {
    case OpKind::kErf: o = in.erf(); return;
    case OpKind::kSqrt: o = in.sqrt(); return;
    case OpKind::kRelu: o = in.max(0.0f); return;
    case OpKind::kSigmoid: o = in.logistic(); return;
    default: throw std::logic_error("graph: not a unary operation");
  }
}

// ---------------------------------------------------------------- reductions

namespace {

// outer x axis x inner decomposition of `shape` around `axis`.
void split_at(const Shape& shape, int64_t axis, int64_t& outer, int64_t& length, int64_t& inner) {
  // Expects 0 <= axis < shape.size(). For {2,5,3} around axis 1 the result is outer 2, length 5,
  // inner 3.
  outer = 1;
  inner = 1;
  for (int64_t d = 0; d < axis; ++d) outer *= shape[d];
  for (size_t d = static_cast<size_t>(axis) + 1; d < shape.size(); ++d) inner *= shape[d];
  length = shape[axis];
}

}  // namespace

// The lane maximum is subtracted before exp so that large inputs do not overflow. With inner 1
// each lane is a contiguous row of n. Otherwise lane i of block o is read at stride inner: for
// shape {4,3} on axis 0, column i sits at i, i+3, i+6 and i+9.
void softmax_kernel(const float* x, const Shape& shape, int64_t axis, float* out) {
  int64_t outer, n, inner;
  split_at(shape, axis, outer, n, inner);
  // An empty axis leaves nothing to normalize.
  if (n == 0) return;
  for (int64_t o = 0; o < outer; ++o) {
    if (inner == 1) {
      ConstArrayMap row(x + o * n, n);
      ArrayMap res(out + o * n, n);
      res = (row - row.maxCoeff()).exp();
      res /= res.sum();
      continue;
    }
    for (int64_t i = 0; i < inner; ++i) {
      const float* src = x + o * n * inner + i;
      float* dst = out + o * n * inner + i;
      float m = -std::numeric_limits<float>::infinity();
      for (int64_t k = 0; k < n; ++k) m = std::max(m, src[k * inner]);
      float sum = 0.0f;
      for (int64_t k = 0; k < n; ++k) sum += dst[k * inner] = std::exp(src[k * inner] - m);
      for (int64_t k = 0; k < n; ++k) dst[k * inner] /= sum;
    }
  }
}

// scratch must hold twice the input's element count, one half per alternating pass. Example: shape
// {2,3,4} with axes {1,2}. Axis 2 comes first and sums 6 lanes of 4 into scratch. Axis 1 then sums
// 2 lanes of 3 into out, and both results are scaled by 1/12.
void mean_kernel(const float* x, const Shape& shape, const std::vector<int64_t>& axes, float* out,
                 float* scratch) {
  const int64_t total = element_count(shape);
  if (axes.empty()) {
    if (total > 0) std::memcpy(out, x, static_cast<size_t>(total) * sizeof(float));
    return;
  }
  // Sum one axis at a time, last axis first, alternating between two scratch halves so that
  // no pass reads what it writes; the last pass writes `out`.
  Shape cur = shape;
  const float* src = x;
  float* halves[2] = {scratch, scratch + total};
  int turn = 0;
  int64_t reduced = 1;
  for (size_t k = axes.size(); k-- > 0;) {
    const int64_t axis = axes[k];
    int64_t outer, n, inner;
    split_at(cur, axis, outer, n, inner);
    reduced *= n;
    // Only the pass for axes[0] writes out, so the order of the list decides which pass comes
    // last.
    float* dst = k == 0 ? out : halves[turn];
    turn ^= 1;
    for (int64_t o = 0; o < outer; ++o) {
      if (inner == 1) {
        dst[o] = n > 0 ? ConstArrayMap(src + o * n, n).sum() : 0.0f;
        continue;
      }
      ArrayMap acc(dst + o * inner, inner);
      acc.setZero();
      for (int64_t r = 0; r < n; ++r) acc += ConstArrayMap(src + (o * n + r) * inner, inner);
    }
    // The axis is kept at extent 1 rather than removed, so the rank and the meaning of later axis
    // numbers stay the same.
    cur[axis] = 1;
    src = dst;
  }
  const int64_t count = element_count(cur);
  // A reduction over zero elements has no mean and gives NaN instead of dividing by zero.
  const float scale = reduced > 0 ? 1.0f / static_cast<float>(reduced) : std::numeric_limits<float>::quiet_NaN();
  ArrayMap(out, count) *= scale;
}

// Expects n >= 1. Only a strictly greater value wins, so ties keep the first index, and a NaN is
// replaced by the next non-NaN value. For example, {NaN, 2, 5, 5} gives 5 at index 2, and an
// all-NaN lane gives NaN at index 0.
void reduce_max_kernel(const float* x, const Shape& shape, int64_t axis, bool want_index, float* out) {
  int64_t outer, n, inner;
  split_at(shape, axis, outer, n, inner);
  for (int64_t o = 0; o < outer; ++o) {
    for (int64_t i = 0; i < inner; ++i) {
      const float* src = x + o * n * inner + i;
      int32_t best = 0;
      float best_value = src[0];
      for (int64_t k = 1; k < n; ++k) {
        const float v = src[k * inner];
        if (v > best_value || (std::isnan(best_value) && !std::isnan(v))) {
          best_value = v;
          best = static_cast<int32_t>(k);
        }
      }
      float* dst = out + o * inner + i;
      // The argmax index is stored as the bits of an int32 in the four-byte element slot, not
      // converted to float.
      if (want_index) std::memcpy(dst, &best, sizeof(best));
      else *dst = best_value;
    }
  }
}

// ---------------------------------------------------------------- data movement

void transpose_kernel(const float* x, const Shape& shape, const std::vector<int64_t>& perm, float* out) {
  Shape out_shape;
  std::vector<int64_t> in_strides(shape.size(), 1);
  // Row-major input strides, for example {12,4,1} for {2,3,4}.
  for (size_t d = shape.size(); d-- > 1;) in_strides[d - 1] = in_strides[d] * shape[d];
  std::vector<int64_t> strides;
  // Output dimension j takes input dimension perm[j]. A size-1 dimension gets stride 0 because its
  // index never moves.
  for (int64_t p : perm) {
    out_shape.push_back(shape[p]);
    strides.push_back(shape[p] == 1 ? 0 : in_strides[p]);
  }
  if (element_count(out_shape) == 0) return;
  // Example: {2,3,4} with perm {2,0,1} gives out {4,2,3} and strides {1,12,4}. The last two merge
  // (12 == 4*3) into runs of 6 read at stride 4, so each run is a gather rather than a memcpy.
  const Walk w = make_walk(out_shape, {strides});
  const int64_t s = w.strides[0].back();
  for_each_run(w, [&](const std::vector<int64_t>& off, int64_t o, int64_t n) {
    const float* src = x + off[0];
    float* dst = out + o;
    if (s == 1) {
      std::memcpy(dst, src, static_cast<size_t>(n) * sizeof(float));
      return;
    }
    for (int64_t k = 0; k < n; ++k) dst[k] = src[k * s];
  });
}

// Shapes must match except along axis, and outer and inner come from the first input. For each
// outer index, each input's block of shape[axis]*inner is copied in input order. Inputs {2,3,4}
// and {2,5,4} on axis 1 write blocks of 12 and 20, twice.
void concat_kernel(const std::vector<const float*>& xs, const std::vector<Shape>& shapes, int64_t axis,
                   float* out) {
  int64_t outer, unused, inner;
  split_at(shapes[0], axis, outer, unused, inner);
  for (int64_t o = 0; o < outer; ++o) {
    for (size_t k = 0; k < xs.size(); ++k) {
      const int64_t block = shapes[k][axis] * inner;
      if (block > 0) std::memcpy(out, xs[k] + o * block, static_cast<size_t>(block) * sizeof(float));
      out += block;
    }
  }
}

// Copies positions start through start+length-1 of the axis for each outer index, and expects them
// to lie within the axis. For {2,10,3} with start 4 and length 2, blocks of 6 are read from
// offsets 12 and 42.
void slice_kernel(const float* x, const Shape& shape, int64_t axis, int64_t start, int64_t length, float* out) {
  int64_t outer, n, inner;
  split_at(shape, axis, outer, n, inner);
  const int64_t block = length * inner;
  if (block == 0) return;
  for (int64_t o = 0; o < outer; ++o)
    std::memcpy(out + o * block, x + (o * n + start) * inner, static_cast<size_t>(block) * sizeof(float));
}

}  // namespace norva_ocr::apple::platform::detail
