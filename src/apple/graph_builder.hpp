#pragma once
// Turns one exported graph into graph-framework tensors for one batch size and precision.
// Nodes are interpreted in order; integer vectors (shapes, slice bounds, reshape targets) are
// folded while building so that the compiled graph has only static shapes.
//
// Every build runs twice: first over a ShapeGraph (graph_shapes.hpp), where every rule a
// platform graph relies on is checked on shapes alone, then, only when that pass succeeded,
// over the platform graph with the very same calls. A description the checks refuse never
// reaches the platform graph, whose native form stops the process on an invalid shape.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "apple/exported_graph.hpp"
#include "apple/graph_shapes.hpp"
#include "apple/platform/graph.hpp"

namespace norva_ocr::apple {

template <class Tensor>
struct BuiltGraphOf {
  Tensor input;   // float32 placeholder
  Tensor output;  // float32
  std::string input_name;
  std::vector<int64_t> input_shape;  // batch substituted
  // With an argmax head: the int32 index and the float32 value of the output's maximum along
  // the head's axis; invalid tensors without one.
  Tensor argmax;
  Tensor max;
};
using BuiltGraph = BuiltGraphOf<platform::Tensor>;

// The bytes of weights.bin, referenced in place: they must outlive every executable
// compiled from the graph.
struct WeightsView {
  const uint8_t* data = nullptr;
  size_t size = 0;
};

// Builds `description` into `graph`, once check_mps_graph has passed: a description it refuses
// makes no call on `graph` at all. Throws std::runtime_error for anything it cannot build:
// "MISSING tensor '<name>'", "UNHANDLED op '<op>'", "Slice step <n> unsupported", and errors
// naming the tensor for malformed descriptions (data outside the weights, bad shapes, too few
// inputs, NaN in a folded vector, attributes of the wrong kind, shapes the graph refuses).
// With `argmax_axis`, the argmax head (BuiltGraph::argmax and max) is built on the output too.
// MPS_DEBUG=1 traces every node to standard error while checking; MPS_OUT names
// an intermediate tensor to return instead of the description's output.
BuiltGraph build_mps_graph(platform::Graph& graph, const ExportedGraph& description, WeightsView weights,
                           int32_t batch, bool fp16, std::optional<int64_t> argmax_axis = std::nullopt);

// The checks of build_mps_graph alone, on shapes: throws what it would throw. When it returns,
// every operation build_mps_graph gives the platform graph has passed them.
void check_mps_graph(const ExportedGraph& description, WeightsView weights, int32_t batch, bool fp16,
                     std::optional<int64_t> argmax_axis = std::nullopt);

// "[" then each dimension followed by "," then "]"; "(dyn)" without a tensor.
std::string shape_to_string(const platform::Tensor* tensor);
std::string shape_to_string(const ShapeTensor* tensor);

// The working tables of one build over `Graph`: platform::Graph or ShapeGraph, which offer the
// same operations.
template <class Graph>
class GraphBuilder {
 public:
  using Tensor = std::remove_cvref_t<decltype(std::declval<Graph&>().constant_scalar(0.0, platform::DataType{}))>;

  GraphBuilder(Graph& graph, const ExportedGraph& description, WeightsView weights, int32_t batch, bool fp16,
               std::optional<int64_t> argmax_axis = std::nullopt);
  // `trace`: each node and its shapes to standard error.
  BuiltGraphOf<Tensor> build(bool trace);

  // The tensor of that name, else "MISSING tensor '<name>'".
  const Tensor& tensor_or_throw(const std::string& name) const;
  // The folded value of that name; else an initializer's elements rounded to integers
  // (halves away from zero; NaN refused, out-of-range values saturate); else empty. An
  // initializer of more than 64 elements is refused: no shape or bound is that long.
  std::vector<int64_t> folded_int_vector(const std::string& name) const;

 private:
  struct NodeResult {
    Tensor tensor;
    std::vector<int64_t> folded;
    bool is_folded = false;
  };

  void add_initializers();
  void add_input();
  void build_node(size_t index, const ExportedNode& node, bool trace);
  NodeResult build_op(const ExportedNode& node);
  NodeResult build_conv(const ExportedNode& node);
  Tensor with_channel_bias(const ExportedNode& node, Tensor y);
  NodeResult build_conv_transpose(const ExportedNode& node);
  NodeResult build_pool(const ExportedNode& node, bool is_max);
  NodeResult build_concat(const ExportedNode& node);
  NodeResult build_slice(const ExportedNode& node);
  NodeResult build_reshape(const ExportedNode& node);
  NodeResult build_resize(const ExportedNode& node);
  NodeResult build_batch_norm(const ExportedNode& node);
  NodeResult build_reduce_mean(const ExportedNode& node);
  Tensor scalar(double value) const;
  Tensor hard_sigmoid(const Tensor& x, double alpha, double beta) const;
  void add_argmax_head(BuiltGraphOf<Tensor>& built);
  bool is_folded(const std::string& name) const { return folded_.count(name) != 0; }
  // The element count of folded_int_vector(name), without making it.
  uint64_t folded_length(const std::string& name) const;
  // Throws unless a folded vector of `length` more elements keeps within both bounds.
  void check_folded(const ExportedNode& node, uint64_t length) const;

  Graph& graph_;
  const ExportedGraph& description_;
  WeightsView weights_;
  int32_t batch_;
  bool fp16_;
  std::optional<int64_t> argmax_axis_;
  platform::DataType compute_;
  std::map<std::string, Tensor> tensors_;
  std::map<std::string, std::vector<int64_t>> folded_;
  uint64_t folded_total_ = 0;  // elements of every folded value made, replaced ones included
  std::map<std::string, std::vector<int64_t>> initializer_shapes_;
  std::map<std::string, uint64_t> initializer_positions_;  // element index of the float data
  Tensor placeholder_;
  std::vector<int64_t> input_shape_;
};

extern template class GraphBuilder<platform::Graph>;
extern template class GraphBuilder<ShapeGraph>;

}  // namespace norva_ocr::apple
