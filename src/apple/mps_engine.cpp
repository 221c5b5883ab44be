/*
 * Implements MpsEngine. load parses an exported description and its weights into Impl.
 * graph_for_batch_ builds and compiles one platform graph per batch size, caches it in
 * Impl::cache, and updates the output dimensions that the accessors report. run binds registered
 * Metal buffers as whole tensors through bind_tensor, encodes the cached executable into a command
 * buffer taken from the MetalDeviceQueue, and submits it without waiting. load, load_shared,
 * enable_argmax_head and any change of precision clear the cache, so the next prepare or run
 * builds graphs from the new settings.
 */
#include "apple/mps_engine.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <iterator>
#include <optional>
#include <unordered_map>

#include "apple/device/buffer_registry.hpp"
#include "apple/device/metal_device.hpp"
#include "apple/diagnostics/contention.hpp"
#include "apple/exported_graph.hpp"
#include "apple/graph_builder.hpp"
#include "apple/platform/graph.hpp"
#include "apple/platform/system_log.hpp"
#include "apple/queue/metal_device_queue.hpp"

namespace norva_ocr::apple {

namespace {

// These names replace the description's output name in output_names_ when the argmax head is on.
constexpr const char* kArgmaxIndexName = "__argmax_idx";
constexpr const char* kArgmaxMaxName = "__argmax_max";

using Weights = std::shared_ptr<const std::vector<uint8_t>>;

// Product of the dimensions, or -1 when a dimension is negative or the product would overflow. A
// zero dimension gives 0 and skips the division. For example, {2,3,4} gives 24.
int64_t element_count(const std::vector<int64_t>& shape) {
  int64_t n = 1;
  for (int64_t d : shape) {
    if (d < 0 || (d != 0 && n > INT64_MAX / d)) return -1;
    n *= d;
  }
  return n;
}

// For example, {1,3,48,320} becomes "[1,3,48,320]".
std::string shape_text(const std::vector<int64_t>& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) s += (i ? "," : "") + std::to_string(shape[i]);
  return s + "]";
}

enum class BindFailure { kNone, kNotRegistered, kOffset, kTooSmall, kShape };

// `tensor` bound whole as `dtype` with `compiled` (its compiled shape): it must start a
// registered buffer that holds the compiled shape, and its own shape must be the compiled
// one (`exact`) or have as many elements. `offset` receives the pointer's offset inside its
// buffer.
BindFailure bind_tensor(const backend::DeviceTensor& tensor, platform::DataType dtype,
                        const std::vector<int64_t>& compiled, bool exact, platform::TensorData& out,
                        size_t& offset) {
  offset = 0;
  out.buffer = resolve_buffer(tensor.data, &offset);
  if (!out.buffer) return BindFailure::kNotRegistered;
  // A nonzero offset means the pointer lies inside a larger buffer. The binding always starts at
  // the buffer's start, so the data would be read from the wrong place.
  if (offset != 0) return BindFailure::kOffset;
  // When `exact` is false, only the element counts must agree. For example, a tensor shaped
  // {40,97} binds to a compiled {1,40,97}, since both hold 3880 elements.
  const int64_t want = element_count(compiled);
  if (want < 0 || element_count(tensor.shape) != want || (exact && tensor.shape != compiled))
    return BindFailure::kShape;
  // This assumes four bytes per element, which holds for the float32 and int32 types bound here.
  // For example, 3880 elements need at least 15520 bytes.
  if (static_cast<uint64_t>(want) > out.buffer->length() / 4) return BindFailure::kTooSmall;
  out.offset = 0;
  // The binding carries the compiled shape, not the tensor's own.
  out.shape = compiled;
  out.dtype = dtype;
  return BindFailure::kNone;
}

bool bind_output(const backend::DeviceTensor& tensor, platform::DataType dtype,
                 const std::vector<int64_t>& compiled, size_t index, platform::TensorData& out) {
  size_t offset = 0;
  switch (bind_tensor(tensor, dtype, compiled, false, out, offset)) {
    case BindFailure::kNone:
      return true;
    case BindFailure::kNotRegistered:
      platform::system_log("[apple] MpsEngine::run: output %zu is not a registered Metal buffer", index);
      return false;
    case BindFailure::kOffset:
      platform::system_log(
          "[apple] MpsEngine::run: output %zu at offset %zu inside its MTLBuffer; the whole buffer is "
          "bound — allocate this tensor as its own buffer",
          index, offset);
      return false;
    case BindFailure::kShape:
      platform::system_log("[apple] MpsEngine::run: output %zu shape %s does not match the graph's %s", index,
                           shape_text(tensor.shape).c_str(), shape_text(compiled).c_str());
      return false;
    case BindFailure::kTooSmall:
      platform::system_log("[apple] MpsEngine::run: output %zu buffer is smaller than the graph's %s", index,
                           shape_text(compiled).c_str());
      return false;
  }
  // Reached only by a value outside the listed enumerators.
  return false;
}

}  // namespace

