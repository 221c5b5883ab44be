/*
 * Wraps one ONNX Runtime CPU session behind a pimpl. load_cpu builds options and the session
 * aside, then installs session, thread settings and two memory descriptions together. run binds
 * caller tensors afresh on each call; run_graph keeps its first binding and bound values until
 * reset_graph; run_tokens binds the plane batch as input and lets the runtime allocate the output,
 * which it checks and copies into the caller's vector. Every run path reaches the session through
 * session_of, holds an engine::SessionRun guard around Run, and turns any std::exception into
 * false with a rate-limited log line.
 */
#include "analysis/formula/ppformulanet/ort_session.hpp"

#include <stdexcept>

#include <onnxruntime_cxx_api.h>

#include "analysis/formula/ppformulanet/formula_preprocess.hpp"
#include "engine/ort_env.hpp"
#include "engine/ort_session_ptr.hpp"
#include "engine/ort_threads.hpp"
#include "engine/thread_watch.hpp"
#include "norva_ocr/log.hpp"
#include "norva_ocr/log_ratelimit.hpp"

namespace norva_ocr::formula {

// Members are released in reverse order: bound values, binding, memory descriptions,
// session, environment.
struct OrtSession::Impl {
  Ort::Env env = engine::make_runtime_env("ppfns_ort");
  engine::SessionPtr session;
  // Empty until load_cpu; input_memory describes caller buffers that inputs wrap, output_memory
  // the allocator the runtime uses for outputs bound by description.
  Ort::MemoryInfo input_memory{nullptr};
  Ort::MemoryInfo output_memory{nullptr};
  bool ready = false;
  engine::SessionThreads threads;  // of the loaded session
  std::unique_ptr<Ort::IoBinding> graph_binding;
  // Wrappers made for graph_binding; reset_graph clears them together with the binding.
  std::vector<Ort::Value> graph_values;
};

namespace {

constexpr int kDefaultIntraOpThreads = engine::kTextStageThreads;

Ort::Session& session_of(OrtSession::Impl& impl) {
  // Never reached from the recognizer, which checks its own ready flag first.
  if (!impl.session) throw std::runtime_error("no model loaded");
  return *impl.session;
}

// Ort::Value::CreateTensor over an existing pointer wraps the caller's memory without copying, so
// the buffer must outlive the run; the element count comes from the shape.
Ort::Value wrap(const Ort::MemoryInfo& memory, const OrtTensor& t) {
  if (t.name == nullptr) throw std::invalid_argument("tensor without a name");
  if (t.is_int64)
    return Ort::Value::CreateTensor(memory, static_cast<int64_t*>(t.data),
                                    static_cast<size_t>(t.element_count()), t.shape.data(), t.shape.size());
  return Ort::Value::CreateTensor(memory, static_cast<float*>(t.data),
                                  static_cast<size_t>(t.element_count()), t.shape.data(), t.shape.size());
}

void bind_all(Ort::IoBinding& binding, const Ort::MemoryInfo& memory,
              const std::vector<OrtTensor>& inputs, const std::vector<OrtTensor>& outputs,
              std::vector<Ort::Value>& values) {
  // Reserving first lets every wrapper be appended without reallocating; if wrap throws midway,
  // `values` keeps the ones already bound.
  values.reserve(values.size() + inputs.size() + outputs.size());
  for (const OrtTensor& t : inputs) {
    values.push_back(wrap(memory, t));
    binding.BindInput(t.name, values.back());
  }
  for (const OrtTensor& t : outputs) {
    values.push_back(wrap(memory, t));
    binding.BindOutput(t.name, values.back());
  }
}

std::vector<std::string> names_of(const OrtSession::Impl& impl, bool inputs) {
  std::vector<std::string> names;
  if (!impl.session) return names;
  Ort::AllocatorWithDefaultOptions allocator;
  const size_t count = inputs ? impl.session->GetInputCount() : impl.session->GetOutputCount();
  for (size_t i = 0; i < count; ++i)
    names.emplace_back(inputs ? impl.session->GetInputNameAllocated(i, allocator).get()
                              : impl.session->GetOutputNameAllocated(i, allocator).get());
  return names;
}

}  // namespace

// Product of the dimensions: {2, 3, 4} gives 24; an empty shape gives 1 and any zero dimension
// gives 0.
int64_t OrtTensor::element_count() const {
  int64_t count = 1;
  for (int64_t d : shape) count *= d;
  return count;
}

size_t OrtTensor::byte_size() const {
  return static_cast<size_t>(element_count()) * (is_int64 ? sizeof(int64_t) : sizeof(float));
}

OrtSession::OrtSession() : impl_(std::make_unique<Impl>()) {}

OrtSession::~OrtSession() = default;

bool OrtSession::load_cpu(const std::string& model_path) {
  try {
    Ort::SessionOptions options;
    options.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
    // Intra-op threads come from the engine helper, starting from the text-stage default; inter-op
    // work stays on one thread in sequential mode.
    engine::SessionThreads threads = engine::apply_session_threads(options, kDefaultIntraOpThreads);
    options.SetInterOpNumThreads(1);
    options.SetExecutionMode(ORT_SEQUENTIAL);
    options.EnableCpuMemArena();
    // Built aside first, so a failed load leaves the earlier model in place.
    engine::SessionPtr session = engine::make_session(threads, impl_->env, model_path, options);
    Ort::MemoryInfo input_memory("Cpu", OrtArenaAllocator, 0, OrtMemTypeDefault);
    Ort::MemoryInfo output_memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeDefault);
    // Dropped before the new session goes in, since a cached binding was made on the old session.
    reset_graph();  // a cached binding belongs to the session it was made on
    impl_->session = std::move(session);
    impl_->threads = threads;
    impl_->input_memory = std::move(input_memory);
    impl_->output_memory = std::move(output_memory);
  } catch (const engine::SessionThreadsError& e) {
    engine::log_session_threads_failure(e, model_path);
    return false;
  } catch (const std::exception& e) {
    log::log_msg(log::kError, "OrtSession FATAL CPU load failed", "onnx", model_path, "error", e.what());
    return false;
  }
  // Set only on success; a failed later load leaves an earlier true in place.
  impl_->ready = true;
  return true;
}

