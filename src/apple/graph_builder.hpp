#pragma once
// Turns one exported graph into graph-framework tensors for one batch size and precision.
// Nodes are interpreted in order; integer vectors (shapes, slice bounds, reshape targets) are
// folded while building so that the compiled graph has only static shapes.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "apple/exported_graph.hpp"
#include "apple/platform/graph.hpp"

namespace norva_ocr::apple {

struct BuiltGraph {
  platform::Tensor input;   // float32 placeholder
  platform::Tensor output;  // float32
  std::string input_name;
  std::vector<int64_t> input_shape;  // batch substituted
};

// The bytes of weights.bin, referenced in place: they must outlive every executable
// compiled from the graph.
struct WeightsView {
  const uint8_t* data = nullptr;
  size_t size = 0;
};

// Builds `description` into `graph`. Throws std::runtime_error for anything it cannot build:
// "MISSING tensor '<name>'", "UNHANDLED op '<op>'", "Slice step <n> unsupported", and errors
// naming the tensor for malformed descriptions (data outside the weights, bad shapes, too few
// inputs, NaN in a folded vector, attributes of the wrong kind).
// MPS_DEBUG (set, any value) traces every node to standard error; MPS_OUT names an
// intermediate tensor to return instead of the description's output.
BuiltGraph build_mps_graph(platform::Graph& graph, const ExportedGraph& description, WeightsView weights,
                           int32_t batch, bool fp16);

// "[" then each dimension followed by "," then "]"; "(dyn)" without a tensor.
std::string shape_to_string(const platform::Tensor* tensor);

// The working tables of one build.
class GraphBuilder {
 public:
  GraphBuilder(platform::Graph& graph, const ExportedGraph& description, WeightsView weights, int32_t batch,
               bool fp16);
  BuiltGraph build();

  // The tensor of that name, else "MISSING tensor '<name>'".
  const platform::Tensor& tensor_or_throw(const std::string& name) const;
  // The folded value of that name; else an initializer's elements rounded to integers
  // (halves away from zero; NaN refused, out-of-range values saturate); else empty. An
  // initializer of more than 64 elements is refused: no shape or bound is that long.
  std::vector<int64_t> folded_int_vector(const std::string& name) const;

 private:
  struct NodeResult {
    platform::Tensor tensor;
    std::vector<int64_t> folded;
    bool is_folded = false;
  };

  void add_initializers();
  void add_input();
  void build_node(size_t index, const ExportedNode& node, bool trace);
  NodeResult build_op(const ExportedNode& node);
  NodeResult build_conv(const ExportedNode& node);
  platform::Tensor with_channel_bias(const ExportedNode& node, platform::Tensor y);
  NodeResult build_conv_transpose(const ExportedNode& node);
  NodeResult build_pool(const ExportedNode& node, bool is_max);
  NodeResult build_concat(const ExportedNode& node);
  NodeResult build_slice(const ExportedNode& node);
  NodeResult build_reshape(const ExportedNode& node);
  NodeResult build_resize(const ExportedNode& node);
  NodeResult build_batch_norm(const ExportedNode& node);
  NodeResult build_reduce_mean(const ExportedNode& node);
  platform::Tensor scalar(double value) const;
  platform::Tensor hard_sigmoid(const platform::Tensor& x, double alpha, double beta) const;
  bool is_folded(const std::string& name) const { return folded_.count(name) != 0; }
  // The element count of folded_int_vector(name), without making it.
  uint64_t folded_length(const std::string& name) const;
  // Throws unless a folded vector of `length` more elements keeps within both bounds.
  void check_folded(const ExportedNode& node, uint64_t length) const;

  platform::Graph& graph_;
  const ExportedGraph& description_;
  WeightsView weights_;
  int32_t batch_;
  bool fp16_;
  platform::DataType compute_;
  std::map<std::string, platform::Tensor> tensors_;
  std::map<std::string, std::vector<int64_t>> folded_;
  uint64_t folded_total_ = 0;  // elements of every folded value made, replaced ones included
  std::map<std::string, std::vector<int64_t>> initializer_shapes_;
  std::map<std::string, uint64_t> initializer_positions_;  // element index of the float data
  platform::Tensor placeholder_;
  std::vector<int64_t> input_shape_;
};

}  // namespace norva_ocr::apple