// `graph` owns the tensors held in `built`. dim1 and dim2 are cached so that a cache hit can
// restore the output dimensions without reading the shape again.
struct MpsEngine::CompiledGraph {
  std::unique_ptr<platform::Graph> graph;
  BuiltGraph built;
  platform::Executable executable;
  int dim1 = 0;
  int dim2 = 0;
};

struct MpsEngine::Impl {
  std::shared_ptr<const ExportedGraph> description;
  Weights weights;
  std::string input_name;
  std::string output_name;
  std::vector<int64_t> input_shape;
  // The key is the batch size. Entries are dropped only by clear_cache_.
  std::unordered_map<int32_t, CompiledGraph> cache;

  Impl() { cache.max_load_factor(1.0f); }
  // A graph can be built only when both the description and the weights are present.
  bool loaded() const { return description && weights; }
};

MpsEngine::MpsEngine() : impl_(std::make_unique<Impl>()) {}
MpsEngine::~MpsEngine() = default;

bool MpsEngine::load(const std::string& dir) {
  auto description = std::make_shared<ExportedGraph>();
  Weights weights;
  std::string error;
  switch (load_export(dir, *description, weights, error)) {
    case ExportLoadStatus::kMissingFiles:
      platform::system_log("[apple] MpsEngine::load missing graph.json/weights.bin in %s", dir.c_str());
      return false;
    case ExportLoadStatus::kUnusableFile:
      platform::system_log("[apple] MpsEngine::load cannot use %s", error.c_str());
      return false;
    case ExportLoadStatus::kParseFailed:
      platform::system_log("[apple] graph.json parse failed: %s", error.c_str());
      return false;
    case ExportLoadStatus::kWeightsMismatch:
      platform::system_log("[apple] MpsEngine::load refused %s: %s", dir.c_str(), error.c_str());
      return false;
    case ExportLoadStatus::kOk:
      break;
  }
  impl_->description = std::move(description);
  impl_->weights = std::move(weights);
  impl_->input_name = impl_->description->input;
  impl_->output_name = impl_->description->output;
  impl_->input_shape = impl_->description->input_shape;
  input_names_ = {impl_->input_name};
  // The output names follow the argmax setting in force at load time.
  output_names_ = argmax_head_ ? std::vector<std::string>{kArgmaxIndexName, kArgmaxMaxName}
                               : std::vector<std::string>{impl_->output_name};
  // Graphs compiled from another description would run the wrong network.
  clear_cache_();
  return true;
}

bool MpsEngine::load_shared(const MpsEngine& other, int height, int width) {
  const Impl& src = *other.impl_;
  // The last two dimensions are replaced, so at least four dimensions are required.
  if (!src.loaded() || height <= 0 || width <= 0 || src.input_shape.size() < 4) return false;
  // The description is copied, so `other`'s input shape is left unchanged; the weights are shared
  // through the pointer.
  auto description = std::make_shared<ExportedGraph>(*src.description);
  description->input_shape = src.input_shape;
  // For example, {1,3,48,320} with height 64 and width 640 becomes {1,3,64,640}.
  description->input_shape[description->input_shape.size() - 2] = height;
  description->input_shape[description->input_shape.size() - 1] = width;
  impl_->weights = src.weights;
  impl_->input_name = src.input_name;
  impl_->output_name = src.output_name;
  impl_->input_shape = description->input_shape;
  impl_->description = std::move(description);
  argmax_head_ = other.argmax_head_;
  fp16_ = other.fp16_;
  argmax_axis_ = other.argmax_axis_;
  input_names_ = {impl_->input_name};
  if (&other != this) output_names_ = other.output_names_;
  clear_cache_();
  return true;
}