bool OrtSession::ready() const { return impl_->ready; }

engine::SessionThreads OrtSession::threads() const { return impl_->threads; }

std::vector<std::string> OrtSession::input_names() const { return names_of(*impl_, true); }

std::vector<std::string> OrtSession::output_names() const { return names_of(*impl_, false); }

bool OrtSession::run(const std::vector<OrtTensor>& inputs, const std::vector<OrtTensor>& outputs) {
  try {
    Ort::Session& session = session_of(*impl_);
    // Binding and wrappers are local and released after Run; outputs land in the caller's buffers,
    // which must already have the shapes given.
    Ort::IoBinding binding(session);
    std::vector<Ort::Value> values;
    bind_all(binding, impl_->input_memory, inputs, outputs, values);
    const engine::SessionRun running(impl_->threads.intra_op);
    session.Run(Ort::RunOptions{nullptr}, binding);
    return true;
  } catch (const std::exception& e) {
    static log::RateLimitSlot slot;
    log::log_limited(slot, NORVA_LOG_SITE, log::kError, "OrtSession run failed", "error", e.what());
    return false;
  }
}

// Only the first call's tensors are bound; later calls ignore their arguments and re-run that
// binding over the same buffers.
bool OrtSession::run_graph(const std::vector<OrtTensor>& inputs, const std::vector<OrtTensor>& outputs) {
  bool first_bind = false;
  try {
    Ort::Session& session = session_of(*impl_);
    // A failure on a later call keeps the existing binding; only a failed first bind is dropped.
    if (!impl_->graph_binding) {
      first_bind = true;
      impl_->graph_binding = std::make_unique<Ort::IoBinding>(session);
      impl_->graph_values.clear();
      bind_all(*impl_->graph_binding, impl_->input_memory, inputs, outputs, impl_->graph_values);
    }
    const engine::SessionRun running(impl_->threads.intra_op);
    session.Run(Ort::RunOptions{nullptr}, *impl_->graph_binding);
    return true;
  } catch (const std::exception& e) {
    // A binding that never ran must not stick: the next call binds anew.
    if (first_bind) reset_graph();
    static log::RateLimitSlot slot;
    log::log_limited(slot, NORVA_LOG_SITE, log::kError, "OrtSession run_graph failed", "error", e.what());
    return false;
  }
}

