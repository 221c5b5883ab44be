#pragma once
// Static-shape tensor graph: the operations the exported-graph builder and the graph engine
// rely on, compiled once for given feed shapes and targets into an executable, and runs of
// that executable encoded onto a command buffer over device buffers. On Apple machines the
// graph framework provides this; the host implementation (host_graph*.cpp) computes the same
// operations on the CPU, on the worker of the queue that runs the command buffer.
//
// Every shape is static and known when an operation is added. Callers give only operations
// whose shapes passed the platform-independent checks (apple/graph_shapes.hpp): the graph
// framework stops the process on an invalid shape. The host graph still refuses one while a
// graph is built (std::runtime_error), never while it runs. Layout is NCHW throughout,
// convolution weights OIHW (transposed convolution: [C_in, C_out / groups, kH, kW]).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "apple/platform/command_queue.hpp"
#include "apple/platform/device.hpp"

namespace norva_ocr::apple::platform {

// float16 values really are float16: every operation producing a float16 tensor rounds its
// results to half precision (overflow gives infinity), as the device does.
enum class DataType : int32_t { kFloat32 = 0, kFloat16 = 1, kInt32 = 2 };

const char* data_type_name(DataType type);

namespace detail {
struct GraphState;
struct ExecutableState;
struct ExecutableAccess;
struct TensorAccess;
struct Node;
}  // namespace detail

// A value of one graph. Cheap to copy; meaningful only with the graph that made it.
class Tensor {
 public:
  Tensor() = default;
  bool valid() const { return id_ >= 0; }
  explicit operator bool() const { return valid(); }
  int32_t id() const { return id_; }
  const std::vector<int64_t>& shape() const { return shape_; }
  DataType dtype() const { return dtype_; }
  int64_t rank() const { return static_cast<int64_t>(shape_.size()); }
  int64_t element_count() const;

 private:
  friend class Graph;
  friend struct detail::TensorAccess;
  Tensor(const detail::GraphState* owner, int32_t id, std::vector<int64_t> shape, DataType dtype)
      : owner_(owner), id_(id), shape_(std::move(shape)), dtype_(dtype) {}
  const detail::GraphState* owner_ = nullptr;
  int32_t id_ = -1;
  std::vector<int64_t> shape_;
  DataType dtype_ = DataType::kFloat32;
};

struct Conv2dDesc {
  int64_t stride_y = 1, stride_x = 1;
  int64_t dilation_y = 1, dilation_x = 1;
  int64_t pad_top = 0, pad_left = 0, pad_bottom = 0, pad_right = 0;
  int64_t groups = 1;
};

struct Pool2dDesc {
  int64_t kernel_h = 1, kernel_w = 1;
  int64_t stride_y = 1, stride_x = 1;
  int64_t pad_top = 0, pad_left = 0, pad_bottom = 0, pad_right = 0;
};

// A device buffer bound to a feed or a result of a run: the tensor's elements, row-major, of
// `dtype` (float16 two bytes, float32 and int32 four), from the start of `buffer`. `offset`
// must be 0: the graph framework binds a whole buffer as tensor data, never a sub-range, so a
// tensor that does not start its buffer needs a buffer of its own. The host layer binds
// float32 and int32 tensors only.
struct TensorData {
  BufferRef buffer;
  size_t offset = 0;
  std::vector<int64_t> shape;
  DataType dtype = DataType::kFloat32;
};

// A compiled graph: fixed feed shapes and targets. Runs may overlap: each borrows working
// memory of its own for its duration.
class Executable {
 public:
  Executable() = default;
  bool valid() const { return state_ != nullptr; }
  explicit operator bool() const { return valid(); }
  size_t target_count() const;
  const std::vector<int64_t>& target_shape(size_t i) const;
  DataType target_dtype(size_t i) const;

  // Encodes one run on `command_buffer`: feeds in the order given to `compile`, results in
  // target order; it runs when the buffer does, after the work encoded before it. Bindings
  // are checked here and nothing is encoded when one does not fit: a count, shape or type
  // other than the compiled one, no buffer, an offset other than 0, or a buffer too small for
  // the shape throw std::invalid_argument; an empty executable too, and encoding after
  // `commit` throws std::logic_error. The run keeps this executable (and the storage its constants
  // reference, see Graph::keep_alive) and the bound buffers until it has finished. A run that
  // fails ends the command buffer in error with the reason.
  void encode(CommandBuffer& command_buffer, const std::vector<TensorData>& feeds,
              const std::vector<TensorData>& results) const;

