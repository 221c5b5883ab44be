#pragma once
// The shapes of a graph, without a graph: the operations of the platform graph
// (platform/graph.hpp) computed on static shapes and element types alone, each checked against
// every rule a platform graph relies on: the tensor size and rank limits, no empty dimension,
// window values (kernel, stride, dilation, pads, groups), broadcasting, axes, and the shape
// rules of matrix products, reshapes, squeezes, concatenation, slices and the rest. The
// exported-graph builder runs over a ShapeGraph before it touches a platform graph
// (graph_builder.hpp), so that a platform graph is only ever given operations that passed: on
// Apple machines the graph framework stops the process on an invalid shape instead of throwing.
//
// A refusal is a std::runtime_error "graph: <operation>: <reason>", the operation named as the
// platform graph names it.

#include <cstdint>
#include <string>
#include <vector>

#include "apple/platform/graph.hpp"

namespace norva_ocr::apple {

// No dimension is negative and the element count is at most platform::kMaxTensorElements
// (computed without overflow). Every tensor of a ShapeGraph passes this; so must any buffer
// sized from an export's shapes before its graph is built.
bool within_tensor_limit(const std::vector<int64_t>& shape);

// `axis` (negative counts from the end) as an index below `rank`; refused for `op` when out
// of range.
int64_t normalized_axis(int64_t axis, int64_t rank, const char* op);

// A value of a ShapeGraph: its shape and element type.
class ShapeTensor {
 public:
  ShapeTensor() = default;
  bool valid() const { return valid_; }
  explicit operator bool() const { return valid_; }
  const std::vector<int64_t>& shape() const { return shape_; }
  platform::DataType dtype() const { return dtype_; }
  int64_t rank() const { return static_cast<int64_t>(shape_.size()); }
  int64_t element_count() const;

 private:
  friend class ShapeGraph;
  ShapeTensor(std::vector<int64_t> shape, platform::DataType dtype)
      : shape_(std::move(shape)), dtype_(dtype), valid_(true) {}
  std::vector<int64_t> shape_;
  platform::DataType dtype_ = platform::DataType::kFloat32;
  bool valid_ = false;
};

// The operations of platform::Graph that graphs are built from, with the same arguments;
// each returns its result's shape and type, or throws. It holds no state: every check is on
// the operands in hand.
class ShapeGraph {
 public:
  // --- sources
  ShapeTensor placeholder(std::vector<int64_t> shape, platform::DataType dtype, const std::string& name);
  ShapeTensor constant(const void* float32_data, std::vector<int64_t> shape);
  ShapeTensor constant_scalar(double value, platform::DataType dtype);

  // --- elementwise
  ShapeTensor cast(const ShapeTensor& x, platform::DataType dtype, const std::string& name = {});
  ShapeTensor add(const ShapeTensor& a, const ShapeTensor& b);
  ShapeTensor subtract(const ShapeTensor& a, const ShapeTensor& b);
  ShapeTensor multiply(const ShapeTensor& a, const ShapeTensor& b);
  ShapeTensor divide(const ShapeTensor& a, const ShapeTensor& b);
  ShapeTensor power(const ShapeTensor& a, const ShapeTensor& b);
  ShapeTensor erf(const ShapeTensor& x);
  ShapeTensor square_root(const ShapeTensor& x);
  ShapeTensor relu(const ShapeTensor& x);
  ShapeTensor sigmoid(const ShapeTensor& x);
  ShapeTensor clamp(const ShapeTensor& x, const ShapeTensor& min, const ShapeTensor& max);
  ShapeTensor softmax(const ShapeTensor& x, int64_t axis);

  // --- linear algebra and normalisation
  ShapeTensor matmul(const ShapeTensor& a, const ShapeTensor& b);
  ShapeTensor batch_norm(const ShapeTensor& x, const ShapeTensor& mean, const ShapeTensor& variance,
                         const ShapeTensor& gamma, const ShapeTensor& beta, float epsilon);
  ShapeTensor conv2d(const ShapeTensor& x, const ShapeTensor& weights, const platform::Conv2dDesc& desc);
  ShapeTensor conv_transpose2d(const ShapeTensor& x, const ShapeTensor& weights,
                               const std::vector<int64_t>& output_shape, const platform::Conv2dDesc& desc);
  ShapeTensor max_pool2d(const ShapeTensor& x, const platform::Pool2dDesc& desc);
  ShapeTensor avg_pool2d(const ShapeTensor& x, const platform::Pool2dDesc& desc);

  // --- reductions
  ShapeTensor mean(const ShapeTensor& x, const std::vector<int64_t>& axes);
  ShapeTensor reduce_max(const ShapeTensor& x, int64_t axis);
  ShapeTensor argmax(const ShapeTensor& x, int64_t axis);

  // --- shape
  ShapeTensor transpose(const ShapeTensor& x, const std::vector<int64_t>& perm);
  ShapeTensor reshape(const ShapeTensor& x, const std::vector<int64_t>& shape);
  ShapeTensor squeeze(const ShapeTensor& x, const std::vector<int64_t>& axes);
  ShapeTensor expand_dims(const ShapeTensor& x, const std::vector<int64_t>& axes);
  ShapeTensor broadcast(const ShapeTensor& x, const std::vector<int64_t>& shape);
  ShapeTensor concat(const std::vector<ShapeTensor>& xs, int64_t axis);
  ShapeTensor slice(const ShapeTensor& x, int64_t axis, int64_t start, int64_t length);

 private:
  // The result of `op`: refused above platform::kMaxTensorRank dimensions, with a dimension of
  // 0, or unless it passes within_tensor_limit.
  static ShapeTensor make_(std::vector<int64_t> shape, platform::DataType dtype, const char* op);
};

}  // namespace norva_ocr::apple
