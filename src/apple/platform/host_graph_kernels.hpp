#pragma once
// Internals of the host graph: the node record and the kernels that compute each operation.
// Values are held as float32 arrays; a float16 value is a float32 array whose elements are
// already rounded to half precision, an int32 value stores int32 bit patterns.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apple/platform/graph.hpp"

namespace norva_ocr::apple::platform::detail {

enum class OpKind : int32_t {
  kPlaceholder, kConstant, kScalar, kCast,
  kAdd, kSubtract, kMultiply, kDivide, kPower, kMaximum, kMinimum,
  kErf, kSqrt, kRelu, kSigmoid, kSoftmax,
  kMatmul, kBatchNorm, kConv, kConvTranspose, kMaxPool, kAvgPool,
  kMean, kReduceMax, kArgmax,
  kTranspose, kReshape, kBroadcast, kConcat, kSlice,
};

const char* op_name(OpKind op);
bool is_binary(OpKind op);
bool is_unary(OpKind op);

using Shape = std::vector<int64_t>;

struct Node {
  OpKind op = OpKind::kPlaceholder;
  std::vector<int32_t> inputs;
  Shape shape;
  DataType dtype = DataType::kFloat32;
  std::string name;
  const void* data = nullptr;  // kConstant: float32 bytes, maybe unaligned
  double scalar = 0.0;         // kScalar
  float epsilon = 0.0f;        // kBatchNorm
  std::vector<int64_t> ints;   // perm (kTranspose), axes (kMean)
  int64_t axis = 0, start = 0, length = 0;
  Conv2dDesc conv;
  Pool2dDesc pool;
};

struct GraphState {
  std::vector<Node> nodes;
  std::vector<std::shared_ptr<const void>> kept;  // storage of constants (Graph::keep_alive)
};

int64_t element_count(const Shape& shape);
std::string shape_text(const Shape& shape);

// Rounds every element to the nearest float16 (ties to even), in place.
void round_to_half(float* data, int64_t count);

// Elementwise binary operation with numpy broadcasting of a and b to `out_shape`.
void binary_kernel(OpKind op, const float* a, const Shape& a_shape, const float* b,
                   const Shape& b_shape, float* out, const Shape& out_shape);
void unary_kernel(OpKind op, const float* x, float* out, int64_t count);
void softmax_kernel(const float* x, const Shape& shape, int64_t axis, float* out);
void transpose_kernel(const float* x, const Shape& shape, const std::vector<int64_t>& perm,
                      float* out);
void broadcast_kernel(const float* x, const Shape& x_shape, float* out, const Shape& out_shape);
void concat_kernel(const std::vector<const float*>& xs, const std::vector<Shape>& shapes,
                   int64_t axis, float* out);
void slice_kernel(const float* x, const Shape& shape, int64_t axis, int64_t start, int64_t length,
                  float* out);
// `scratch` holds 2 x the input's elements.
void mean_kernel(const float* x, const Shape& shape, const std::vector<int64_t>& axes, float* out,
                 float* scratch);
// Maximum (or, with `want_index`, the int32 index of the first maximum) along `axis`.
void reduce_max_kernel(const float* x, const Shape& shape, int64_t axis, bool want_index,
                       float* out);

void matmul_kernel(const float* a, const Shape& a_shape, const float* b, const Shape& b_shape,
                   float* out, const Shape& out_shape);
void batch_norm_kernel(const float* x, const Shape& x_shape, const float* const params[4],
                       const Shape* const param_shapes[4], float epsilon, float* out,
                       float* scratch);  // 2 x the output's elements
// Float elements of scratch a convolution needs beyond its output.
int64_t conv2d_scratch(const Shape& x_shape, const Shape& w_shape, const Shape& out_shape,
                       const Conv2dDesc& desc);
void conv2d_kernel(const float* x, const Shape& x_shape, const float* w, const Shape& w_shape,
                   const Conv2dDesc& desc, float* out, const Shape& out_shape, float* scratch);
int64_t conv_transpose2d_scratch(const Shape& x_shape, const Shape& w_shape, const Conv2dDesc& desc);
void conv_transpose2d_kernel(const float* x, const Shape& x_shape, const float* w,
                             const Shape& w_shape, const Conv2dDesc& desc, float* out,
                             const Shape& out_shape, float* scratch);
void pool2d_kernel(bool is_max, const float* x, const Shape& x_shape, const Pool2dDesc& desc,
                   float* out, const Shape& out_shape);

}  // namespace norva_ocr::apple::platform::detail