void MpsEngine::set_fp16(bool on) {
  // The same precision keeps the cached graphs.
  if (on == fp16_) return;
  fp16_ = on;
  clear_cache_();
}

void MpsEngine::enable_argmax_head(bool on, int axis) {
  // Unlike set_fp16, this clears the cache even when nothing changes.
  argmax_head_ = on;
  argmax_axis_ = axis;
  output_names_ = on ? std::vector<std::string>{kArgmaxIndexName, kArgmaxMaxName}
                     : std::vector<std::string>{impl_->output_name};
  clear_cache_();
}

void MpsEngine::clear_cache_() { impl_->cache.clear(); }

size_t MpsEngine::compiled_graph_count() const { return impl_->cache.size(); }

bool MpsEngine::prepare(int batch) {
  if (!impl_->loaded()) return false;
  // Besides compiling, graph_for_batch_ sets the output dimensions for this batch.
  return graph_for_batch_(batch) != nullptr;
}

std::vector<int> MpsEngine::input_chw() const {
  const std::vector<int64_t>& s = impl_->input_shape;
  if (s.size() < 4) return {};
  // Never truncated: a dimension int cannot hold is no usable size.
  for (size_t i = 1; i < 4; ++i)
    if (s[i] < INT32_MIN || s[i] > INT32_MAX) return {};
  return {static_cast<int>(s[1]), static_cast<int>(s[2]), static_cast<int>(s[3])};
}

const std::vector<int64_t>& MpsEngine::input_shape() const { return impl_->input_shape; }

backend::EngineCaps MpsEngine::caps() const {
  backend::EngineCaps c;
  c.kind = backend::kAppleShared;
  const bool flags[8] = {true, true, false, false, false, false, false, false};
  std::copy(std::begin(flags), std::end(flags), c.flags);
  c.dtypes = {0, 3};
  return c;
}

const MpsEngine::CompiledGraph* MpsEngine::graph_for_batch_(int batch) {
  // A hit also resets output_dim1_, output_dim2_ and output_shape_, so they describe the batch
  // asked for last.
  if (auto it = impl_->cache.find(batch); it != impl_->cache.end()) {
    output_dim1_ = it->second.dim1;
    output_dim2_ = it->second.dim2;
    output_shape_ = it->second.built.output.shape();
    return &it->second;
  }
  CompiledGraph entry;
  entry.graph = std::make_unique<platform::Graph>();
  // The WeightsView below points into this vector, so the graph keeps the vector alive.
  entry.graph->keep_alive(impl_->weights);
  try {
    // The head is part of the build, so that its axis is checked with the rest before the
    // platform graph is touched.
    entry.built = build_mps_graph(*entry.graph, *impl_->description,
                                  WeightsView{impl_->weights->data(), impl_->weights->size()}, batch, fp16_,
                                  argmax_head_ ? std::optional<int64_t>(argmax_axis_) : std::nullopt);
  } catch (const std::exception& e) {
    // A failed build caches nothing, so the next call with this batch tries again.
    platform::system_log("[apple] MpsEngine: rec graph build failed at batch %d: %s", batch, e.what());
    return nullptr;
  }
  // With the head on, only the index and maximum tensors are compiled as results.
  const std::vector<platform::Tensor> targets =
      argmax_head_ ? std::vector<platform::Tensor>{entry.built.argmax, entry.built.max}
                   : std::vector<platform::Tensor>{entry.built.output};
  const platform::GraphDevice* device = mps_graph_device();
  // Without a device, the executable stays empty and the nil check below reports it.
  if (device != nullptr) {
    try {
      entry.executable = entry.graph->compile({{entry.built.input, entry.built.input_shape}}, targets, device);
    } catch (const std::exception& e) {
      // After a compile exception, the nil check below logs a second line as well.
      platform::system_log("[apple] MpsEngine: graph compile failed at batch %d: %s", batch, e.what());
    }
  }
  if (!entry.executable) {
    platform::system_log("[apple] MpsEngine: graph compile returned nil at batch %d", batch);
    return nullptr;
  }
  const std::vector<int64_t>& out = entry.built.output.shape();
  // For example, an output of {8,40,97} gives dim1 40 and dim2 97.
  entry.dim1 = out.size() >= 3 ? static_cast<int>(out[1]) : 0;
  entry.dim2 = out.size() >= 3 ? static_cast<int>(out[2]) : 0;
  output_dim1_ = entry.dim1;
  output_dim2_ = entry.dim2;
  output_shape_ = out;
  // The returned pointer stays valid until the cache is cleared: unordered_map elements keep their
  // addresses when the table rehashes.
  return &impl_->cache.emplace(batch, std::move(entry)).first->second;
}