void OrtSession::reset_graph() {
  // Values are cleared before the binding is released.
  impl_->graph_values.clear();
  impl_->graph_binding.reset();
}

bool OrtSession::run_tokens(const char* input_name, const char* output_name, const float* data,
                            int64_t n, std::vector<int64_t>& ids, int64_t& seq_len, int64_t& rows) {
  // Reset up front so every failure path reports 0 rows.
  rows = 0;
  try {
    Ort::Session& session = session_of(*impl_);
    Ort::IoBinding binding(session);
    const int64_t shape[4] = {n, 1, kFormulaSide, kFormulaSide};
    // The input wraps `data` without copying, so it must hold n * kFormulaPlaneSize floats; the
    // shape is [n, 1, kFormulaSide, kFormulaSide].
    Ort::Value input = Ort::Value::CreateTensor(impl_->input_memory, const_cast<float*>(data),
                                                static_cast<size_t>(n) * kFormulaPlaneSize, shape, 4);
    binding.BindInput(input_name, input);
    // Bound by memory description, so the runtime allocates the output and GetOutputValues returns
    // it.
    binding.BindOutput(output_name, impl_->output_memory);
    const engine::SessionRun running(impl_->threads.intra_op);
    session.Run(Ort::RunOptions{nullptr}, binding);
    std::vector<Ort::Value> outputs = binding.GetOutputValues();
    if (outputs.empty() || !outputs[0].IsTensor()) throw std::runtime_error("no output tensor");
    const Ort::TensorTypeAndShapeInfo info = outputs[0].GetTensorTypeAndShapeInfo();
    // The runtime hands out the buffer untyped: reading float data as ids would be garbage.
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64)
      throw std::runtime_error("output \"" + std::string(output_name) + "\" is not int64");
    const std::vector<int64_t> out_shape = info.GetShape();
    const int64_t out_rows = out_shape.empty() ? 0 : out_shape[0];
    // A rank below 2 gives length 0, so `ids` ends up empty with seq_len 0.
    const int64_t out_len = out_shape.size() < 2 ? 0 : out_shape[1];
    // The rows are read from the first two dimensions; a further dimension of size 0
    // ([N, L, 0]) leaves no elements (and no buffer) behind them.
    const uint64_t count = info.GetElementCount();
    // Example: [4, 100] with 400 elements passes (4 <= 400 / 100); [4, 100, 0] has 0 elements and
    // fails (4 > 0). With length 0 the check is skipped and every row decodes to "".
    if (out_rows < 0 || out_len < 0 ||
        (out_len > 0 && static_cast<uint64_t>(out_rows) > count / static_cast<uint64_t>(out_len)))
      throw std::runtime_error("output \"" + std::string(output_name) +
                               "\" holds fewer ids than its first two dimensions promise");
    const int64_t* first = outputs[0].GetTensorData<int64_t>();
    // The check guarantees out_rows * out_len elements exist; they are copied because the output
    // tensor is released when run_tokens returns.
    ids.assign(first, first + out_rows * out_len);
    seq_len = out_len;
    rows = out_rows;
    return true;
  } catch (const std::exception& e) {
    static log::RateLimitSlot slot;
    log::log_limited(slot, NORVA_LOG_SITE, log::kError, "OrtSession run_tokens failed", "error", e.what());
    rows = 0;
    return false;
  }
}

}  // namespace norva_ocr::formula
