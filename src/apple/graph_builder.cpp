/*
 * Translates an exported graph description into calls on a graph object: the same template drives
 * a shape-only ShapeGraph check pass and the real platform::Graph build. build() adds every
 * initializer as a constant, then the input placeholder, then each node in file order. Each node
 * either yields a graph tensor (kept in tensors_) or a small integer vector computed at build time
 * (kept in folded_), such as a shape, slice bounds or a reshape target; a name lives in at most
 * one of the two maps. initializer_shapes_ and initializer_positions_ let folded arithmetic read
 * initializer values straight from the weights. build_mps_graph runs the check pass first, so a
 * throw there stops before the platform graph receives any node.
 */
#include "apple/graph_builder.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "norva_ocr/env.hpp"
#include "norva_ocr/log.hpp"

namespace norva_ocr::apple {

using platform::DataType;

namespace {

// build_node searches this list before dispatching, so supporting a new op needs both an entry
// here and a branch in build_op; the final fail in build_op catches a listed op that has no
// branch.
const std::vector<std::string> kSupportedOps = {
    "Add", "Sub", "Mul", "Div", "Pow", "Erf", "Relu", "Sqrt", "Sigmoid", "Softmax",
    "Identity", "HardSwish", "HardSigmoid", "MatMul", "ReduceMean", "Transpose", "Squeeze",
    "Unsqueeze", "BatchNormalization", "Conv", "ConvTranspose", "AveragePool", "MaxPool",
    "GlobalAveragePool", "Concat", "Shape", "Slice", "Reshape", "Resize"};

// Below this a negative Slice bound stands for "from the very start" (ONNX writes INT64_MIN).
constexpr int64_t kSliceFarNegative = -(int64_t{1} << 40);

// Folded vectors are shapes, slice bounds and reshape targets: a handful of elements each (a
// shape has at most 8). Both bounds are checked before a vector is made, so a graph that
// grows one geometrically (a Concat of many copies of the previous Concat) fails at once.
constexpr uint64_t kMaxFoldedLength = 64;
// folded_total_ accumulates the length of every folded node result, and check_folded refuses a
// result that would push the sum past 65536.
constexpr uint64_t kMaxFoldedTotal = uint64_t{64} << 10;  // over all folded values of a build

// Kernel, stride, dilation, pad and group values of a window operator. Networks use single
// digits; with tensor dimensions below 2^28 this bound keeps every shape product far inside
// int64.
constexpr int64_t kMaxWindowValue = int64_t{1} << 16;

// Every error of the builder is a std::runtime_error; build_node relies on that type to relabel
// errors from the graph layer.
[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// Gives an empty name for a node with no outputs, so node_label can still be built for error
// messages before build_node refuses such a node.
std::string output_of(const ExportedNode& node) { return node.outputs.empty() ? std::string() : node.outputs[0]; }

std::string node_label(const ExportedNode& node) { return node.op + " -> '" + output_of(node) + "'"; }

// Only a lower bound: inputs beyond `count` are ignored by ops that read fewer.
void require_inputs(const ExportedNode& node, size_t count) {
  if (node.inputs.size() < count)
    fail(node_label(node) + " needs " + std::to_string(count) + " input(s), has " + std::to_string(node.inputs.size()));
}

// ---- attributes (a present attribute of the wrong kind is an error, never a silent default)

const nlohmann::json* attribute(const ExportedNode& node, const char* name) {
  const auto it = node.attributes.find(name);
  return it == node.attributes.end() ? nullptr : &*it;
}

[[noreturn]] void bad_attribute(const ExportedNode& node, const char* name, const char* expected) {
  fail(node_label(node) + ": attribute \"" + name + "\" must be " + expected);
}

// Accepts JSON integers only, so 2.0 is an error; unsigned values above INT64_MAX are refused so
// that get<int64_t> never wraps.
int64_t attr_int(const ExportedNode& node, const char* name, int64_t fallback) {
  const nlohmann::json* v = attribute(node, name);
  if (v == nullptr) return fallback;
  if (!v->is_number_integer() || (v->is_number_unsigned() && v->get<uint64_t>() > INT64_MAX))
    bad_attribute(node, name, "an integer");
  return v->get<int64_t>();
}

// Integers are accepted too and converted to double; a non-finite value is refused.
double attr_float(const ExportedNode& node, const char* name, double fallback) {
  const nlohmann::json* v = attribute(node, name);
  if (v == nullptr) return fallback;
  if (!v->is_number()) bad_attribute(node, name, "a number");
  const double d = v->get<double>();
  if (!std::isfinite(d)) bad_attribute(node, name, "a finite number");
  return d;
}

// An empty JSON array returns an empty vector, not the fallback; Transpose, Squeeze and ReduceMean
// treat empty as their default.
std::vector<int64_t> attr_ints(const ExportedNode& node, const char* name, std::vector<int64_t> fallback) {
  const nlohmann::json* v = attribute(node, name);
  if (v == nullptr) return fallback;
  if (!v->is_array()) bad_attribute(node, name, "an array of integers");
  std::vector<int64_t> out;
  for (const auto& e : *v) {
    if (!e.is_number_integer() || (e.is_number_unsigned() && e.get<uint64_t>() > INT64_MAX))
      bad_attribute(node, name, "an array of integers");
    out.push_back(e.get<int64_t>());
  }
  return out;
}

// An absent attribute gives an empty string, which matches no auto_pad mode, so explicit pads are
// used.
std::string attr_string(const ExportedNode& node, const char* name) {
  const nlohmann::json* v = attribute(node, name);
  if (v == nullptr) return {};
  if (!v->is_string()) bad_attribute(node, name, "a string");
  return v->get<std::string>();
}

// Exactly `count` entries, else an error naming the attribute.
std::vector<int64_t> attr_ints_sized(const ExportedNode& node, const char* name, std::vector<int64_t> fallback) {
  // The count is taken before the fallback is moved; strides and dilations get a two-entry
  // fallback, pads four, so each must list exactly that many.
  const size_t count = fallback.size();
  std::vector<int64_t> v = attr_ints(node, name, std::move(fallback));
  if (v.size() != count)
    fail(node_label(node) + ": attribute \"" + name + "\" needs " + std::to_string(count) + " entries, has " +
         std::to_string(v.size()));
  return v;
}

// `low` is 1 for kernel, stride, dilation and group and 0 for pads; the upper bound keeps
// same_pads and the ConvTranspose size arithmetic small.
int64_t window_value(const ExportedNode& node, const char* name, int64_t value, int64_t low) {
  if (value < low || value > kMaxWindowValue)
    fail(node_label(node) + ": attribute \"" + name + "\" value " + std::to_string(value) + " outside " +
         std::to_string(low) + ".." + std::to_string(kMaxWindowValue));
  return value;
}

// `count` entries (the fallback's count), each a window value of at least `low`.
std::vector<int64_t> window_ints(const ExportedNode& node, const char* name, std::vector<int64_t> fallback,
                                 int64_t low) {
  std::vector<int64_t> v = attr_ints_sized(node, name, std::move(fallback));
  for (int64_t e : v) window_value(node, name, e, low);
  return v;
}

// group defaults to 1 and must lie in 1..65536.
int64_t window_group(const ExportedNode& node) { return window_value(node, "group", attr_int(node, "group", 1), 1); }

// ---- integer arithmetic of shapes and folded vectors

int64_t checked_mul(int64_t a, int64_t b, const std::string& what) {
  int64_t out = 0;
  // GCC/Clang builtins: report overflow instead of the undefined behaviour of signed overflow.
  if (__builtin_mul_overflow(a, b, &out)) fail(what + ": shape arithmetic overflows");
  return out;
}

int64_t checked_add(int64_t a, int64_t b, const std::string& what) {
  int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) fail(what + ": shape arithmetic overflows");
  return out;
}

// Turns a float32 weight into a folded integer: NaN is refused, 2.5 becomes 3 and -2.5 becomes -3,
// and 1e20 saturates to INT64_MAX, which Slice treats as "to the end".
int64_t saturated_int(float value, const std::string& name, size_t index) {
  if (std::isnan(value))
    fail("initializer '" + name + "' element " + std::to_string(index) + " is NaN where an integer is needed");
  const double rounded = std::round(static_cast<double>(value));  // halves away from zero
  // 9223372036854775807.0 rounds to 2^63 as a double, so everything left for the cast lies
  // strictly inside int64.
  if (rounded >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (rounded <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(rounded);
}

// Product of dimensions, or -1 when a dimension is negative or the product overflows.
int64_t checked_product(const std::vector<int64_t>& shape) {
  // An empty shape gives 1; a zero dimension makes the product 0 and skips the division test, e.g.
  // [2,0,5] gives 0.
  int64_t p = 1;
  for (int64_t d : shape) {
    if (d < 0) return -1;
    if (d != 0 && p > std::numeric_limits<int64_t>::max() / d) return -1;
    p *= d;
  }
  return p;
}

// SAME padding of one axis: [begin, end]. Kernel, stride and dilation are window values.
std::pair<int64_t, int64_t> same_pads(int64_t in, int64_t kernel, int64_t stride, int64_t dilation, bool upper,
                                      const std::string& what) {
  // Output size is ceil(in / stride). Example in 6, kernel 3, stride 2, dilation 1: out 3, span 2,
  // reach 2 + 2*2 = 6, total 6 - 6 + 1 = 1, half 0, so SAME_UPPER gives (0, 1) and SAME_LOWER (1,
  // 0); an odd total puts the extra pixel at the end for upper.
  const int64_t out = checked_add(in, stride - 1, what) / stride;
  const int64_t span = checked_mul(kernel - 1, dilation, what);
  const int64_t reach = checked_add(span, checked_mul(out - 1, stride, what), what);
  const int64_t total = std::max<int64_t>(reach - in + 1, 0);
  const int64_t half = total / 2;
  return upper ? std::make_pair(half, total - half) : std::make_pair(total - half, half);
}

// Default Transpose permutation: rank 3 gives [2, 1, 0].
std::vector<int64_t> reversed_axes(int64_t rank) {
  std::vector<int64_t> perm;
  for (int64_t i = rank - 1; i >= 0; --i) perm.push_back(i);
  return perm;
}

// Strides and [top, left, bottom, right] pads into a window descriptor (convolution or pooling).
template <typename Desc>
void set_window(Desc& d, const std::vector<int64_t>& strides, const std::vector<int64_t>& pads) {
  // Callers pass vectors from window_ints, which guarantees two strides and four pads in [top,
  // left, bottom, right] order.
  d.stride_y = strides[0];
  d.stride_x = strides[1];
  d.pad_top = pads[0];
  d.pad_left = pads[1];
  d.pad_bottom = pads[2];
  d.pad_right = pads[3];
}

}  // namespace

namespace {

// Null or invalid tensors print "(dyn)"; otherwise every dimension is followed by a comma, e.g.
// "[1,3,32,]".
template <class T>
std::string shape_string(const T* tensor) {
  if (tensor == nullptr || !tensor->valid()) return "(dyn)";
  std::string s = "[";
  for (int64_t d : tensor->shape()) s += std::to_string(d) + ",";
  return s + "]";
}

}  // namespace

// One overload per tensor kind, so trace and error messages read the same in both passes.
std::string shape_to_string(const platform::Tensor* tensor) { return shape_string(tensor); }
std::string shape_to_string(const ShapeTensor* tensor) { return shape_string(tensor); }

// compute_ is the data type of every scalar constant made by scalar(), matching tensors that were
// cast to float16 when fp16 is set.
template <class Graph>
GraphBuilder<Graph>::GraphBuilder(Graph& graph, const ExportedGraph& description, WeightsView weights, int32_t batch,
                                  bool fp16, std::optional<int64_t> argmax_axis)
    : graph_(graph),
      description_(description),
      weights_(weights),
      batch_(batch),
      fp16_(fp16),
      argmax_axis_(argmax_axis),
      compute_(fp16 ? DataType::kFloat16 : DataType::kFloat32) {}

template <class Graph>
const typename GraphBuilder<Graph>::Tensor& GraphBuilder<Graph>::tensor_or_throw(const std::string& name) const {
  const auto it = tensors_.find(name);
  if (it != tensors_.end()) return it->second;
  // A name that is an initializer but has no tensor can only be an empty one, since
  // add_initializers skips the constant for those; a folded vector used where a tensor is needed
  // gets the MISSING message.
  if (!is_folded(name) && initializer_shapes_.count(name))  // only empty ones have no tensor
    fail("initializer '" + name + "' has no elements: it can serve as an integer vector only");
  fail("MISSING tensor '" + name + "'");
}

template <class Graph>
uint64_t GraphBuilder<Graph>::folded_length(const std::string& name) const {
  if (const auto f = folded_.find(name); f != folded_.end()) return f->second.size();
  const auto shape = initializer_shapes_.find(name);
  if (shape == initializer_shapes_.end()) return 0;
  // An overflowing shape never got in as an initializer; the product is at most INT64_MAX.
  const int64_t count = shape->second.empty() ? 1 : checked_product(shape->second);
  return count <= 0 ? 0 : static_cast<uint64_t>(count);
}

template <class Graph>
void GraphBuilder<Graph>::check_folded(const ExportedNode& node, uint64_t length) const {
  if (length > kMaxFoldedLength)
    fail(node_label(node) + ": an integer vector of " + std::to_string(length) + " elements (at most " +
         std::to_string(kMaxFoldedLength) + ")");
  // Written as a subtraction so that length plus folded_total_ cannot wrap; folded_total_ stays at
  // most kMaxFoldedTotal because every addition passes this test first. Example: total 65530 and
  // length 10 fail since 10 > 6.
  if (length > kMaxFoldedTotal - folded_total_)
    fail(node_label(node) + ": the graph's integer vectors exceed " + std::to_string(kMaxFoldedTotal) +
         " elements");
}

template <class Graph>
std::vector<int64_t> GraphBuilder<Graph>::folded_int_vector(const std::string& name) const {
  if (const auto f = folded_.find(name); f != folded_.end()) return f->second;
  const uint64_t count = folded_length(name);
  std::vector<int64_t> out;
  if (count == 0) return out;
  if (count > kMaxFoldedLength)
    fail("initializer '" + name + "' of " + std::to_string(count) + " elements is no integer vector (at most " +
         std::to_string(kMaxFoldedLength) + ")");
  // Bounds were checked when the initializer was added: the data lies inside the weights.
  const uint64_t position = initializer_positions_.at(name);
  for (uint64_t i = 0; i < count; ++i) {
    float value;
    // memcpy reads a float from the byte buffer without assuming its alignment.
    std::memcpy(&value, weights_.data + (position + i) * sizeof(float), sizeof(float));
    out.push_back(saturated_int(value, name, static_cast<size_t>(i)));
  }
  return out;
}

template <class Graph>
void GraphBuilder<Graph>::add_initializers() {
  // Runs before the input and the nodes, so constants exist when the first node looks them up; a
  // later initializer of the same name replaces an earlier one.
  for (const ExportedInitializer& init : description_.initializers) {
    const std::string label = "initializer '" + init.name + "'";
    const int64_t count = init.shape.empty() ? 1 : checked_product(init.shape);
    if (count < 0) fail(label + ": shape has a negative dimension or overflows");
    // The first test keeps count * 4 from overflowing before the exact comparison; shape [2,3]
    // needs nbytes of exactly 24.
    if (static_cast<uint64_t>(count) > init.nbytes / sizeof(float) || init.nbytes != static_cast<uint64_t>(count) * sizeof(float))
      fail(label + ": " + std::to_string(init.nbytes) + " bytes do not hold its " + std::to_string(count) +
           " float32 values");
    // Compares against size minus offset so that offset plus nbytes cannot wrap.
    if (init.offset > weights_.size || init.nbytes > weights_.size - init.offset)
      fail(label + ": bytes [" + std::to_string(init.offset) + ", +" + std::to_string(init.nbytes) +
           ") lie outside weights.bin (" + std::to_string(weights_.size) + " bytes)");
    initializer_shapes_[init.name] = init.shape;
    initializer_positions_[init.name] = init.offset / sizeof(float);
    // The initializer's name now refers to this constant, so a stale folded value of that name is
    // dropped.
    folded_.erase(init.name);
    // No tensor has an empty dimension; an empty initializer is an empty integer vector (an
    // unused Resize roi, empty Slice axes) and gets no constant.
    if (count == 0) {
      tensors_.erase(init.name);
      continue;
    }
    // A scalar initializer becomes a one-element [1] tensor.
    const std::vector<int64_t> shape = init.shape.empty() ? std::vector<int64_t>{1} : init.shape;
    Tensor t;
    try {
      t = graph_.constant(weights_.data + init.offset, shape);
      if (fp16_) t = graph_.cast(t, DataType::kFloat16);
    } catch (const std::runtime_error& e) {
      // Graph-layer errors get the initializer's name in front.
      fail(label + ": " + e.what());
    }
    tensors_[init.name] = t;
  }
}

template <class Graph>
void GraphBuilder<Graph>::add_input() {
  // The exported first dimension is always replaced by the requested batch, so a graph exported
  // with batch 1 builds for any batch of 1 or more.
  if (batch_ < 1) fail("batch size " + std::to_string(batch_) + " is not positive");
  input_shape_ = description_.input_shape;
  if (input_shape_.empty()) fail("input '" + description_.input + "' has an empty input_shape");
  input_shape_[0] = batch_;
  try {
    // The placeholder is float32 in both modes; only the copy stored under the input's name is
    // cast to float16.
    placeholder_ = graph_.placeholder(input_shape_, DataType::kFloat32, "x");
  } catch (const std::runtime_error& e) {
    fail("input '" + description_.input + "': " + e.what());
  }
  tensors_[description_.input] = fp16_ ? graph_.cast(placeholder_, DataType::kFloat16, "xf16") : placeholder_;
  // An initializer or earlier folded value with the input's name is shadowed by the placeholder.
  folded_.erase(description_.input);
}

template <class Graph>
BuiltGraphOf<typename GraphBuilder<Graph>::Tensor> GraphBuilder<Graph>::build(bool trace) {
  add_initializers();
  add_input();
  // Nodes are built in file order, so each input must come from an initializer, the graph input or
  // an earlier node.
  for (size_t i = 0; i < description_.nodes.size(); ++i) build_node(i, description_.nodes[i], trace);

  Tensor output;
  // MPS_OUT may name any tensor of the graph to use as output, but not a folded vector; an empty
  // value is ignored silently, any other unknown name is logged and the declared output used.
  const char* override_name = std::getenv("MPS_OUT");
  if (override_name != nullptr && tensors_.count(override_name)) {
    output = tensors_.at(override_name);
  } else {
    if (override_name != nullptr && override_name[0] != '\0')
      log::warn_unusable_setting("MPS_OUT", override_name, description_.output, "the name of a tensor of the graph");
    output = tensor_or_throw(description_.output);
  }
  // Callers always receive float32 output, whatever the compute type.
  if (fp16_) output = graph_.cast(output, DataType::kFloat32, "outf32");
  // The two members left empty are filled by add_argmax_head only when an argmax axis was given.
  BuiltGraphOf<Tensor> built{placeholder_, output, description_.input, input_shape_, {}, {}};
  if (argmax_axis_) add_argmax_head(built);
  return built;
}

// The output's rank comes from the export, the axis from the stage: they are checked like
// any node.
template <class Graph>
void GraphBuilder<Graph>::add_argmax_head(BuiltGraphOf<Tensor>& built) {
  try {
    // Both reductions run on the float32 output over the same axis; a bad axis surfaces as a
    // runtime_error from the graph layer.
    built.argmax = graph_.argmax(built.output, *argmax_axis_);
    built.max = graph_.reduce_max(built.output, *argmax_axis_);
  } catch (const std::runtime_error& e) {
    fail("argmax head on '" + description_.output + "': " + e.what());
  }
}

template <class Graph>
void GraphBuilder<Graph>::build_node(size_t index, const ExportedNode& node, bool trace) {
  // Input shapes are logged before the node is built, so the last trace line names the node that
  // failed; folded or missing inputs print "(dyn)".
  if (trace) {
    std::string shapes;
    for (const std::string& in : node.inputs) {
      const auto it = tensors_.find(in);
      shapes += shape_to_string(it == tensors_.end() ? nullptr : &it->second) + " ";
    }
    log::log_msg(log::kInfo, "graph build: node", "index", static_cast<int64_t>(index), "op", node.op, "inputs",
                 shapes);
  }
  if (std::find(kSupportedOps.begin(), kSupportedOps.end(), node.op) == kSupportedOps.end())
    fail("UNHANDLED op '" + node.op + "'");
  if (node.outputs.empty()) fail("node " + std::to_string(index) + " (" + node.op + ") names no output");

  NodeResult result;
  try {
    result = build_op(node);
  } catch (const std::runtime_error& e) {
    // Shape errors of the graph layer get the node's name; the builder's own messages pass.
    const std::string what = e.what();
    // Strips the 7-character "graph: " prefix and puts the node's label first, e.g. "graph: rank
    // mismatch" becomes "Add -> 'y': rank mismatch"; any other message is rethrown unchanged.
    if (what.rfind("graph: ", 0) == 0) fail(node_label(node) + ": " + what.substr(7));
    throw;
  }
  const std::string& out = node.outputs[0];
  // A later node reusing a name replaces its earlier value, and erasing from the other map keeps
  // each name in only one of tensors_ and folded_.
  if (result.is_folded) {
    // Checked before folded_total_ grows, so the running total never exceeds its bound.
    check_folded(node, result.folded.size());
    folded_total_ += result.folded.size();
    folded_[out] = std::move(result.folded);
    tensors_.erase(out);
  } else {
    tensors_[out] = result.tensor;
    folded_.erase(out);
  }
  if (trace)
    log::log_msg(log::kInfo, "graph build: node output", "index", static_cast<int64_t>(index), "tensor", out,
                 "shape", shape_to_string(result.is_folded ? nullptr : &result.tensor));
}

template <class Graph>
typename GraphBuilder<Graph>::Tensor GraphBuilder<Graph>::scalar(double value) const {
  return graph_.constant_scalar(value, compute_);
}

template <class Graph>
typename GraphBuilder<Graph>::Tensor GraphBuilder<Graph>::hard_sigmoid(const Tensor& x, double alpha,
                                                                        double beta) const {
  // clamp(alpha * x + beta, 0, 1); HardSwish below uses alpha 1/6 and beta 0.5, giving x * clamp(x
  // / 6 + 0.5, 0, 1).
  const Tensor affine = graph_.add(graph_.multiply(x, scalar(alpha)), scalar(beta));
  return graph_.clamp(affine, scalar(0.0), scalar(1.0));
}

template <class Graph>
typename GraphBuilder<Graph>::NodeResult GraphBuilder<Graph>::build_op(const ExportedNode& node) {
  const std::string& op = node.op;
  // tensor(i) does not check i against the input count; each branch calls require_inputs first.
  const auto tensor = [&](size_t i) -> const Tensor& { return tensor_or_throw(node.inputs[i]); };
  const auto make = [](Tensor t) { return NodeResult{std::move(t), {}, false}; };
  const auto fold = [](std::vector<int64_t> v) { return NodeResult{{}, std::move(v), true}; };

  // Binary ops read exactly their first two inputs; broadcasting is left to the graph layer.
  if (op == "Add" || op == "Sub" || op == "Mul" || op == "Div" || op == "Pow" || op == "MatMul") {
    require_inputs(node, 2);
    const Tensor& x = tensor(0);
    const Tensor& y = tensor(1);
    if (op == "Add") return make(graph_.add(x, y));
    if (op == "Sub") return make(graph_.subtract(x, y));
    if (op == "Mul") return make(graph_.multiply(x, y));
    if (op == "Div") return make(graph_.divide(x, y));
    if (op == "Pow") return make(graph_.power(x, y));
    return make(graph_.matmul(x, y));
  }
  if (op == "Conv") return build_conv(node);
  if (op == "ConvTranspose") return build_conv_transpose(node);
  if (op == "MaxPool") return build_pool(node, true);
  if (op == "AveragePool") return build_pool(node, false);
  if (op == "Concat") return build_concat(node);
  if (op == "Slice") return build_slice(node);
  if (op == "Reshape") return build_reshape(node);
  if (op == "Resize") return build_resize(node);
  if (op == "BatchNormalization") return build_batch_norm(node);
  if (op == "ReduceMean") return build_reduce_mean(node);

  // Every op still left reads one input.
  require_inputs(node, 1);
  const std::string& name = node.inputs[0];
  // On a folded vector these pass it through unchanged and ignore axes, so chains of shape
  // arithmetic stay folded.
  if ((op == "Identity" || op == "Squeeze" || op == "Unsqueeze") && is_folded(name)) return fold(folded_.at(name));
  // Folds the tensor's shape, whose first dimension is the build batch, into an integer vector.
  if (op == "Shape") return fold(tensor(0).shape());
  const Tensor& x = tensor(0);
  if (op == "Erf") return make(graph_.erf(x));
  if (op == "Sqrt") return make(graph_.square_root(x));
  if (op == "Relu") return make(graph_.relu(x));
  if (op == "Sigmoid") return make(graph_.sigmoid(x));
  if (op == "Softmax") return make(graph_.softmax(x, attr_int(node, "axis", -1)));
  if (op == "Identity") return make(x);
  if (op == "HardSwish") return make(graph_.multiply(x, hard_sigmoid(x, 1.0 / 6.0, 0.5)));
  if (op == "HardSigmoid") return make(hard_sigmoid(x, attr_float(node, "alpha", 0.2), attr_float(node, "beta", 0.5)));
  if (op == "Transpose") {
    std::vector<int64_t> perm = attr_ints(node, "perm", {});
    return make(graph_.transpose(x, perm.empty() ? reversed_axes(x.rank()) : perm));
  }
  if (op == "Squeeze") return make(graph_.squeeze(x, attr_ints(node, "axes", {})));
  if (op == "Unsqueeze") return make(graph_.expand_dims(x, attr_ints(node, "axes", {})));
  // Averages over axes 2 and 3, the spatial axes of an NCHW tensor.
  if (op == "GlobalAveragePool") return make(graph_.mean(x, {2, 3}));
  // Reached only by a listed op without a branch above.
  fail("UNHANDLED op '" + op + "'");
}

template <class Graph>
typename GraphBuilder<Graph>::NodeResult GraphBuilder<Graph>::build_reduce_mean(const ExportedNode& node) {
  require_inputs(node, 1);
  const Tensor& x = tensor_or_throw(node.inputs[0]);
  std::vector<int64_t> axes = attr_ints(node, "axes", {});
  if (axes.empty())
    for (int64_t i = 0; i < x.rank(); ++i) axes.push_back(i);
  Tensor reduced = graph_.mean(x, axes);
  const nlohmann::json* keep = attribute(node, "keepdims");
  if (keep != nullptr && attr_int(node, "keepdims", 1) == 0) reduced = graph_.squeeze(reduced, axes);
  return {reduced, {}, false};
}

template <class Graph>
typename GraphBuilder<Graph>::NodeResult GraphBuilder<Graph>::build_batch_norm(const ExportedNode& node) {
  require_inputs(node, 5);
  const Tensor& x = tensor_or_throw(node.inputs[0]);
  // Each parameter is reshaped so that its values lie on axis 1 with ones elsewhere, e.g. 64
  // values become [1,64,1,1] for a 4-D input, broadcasting one value per channel.
  const int64_t rank = x.rank() < 2 ? 4 : x.rank();
  Tensor params[4];
  for (int i = 0; i < 4; ++i) {
    const Tensor& p = tensor_or_throw(node.inputs[i + 1]);
    std::vector<int64_t> shape(rank, 1);
    shape[1] = p.element_count();
    params[i] = graph_.reshape(p, shape);
  }
  const float epsilon = static_cast<float>(attr_float(node, "epsilon", 1e-5));
  // Inputs are scale, bias, mean, variance.
  return {graph_.batch_norm(x, params[2], params[3], params[0], params[1], epsilon), {}, false};
}

// Optional third input of Conv/ConvTranspose: one bias per output channel.
template <class Graph>
typename GraphBuilder<Graph>::Tensor GraphBuilder<Graph>::with_channel_bias(const ExportedNode& node, Tensor y) {
  if (node.inputs.size() < 3) return y;
  const Tensor& bias = tensor_or_throw(node.inputs[2]);
  // The bias vector becomes [1,C,1,1] and broadcasts over batch and spatial axes of the 4-D
  // convolution output.
  return graph_.add(y, graph_.reshape(bias, {1, bias.element_count(), 1, 1}));
}

template <class Graph>
typename GraphBuilder<Graph>::NodeResult GraphBuilder<Graph>::build_conv(const ExportedNode& node) {
  require_inputs(node, 2);
  const Tensor& x = tensor_or_throw(node.inputs[0]);
  const Tensor& w = tensor_or_throw(node.inputs[1]);
  // Weights are [out, in/groups, kH, kW], so dimensions 2 and 3 are the kernel size used below.
  if (x.rank() != 4 || w.rank() != 4)
    fail(node_label(node) + ": input " + shape_to_string(&x) + " and weight " + shape_to_string(&w) + " must be 4-D");
  const auto strides = window_ints(node, "strides", {1, 1}, 1);
  const auto dilations = window_ints(node, "dilations", {1, 1}, 1);
  auto pads = window_ints(node, "pads", {0, 0, 0, 0}, 0);
  const std::string auto_pad = attr_string(node, "auto_pad");
  // SAME modes compute pads from the input's height and width and override any pads attribute;
  // every other auto_pad value uses the explicit pads, zeros by default.
  if (auto_pad == "SAME_UPPER" || auto_pad == "SAME_LOWER") {
    // The weight's own dimensions stand in for a missing kernel_shape.
    const auto kernel = window_ints(node, "kernel_shape", {w.shape()[2], w.shape()[3]}, 1);
    const bool upper = auto_pad == "SAME_UPPER";
    const std::string what = node_label(node);
    const auto [top, bottom] = same_pads(x.shape()[2], kernel[0], strides[0], dilations[0], upper, what);
    const auto [left, right] = same_pads(x.shape()[3], kernel[1], strides[1], dilations[1], upper, what);
    pads = {top, left, bottom, right};
  }
  platform::Conv2dDesc d;
  set_window(d, strides, pads);
  d.dilation_y = dilations[0];
  d.dilation_x = dilations[1];
  d.groups = window_group(node);
  Tensor y = graph_.conv2d(x, w, d);
  return {with_channel_bias(node, y), {}, false};
}

template <class Graph>
typename GraphBuilder<Graph>::NodeResult GraphBuilder<Graph>::build_conv_transpose(const ExportedNode& node) {
  require_inputs(node, 2);
  const Tensor& x = tensor_or_throw(node.inputs[0]);
  const Tensor& w = tensor_or_throw(node.inputs[1]);
  if (x.rank() != 4 || w.rank() != 4)
    fail(node_label(node) + ": input " + shape_to_string(&x) + " and weight " + shape_to_string(&w) + " must be 4-D");
  const auto strides = window_ints(node, "strides", {1, 1}, 1);
  // kernel_shape may be given but must equal the weight's spatial dimensions, checked below once
  // the window is set.
  const auto kernel = window_ints(node, "kernel_shape", {w.shape()[2], w.shape()[3]}, 1);
  const auto pads = window_ints(node, "pads", {0, 0, 0, 0}, 0);
  platform::Conv2dDesc d;
  set_window(d, strides, pads);
  d.groups = window_group(node);
  if (kernel[0] != w.shape()[2] || kernel[1] != w.shape()[3])
    fail(node_label(node) + ": kernel_shape does not match the weight " + shape_to_string(&w));
  // Batch and channel count come from the input and the groups, not from fixed values.
  const std::string what = node_label(node);
  const auto side = [&](size_t axis) {
    const int64_t grown = checked_mul(strides[axis], x.shape()[2 + axis] - 1, what);
    // Output side = stride * (in - 1) + kernel - pad_begin - pad_end; in 16, stride 2, kernel 2,
    // no pads gives 30 + 2 = 32.
    return checked_add(kernel[axis], grown, what) - pads[axis] - pads[axis + 2];
  };
  // Output channels are the weight's dimension 1 times groups, since ConvTranspose weights are
  // [C_in, C_out/groups, kH, kW].
  const std::vector<int64_t> out_shape = {x.shape()[0], checked_mul(w.shape()[1], d.groups, what), side(0), side(1)};
  Tensor y = graph_.conv_transpose2d(x, w, out_shape, d);
  return {with_channel_bias(node, y), {}, false};
}

template <class Graph>
typename GraphBuilder<Graph>::NodeResult GraphBuilder<Graph>::build_pool(const ExportedNode& node, bool is_max) {
  require_inputs(node, 1);
  const Tensor& x = tensor_or_throw(node.inputs[0]);
  // Required explicitly because the {0,0} fallback below only fixes the entry count and would fail
  // the range check with a misleading message.
  if (attribute(node, "kernel_shape") == nullptr) fail(node_label(node) + ": attribute \"kernel_shape\" is required");
  const auto kernel = window_ints(node, "kernel_shape", {0, 0}, 1);
  // Max pooling strides default to 1; average pooling strides default to the kernel, giving
  // non-overlapping windows.
  const auto strides = window_ints(node, "strides", is_max ? std::vector<int64_t>{1, 1} : kernel, 1);
  auto pads = window_ints(node, "pads", {0, 0, 0, 0}, 0);
  if (x.rank() != 4) fail(node_label(node) + ": input " + shape_to_string(&x) + " must be 4-D");
  // Max pooling with SAME_UPPER pads by the same rule as Conv.
  if (is_max && attr_string(node, "auto_pad") == "SAME_UPPER") {
    const std::string what = node_label(node);
    // Dilation 1: kernel 3, stride 2 on height 7 gives pads (1, 1).
    const auto [top, bottom] = same_pads(x.shape()[2], kernel[0], strides[0], 1, true, what);
    const auto [left, right] = same_pads(x.shape()[3], kernel[1], strides[1], 1, true, what);
    pads = {top, left, bottom, right};
  }
  platform::Pool2dDesc d;
  d.kernel_h = kernel[0];
  d.kernel_w = kernel[1];
  set_window(d, strides, pads);
  return {is_max ? graph_.max_pool2d(x, d) : graph_.avg_pool2d(x, d), {}, false};
}

template <class Graph>
typename GraphBuilder<Graph>::NodeResult GraphBuilder<Graph>::build_concat(const ExportedNode& node) {
  require_inputs(node, 1);
  // Folding applies only when every input is folded or an initializer and at least one is folded;
  // initializers alone build a tensor concat.
  bool all_known = true, any_folded = false;
  for (const std::string& in : node.inputs) {
    any_folded = any_folded || is_folded(in);
    all_known = all_known && (is_folded(in) || initializer_shapes_.count(in));
  }
  if (all_known && any_folded) {
    uint64_t length = 0;
    for (const std::string& in : node.inputs)
      if (__builtin_add_overflow(length, folded_length(in), &length)) length = UINT64_MAX;
    check_folded(node, length);
    std::vector<int64_t> joined;
    joined.reserve(length);
    // Example: folded [1,3] joined with a scalar initializer holding 4.0 gives [1,3,4]; the axis
    // attribute plays no part here.
    for (const std::string& in : node.inputs) {
      const auto part = folded_int_vector(in);
      joined.insert(joined.end(), part.begin(), part.end());
    }
    return {{}, std::move(joined), true};
  }
  std::vector<Tensor> parts;
  for (const std::string& in : node.inputs) parts.push_back(tensor_or_throw(in));
  return {graph_.concat(parts, attr_int(node, "axis", 0)), {}, false};
}

template <class Graph>
typename GraphBuilder<Graph>::NodeResult GraphBuilder<Graph>::build_slice(const ExportedNode& node) {
  require_inputs(node, 1);
  const std::string& name = node.inputs[0];
  // Bounds come from an attribute when present, else from inputs 1 to 4 (starts, ends, axes,
  // steps); a missing input gives an empty vector.
  const auto bounds = [&](const char* key, size_t input) {
    if (attribute(node, key) != nullptr) return attr_ints(node, key, {});
    return node.inputs.size() > input ? folded_int_vector(node.inputs[input]) : std::vector<int64_t>{};
  };
  if (!is_folded(name)) {
    Tensor x = tensor_or_throw(name);
    const auto starts = bounds("starts", 1), ends = bounds("ends", 2), steps = bounds("steps", 4);
    auto axes = bounds("axes", 3);
    if (axes.empty())
      for (size_t i = 0; i < starts.size(); ++i) axes.push_back(static_cast<int64_t>(i));
    const int64_t rank = x.rank();
    // Stops at the shortest of starts, ends and axes, so surplus entries in any of them are
    // ignored.
    for (size_t i = 0; i < starts.size() && i < ends.size() && i < axes.size(); ++i) {
      const int64_t axis = axes[i] < 0 ? axes[i] + rank : axes[i];
      if (axis < 0 || axis >= rank)
        fail(node_label(node) + ": axis " + std::to_string(axes[i]) + " outside " + shape_to_string(&x));
      const int64_t d = x.shape()[axis];
      // Example d 10: start -3 resolves to 7, end INT64_MAX clamps to 10, giving slice(axis, 7,
      // 3); an end below the start clamps to the start.
      const auto resolve = [d](int64_t v) { return v < 0 ? (v < kSliceFarNegative ? 0 : v + d) : v; };
      const int64_t start = std::clamp<int64_t>(resolve(starts[i]), 0, d);
      const int64_t end = std::clamp<int64_t>(resolve(ends[i]), start, d);
      if (i < steps.size() && steps[i] != 1) fail("Slice step " + std::to_string(steps[i]) + " unsupported");
      // A slice covering the whole axis adds no operation.
      if (start == 0 && end == d) continue;
      x = graph_.slice(x, axis, start, end - start);
    }
    return {x, {}, false};
  }
  // Folded path: the bounds are clamped to the vector so that a slice never reads outside it.
  const std::vector<int64_t>& data = folded_.at(name);
  const int64_t n = static_cast<int64_t>(data.size());
  const auto starts = bounds("starts", 1), ends = bounds("ends", 2);
  int64_t s = starts.empty() ? 0 : starts[0];
  int64_t e = ends.empty() ? n : ends[0];
  if (s < 0) s = s < kSliceFarNegative ? 0 : s + n;
  if (e >= n) e = n;
  else if (e < 0) e = e < kSliceFarNegative ? 0 : e + n;
  s = std::clamp<int64_t>(s, 0, n);
  e = std::clamp<int64_t>(e, s, n);
  return {{}, std::vector<int64_t>(data.begin() + s, data.begin() + e), true};
}

template <class Graph>
typename GraphBuilder<Graph>::NodeResult GraphBuilder<Graph>::build_reshape(const ExportedNode& node) {
  require_inputs(node, 2);
  const Tensor& x = tensor_or_throw(node.inputs[0]);
  // The target comes from a folded vector or an initializer; any other input gives an empty
  // target.
  std::vector<int64_t> target = folded_int_vector(node.inputs[1]);
  for (size_t i = 0; i < target.size(); ++i)
    if (target[i] == 0 && static_cast<int64_t>(i) < x.rank()) target[i] = x.shape()[i];
  // Only the last -1 is solved; other -1 entries are left out of the product and reach the graph
  // as they are.
  const auto last = std::find(target.rbegin(), target.rend(), -1);
  if (last != target.rend()) {
    int64_t known = 1;
    for (int64_t v : target)
      if (v != -1) known = (v < 0 || (v != 0 && known > std::numeric_limits<int64_t>::max() / v)) ? -1 : known * v;
    if (known < 0) fail(node_label(node) + ": reshape target has invalid entries");
    *last = known == 0 ? 0 : x.element_count() / known;
  }
  return {graph_.reshape(x, target), {}, false};
}

template <class Graph>
typename GraphBuilder<Graph>::NodeResult GraphBuilder<Graph>::build_resize(const ExportedNode& node) {
  require_inputs(node, 3);
  const Tensor& x = tensor_or_throw(node.inputs[0]);
  const std::string& scales_name = node.inputs[2];
  // Scales are read from the weights, so they must be an initializer; input 1 (roi) is not read.
  if (!initializer_shapes_.count(scales_name))
    fail(node_label(node) + ": scales '" + scales_name + "' must be an initializer");
  const auto shape = initializer_shapes_.at(scales_name);
  const int64_t count = shape.empty() ? 1 : checked_product(shape);
  if (count < 4) fail(node_label(node) + ": scales '" + scales_name + "' need 4 values");
  const uint64_t position = initializer_positions_.at(scales_name);
  int64_t factors[2];
  for (int i = 0; i < 2; ++i) {
    float value;
    // Values 2 and 3 are the height and width factors; values 0 and 1 are not read.
    std::memcpy(&value, weights_.data + (position + 2 + static_cast<uint64_t>(i)) * sizeof(float), sizeof(float));
    // Written with a negation so NaN fails too; the value is then rounded, so 2.0 gives 2 and 0.6
    // gives 1.
    if (!(value >= 0.5f && value < 4096.0f))
      fail(node_label(node) + ": scales '" + scales_name + "' must be whole enlargement factors");
    factors[i] = static_cast<int64_t>(std::round(value));
  }
  if (x.rank() != 4) fail(node_label(node) + ": input " + shape_to_string(&x) + " must be 4-D");
  const auto& s = x.shape();
  // Repeats each element by whole factors: [N,C,H,W] becomes [N,C,H,1,W,1], is broadcast to
  // [N,C,H,fh,W,fw] and merged, so H 8 with factor 2 yields 16 rows, each source row twice.
  const Tensor spread = graph_.broadcast(graph_.reshape(x, {s[0], s[1], s[2], 1, s[3], 1}),
                                         {s[0], s[1], s[2], factors[0], s[3], factors[1]});
  return {graph_.reshape(spread, {s[0], s[1], s[2] * factors[0], s[3] * factors[1]}), {}, false};
}

// Explicit instantiations for both graph kinds, since the template members are defined only in
// this file.
template class GraphBuilder<platform::Graph>;
template class GraphBuilder<ShapeGraph>;

// Runs the whole build on a ShapeGraph with the same arguments, throwing at the first node
// refused; MPS_DEBUG set to 1 turns on the per-node trace.
void check_mps_graph(const ExportedGraph& description, WeightsView weights, int32_t batch, bool fp16,
                     std::optional<int64_t> argmax_axis) {
  // The trace belongs to this pass: it sees every node, up to the one refused.
  ShapeGraph shapes;
  GraphBuilder<ShapeGraph>(shapes, description, weights, batch, fp16, argmax_axis)
      .build(env::flag_is_one("MPS_DEBUG"));  // the trace is asked for, so its lines are info
}

BuiltGraph build_mps_graph(platform::Graph& graph, const ExportedGraph& description, WeightsView weights,
                           int32_t batch, bool fp16, std::optional<int64_t> argmax_axis) {
  // The check runs first, so the trace is logged once, by the shape pass; the real build has
  // tracing off and reads MPS_OUT again.
  check_mps_graph(description, weights, batch, fp16, argmax_axis);
  return GraphBuilder<platform::Graph>(graph, description, weights, batch, fp16, argmax_axis).build(false);
}

}  // namespace norva_ocr::apple