bool MpsEngine::run(const std::vector<backend::DeviceTensor>& inputs,
                    const std::vector<backend::DeviceTensor>& outputs, std::vector<backend::OutputLease>&,
                    backend::DeviceQueue& queue) {
  // Only inputs[0] is bound; any other inputs are ignored.
  if (inputs.empty() || inputs[0].shape.empty()) return false;
  const backend::DeviceTensor& input = inputs[0];
  if (input.kind != backend::kAppleShared) {
    platform::system_log("[apple] MpsEngine::run input must be Metal-resident");
    return false;
  }
  auto* metal = dynamic_cast<MetalDeviceQueue*>(&queue);
  if (metal == nullptr) {
    platform::system_log("[apple] MpsEngine::run: the queue is not a Metal queue");
    return false;
  }
  if (!impl_->loaded()) return false;
  const int64_t batch = input.shape[0];
  // The batch is taken from the first dimension and range-checked before the conversion to int.
  if (batch < 1 || batch > INT32_MAX) {
    platform::system_log("[apple] MpsEngine::run: batch %lld is not a usable size", static_cast<long long>(batch));
    return false;
  }
  const CompiledGraph* graph = graph_for_batch_(static_cast<int>(batch));
  if (graph == nullptr) return false;

  platform::TensorData in;
  size_t offset = 0;
  // The input must have exactly the compiled shape; outputs need only the same element count.
  switch (bind_tensor(input, platform::DataType::kFloat32, graph->built.input_shape, true, in, offset)) {
    case BindFailure::kNone:
      break;
    case BindFailure::kNotRegistered:
      platform::system_log("[apple] input not a registered Metal buffer");
      return false;
    case BindFailure::kOffset:
      platform::system_log(
          "[apple] MpsEngine::run: input at offset %zu inside its MTLBuffer; MPSGraphTensorData cannot bind a "
          "sub-range — allocate this tensor as its own buffer",
          offset);
      return false;
    case BindFailure::kShape:
    case BindFailure::kTooSmall:
      // The graph reads exactly its compiled shape: anything else would read past the data.
      platform::system_log("[apple] MpsEngine::run: input shape %s does not fit the graph's %s",
                           shape_text(input.shape).c_str(), shape_text(graph->built.input_shape).c_str());
      return false;
  }

  std::vector<platform::TensorData> results;
  if (argmax_head_) {
    if (outputs.size() < 2) {
      platform::system_log("[apple] argmax head needs 2 output buffers");
      return false;
    }
    // results[0] receives the int32 indices and results[1] the float32 maxima, matching the
    // compiled target order.
    results.resize(2);
    if (!bind_output(outputs[0], platform::DataType::kInt32, graph->built.argmax.shape(), 0, results[0]) ||
        !bind_output(outputs[1], platform::DataType::kFloat32, graph->built.max.shape(), 1, results[1]))
      return false;
  } else {
    if (outputs.empty()) {
      platform::system_log("[apple] run needs 1 output buffer");
      return false;
    }
    results.resize(1);
    if (!bind_output(outputs[0], platform::DataType::kFloat32, graph->built.output.shape(), 0, results[0]))
      return false;
  }

  static Stat encode_stat("mps_encode");
  // The timer covers acquiring the buffer, encoding and submitting, but not running on the GPU.
  StatTimer timer(encode_stat);
  platform::CommandBufferRef cb = metal->acquire_cb();
  try {
    // The run outlives this call: it holds the executable, the weights its constants point
    // into (kept by the graph) and the bound buffers, whatever happens to the engine or the
    // caller's tensors.
    graph->executable.encode(*cb, {std::move(in)}, results);
  } catch (const std::exception& e) {
    // Nothing was encoded; an open batch buffer stays open, a fresh one is dropped unused.
    platform::system_log("[apple] MpsEngine::run: the graph refused the bindings: %s", e.what());
    return false;
  }
  // Submission does not wait for the GPU; failures during the run show only in the command
  // buffer's status.
  metal->submit_cb(cb);
  return true;
}

}  // namespace norva_ocr::apple