 private:
  friend class Graph;
  friend struct detail::ExecutableAccess;
  explicit Executable(std::shared_ptr<detail::ExecutableState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ExecutableState> state_;
};

// One feed of a compile: the placeholder and the shape it is compiled for.
struct Feed {
  Tensor placeholder;
  std::vector<int64_t> shape;
};

// No tensor is larger than this many elements (1 GiB of float32): far beyond any OCR network's
// maps, so a malformed shape never reaches an allocation. Callers check it before they add an
// operation; the host graph refuses a larger one too.
inline constexpr int64_t kMaxTensorElements = int64_t{1} << 28;

// No tensor has more dimensions than this, and no dimension is 0: callers check both before
// they add an operation, so a native graph may rely on them. Six is the most the exported
// networks need (a nearest-neighbour enlargement spreads [N,C,H,W] over [N,C,H,r,W,r]),
// inside the 16 dimensions the graph framework accepts; a bound on the rank also bounds what
// every shape of a graph costs to hold.
inline constexpr int64_t kMaxTensorRank = 6;

// The device graphs are compiled for: on Apple machines the graph framework's device wrapping
// the Metal device. The host graph computes on the CPU whatever the device.
class GraphDevice {
 public:
  struct Impl;

  // Null when the device cannot run graphs.
  static std::unique_ptr<GraphDevice> create(Device& device);

  explicit GraphDevice(std::unique_ptr<Impl> impl);
  ~GraphDevice();
  GraphDevice(const GraphDevice&) = delete;
  GraphDevice& operator=(const GraphDevice&) = delete;

  Device& device() const;
  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

class Graph {
 public:
  Graph();
  ~Graph();
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;

  // --- sources
  Tensor placeholder(std::vector<int64_t> shape, DataType dtype, const std::string& name);
  // float32 data referenced in place, not copied: it must outlive every executable compiled
  // from this graph and their runs (`keep_alive` ties it to them). The pointer need not be
  // aligned.
  Tensor constant(const void* float32_data, std::vector<int64_t> shape);
  Tensor constant_scalar(double value, DataType dtype);
  // Keeps `owner` alive for as long as this graph, or any executable compiled from it after
  // this call (runs in flight included), lives: the storage constants reference in place.
  void keep_alive(std::shared_ptr<const void> owner);

  // --- elementwise (binary operations broadcast numpy-style; operands share one type)
  Tensor cast(const Tensor& x, DataType dtype, const std::string& name = {});
  Tensor add(const Tensor& a, const Tensor& b);
  Tensor subtract(const Tensor& a, const Tensor& b);
  Tensor multiply(const Tensor& a, const Tensor& b);
  Tensor divide(const Tensor& a, const Tensor& b);
  Tensor power(const Tensor& a, const Tensor& b);
  Tensor erf(const Tensor& x);
  Tensor square_root(const Tensor& x);
  Tensor relu(const Tensor& x);
  Tensor sigmoid(const Tensor& x);
  Tensor clamp(const Tensor& x, const Tensor& min, const Tensor& max);
  Tensor softmax(const Tensor& x, int64_t axis);

  // --- linear algebra and normalisation
  // Matrix product over the last two dimensions; leading dimensions broadcast.
  Tensor matmul(const Tensor& a, const Tensor& b);
  // (x - mean) / sqrt(variance + epsilon) * gamma + beta; parameters broadcast against x.
  Tensor batch_norm(const Tensor& x, const Tensor& mean, const Tensor& variance,
                    const Tensor& gamma, const Tensor& beta, float epsilon);
  Tensor conv2d(const Tensor& x, const Tensor& weights, const Conv2dDesc& desc);
  // `output_shape` is [N, C_out, H_out, W_out]; it must fit the input, weights and desc.
  Tensor conv_transpose2d(const Tensor& x, const Tensor& weights,
                          const std::vector<int64_t>& output_shape, const Conv2dDesc& desc);
  Tensor max_pool2d(const Tensor& x, const Pool2dDesc& desc);
  // Padded positions are not counted in the average.
  Tensor avg_pool2d(const Tensor& x, const Pool2dDesc& desc);

  // --- reductions (reduced dimensions kept with size 1; negative axes count from the end)
  Tensor mean(const Tensor& x, const std::vector<int64_t>& axes);
  Tensor reduce_max(const Tensor& x, int64_t axis);
  // int32 index of the first maximum; NaN never wins over a number.
  Tensor argmax(const Tensor& x, int64_t axis);

  // --- shape
  Tensor transpose(const Tensor& x, const std::vector<int64_t>& perm);
  Tensor reshape(const Tensor& x, const std::vector<int64_t>& shape);
  Tensor squeeze(const Tensor& x, const std::vector<int64_t>& axes);  // empty: all size-1 dims
  Tensor expand_dims(const Tensor& x, const std::vector<int64_t>& axes);
  Tensor broadcast(const Tensor& x, const std::vector<int64_t>& shape);
  Tensor concat(const std::vector<Tensor>& xs, int64_t axis);
  Tensor slice(const Tensor& x, int64_t axis, int64_t start, int64_t length);

  // Throws std::runtime_error when a target does not belong to this graph or a feed shape
  // differs from its placeholder's. Without a device the graph is compiled for the default one.
  // The executable is fixed: operations added to the graph later, also while its runs are in
  // flight, do not touch it.
  Executable compile(const std::vector<Feed>& feeds, const std::vector<Tensor>& targets,
                     const GraphDevice* device = nullptr) const;

  size_t node_count() const;

 private:
  Tensor push_(detail::Node&& node);  // appends a checked node, returns its tensor

  std::shared_ptr<detail::GraphState> state_;
};

}  // namespace norva_ocr::apple::platform
