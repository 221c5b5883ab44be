/*
 * Wraps one ONNX Runtime session around one model file for a model stage. A constructor settles
 * the provider name, swaps in an fp16 sibling model when asked and found, and builds the session
 * options with threads, arena and CoreML; load() then appends the chosen execution provider, makes
 * the session and reads its first input and output names. After a successful load, infer copies
 * the first output out, infer_batch_view lends it from one of two kept slots, and
 * probe_output_dims runs zeros to read output dimensions. Every run goes through run_, which
 * counts the run on the process-wide shared pool when the session uses it.
 */
#include "engine/ort_engine.hpp"

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <onnxruntime_session_options_config_keys.h>

#if defined(__APPLE__) && __has_include(<coreml_provider_factory.h>)
#include <coreml_provider_factory.h>
// Set only when the header with the dedicated CoreML factory call is present; try_append_coreml
// then uses that call instead of appending the provider by name.
#define NORVA_ORT_COREML_FACTORY 1
#endif

#include "engine/ep_selection.hpp"
#include "engine/load_probe.hpp"
#include "engine/ort_env.hpp"
#include "engine/ort_session_policy.hpp"
#include "engine/thread_watch.hpp"
#include "norva_ocr/env.hpp"
#include "norva_ocr/log.hpp"

namespace norva_ocr::engine {
namespace {

// Asks the runtime on every call and matches the exact registered name, such as
// "CoreMLExecutionProvider".
bool runtime_lists(const char* provider) {
  for (const auto& p : Ort::GetAvailableProviders())
    if (p == provider) return true;
  return false;
}

// The answer cannot change within a process, so a CPU-only run says it once, not per model.
// Only a session that asked for CoreML by name has lost something; the others merely tried.
// One that asked for it from a runtime without it does not continue: its load is refused.
void report_coreml_unavailable(const std::string& why, bool requested) {
  static std::once_flag once;
  std::call_once(once, [&] {
    // Only the first caller chooses the level and wording: a later session that asked for CoreML
    // by name logs nothing, even if the first one merely tried.
    const bool refused = requested && !runtime_lists("CoreMLExecutionProvider");
    log::log_msg(requested ? log::kWarn : log::kDebug,
                 refused ? "CoreML unavailable, so a model load that asks for provider 'coreml' is refused"
                         : "CoreML unavailable, continuing on the default CPU provider",
                 "error", why);
  });
}

// Product of the dimensions (1 for a scalar).
int64_t element_count(const std::vector<int64_t>& shape) {
  // A zero dimension makes the count 0, e.g. [1, 3, 0, 160] gives 0, which lets run_ accept a null
  // data pointer.
  int64_t count = 1;
  for (int64_t d : shape) {
    // A dynamic dimension left as -1 is rejected here, before the runtime sees the shape.
    if (d < 0) throw std::invalid_argument("[OrtEngine] input shape has a negative dimension");
    count *= d;
  }
  return count;
}

}  // namespace

namespace detail {

std::string try_append_coreml(Ort::SessionOptions& options, uint32_t flags) {
  try {
#ifdef NORVA_ORT_COREML_FACTORY
    // ThrowOnError turns a failing status into an Ort::Exception, which the catch below returns as
    // text.
    Ort::ThrowOnError(OrtSessionOptionsAppendExecutionProvider_CoreML(options, flags));
#else
    // Only Apple builds export the dedicated call; elsewhere a runtime that lists CoreML
    // takes it by name.
    if (!runtime_lists("CoreMLExecutionProvider"))
      return "this onnxruntime build has no CoreML execution provider";
    options.AppendExecutionProvider("CoreML", detail::coreml_provider_options(flags));
#endif
  } catch (const Ort::Exception& e) {
    return e.what();
  }
  // An empty string means CoreML now sits on the options.
  return {};
}

}  // namespace detail

// The first call anywhere in the process creates the environment, and with it the shared pool when
// ORT_SHARED_POOL=1.
Ort::Env& OrtEngine::process_env() { return engine::process_env().env; }

// With no EpConfig, fp16 stays off, so the given model path is kept; has_ep_config_ stays false,
// so append_coreml_ tries CoreML.
OrtEngine::OrtEngine(const std::string& model_path) : model_path_(model_path) {
  provider_name_ = env::get_string("ORT_EP", "");
  provider_from_ort_ep_ = true;
  ep_.provider = provider_name_;
  ep_.fp16 = false;
  configure_session_();
}

OrtEngine::OrtEngine(const std::string& model_path, const backend::EpConfig& ep)
    : model_path_(model_path), ep_(ep), has_ep_config_(true) {
  // An empty provider falls back to ORT_EP, as the one-argument constructor does.
  if (ep.provider.empty()) {
    provider_name_ = env::get_string("ORT_EP", "");
    provider_from_ort_ep_ = true;
    ep_.provider = provider_name_;
  } else if (ep.provider != "cpu") {
    provider_name_ = ep.provider;
  }
  // Must run before configure_session_, whose optimization level is picked from model_path_.
  resolve_fp16_model_();
  configure_session_();
}

OrtEngine::~OrtEngine() = default;

void OrtEngine::resolve_fp16_model_() {
  // Nothing changes unless fp16 was asked for and the provider passes the precision check; the
  // given path then stands.
  if (!ep_.fp16 || provider_precision_class(ep_.provider) != 3) return;
  const std::string candidate = detail::fp16_sibling_path(model_path_);
  if (candidate.empty()) return;
  std::error_code ec;
  if (std::filesystem::exists(candidate, ec)) {
    log::log_msg(log::kInfo, "fp16 model chosen", "model", candidate);
    model_path_ = candidate;
    return;
  }
  log::log_msg(log::kWarn,
               "fp16 requested but the fp16 model is missing, running fp32 (save a half-precision copy "
               "of the model as 'missing', or pass fp16=False to init)",
               "provider", ep_.provider, "missing", candidate);
}

void OrtEngine::configure_session_() {
  const ProcessEnv& runtime = engine::process_env();
  // Follows the environment as it was built: a pool that does not exist cannot be shared.
  // XNNPACK runs its own threads.
  shared_pool_ = runtime.global_pool && provider_name_ != "xnnpack";

  // A fresh options object, so nothing from an earlier configuration carries over.
  session_options_ = Ort::SessionOptions();
  // threads_.intra_op is 0 on the shared pool, which run_ reads to choose its run guard.
  threads_ = apply_session_threads(session_options_, kDefaultIntraOpThreads, shared_pool_);
  session_options_.SetInterOpNumThreads(1);
  // True only when ORT_REC_OPT_CAP is set to zero.
  const bool rec_cap_disabled = !env::flag_unless_zero("ORT_REC_OPT_CAP", true);
  session_options_.SetGraphOptimizationLevel(
      detail::graph_optimization_level(model_path_, provider_name_, rec_cap_disabled));
  // The arena keeps each run's largest buffers for the next; ORT_ARENA=0 gives them back after
  // every run, for processes holding many pipelines at once (one per OCRmyPDF worker, say).
  cpu_arena_ = env::flag_unless_zero("ORT_ARENA", true);
  if (cpu_arena_) {
    session_options_.EnableCpuMemArena();
  } else {
    session_options_.DisableCpuMemArena();
  }
  session_options_.SetExecutionMode(ORT_SEQUENTIAL);
  session_options_.AddConfigEntry(kOrtSessionOptionsConfigSetDenormalAsZero, "1");
  // Comes before load() appends the named provider, so CoreML is registered on the options first.
  append_coreml_();
}

void OrtEngine::append_coreml_() {
  // Without an EpConfig CoreML is always tried; with one, only when its provider is "coreml".
  const bool wanted = !has_ep_config_ || ep_.provider == "coreml";
  if (!wanted || env::flag_is_one("DISABLE_COREML")) return;
  const uint32_t flags = coreml_flags_setting();
  const std::string error = detail::try_append_coreml(session_options_, flags);
  if (!error.empty()) {
    report_coreml_unavailable(error, ep_.provider == "coreml");
    return;
  }
  coreml_appended_ = true;
  log::log_msg(log::kInfo, "CoreML enabled", "flags", static_cast<int64_t>(flags));
}

void OrtEngine::apply_execution_provider() {
  if (provider_name_.empty() || provider_name_ == "cpu") return;
  const EpChoice choice =
      select_execution_provider(provider_name_, ep_, coreml_appended_, Ort::GetAvailableProviders(),
                                environment_settings(), std::thread::hardware_concurrency(),
                                provider_from_ort_ep_ ? "ORT_EP" : "NORVA_EP_PROVIDER");
  if (choice.disable_cpu_fallback)
    session_options_.AddConfigEntry(kOrtSessionOptionsDisableCPUEPFallback, "1");
  switch (choice.append) {
    case EpChoice::Append::kCuda:
      session_options_.AppendExecutionProvider_CUDA(cuda_provider_options(choice.cuda_device_id));
      break;
    case EpChoice::Append::kDnnl: {
      OrtDnnlProviderOptions* raw = nullptr;
      Ort::ThrowOnError(Ort::GetApi().CreateDnnlProviderOptions(&raw));
      // The unique_ptr releases the DNNL options when this case ends, including when the append
      // throws.
      std::unique_ptr<OrtDnnlProviderOptions, decltype(Ort::GetApi().ReleaseDnnlProviderOptions)>
          options(raw, Ort::GetApi().ReleaseDnnlProviderOptions);
      session_options_.AppendExecutionProvider_Dnnl(*options);
      break;
    }
    case EpChoice::Append::kByName:
      session_options_.AppendExecutionProvider(choice.by_name, choice.options);
      break;
    case EpChoice::Append::kNone:
      break;
  }
  if (!choice.status_line.empty()) log::log_msg(log::kInfo, "execution provider appended", "provider", choice.status_line);
}

bool OrtEngine::load() {
  try {
    apply_execution_provider();
    Ort::Env& env = process_env();
    // The old session is freed first, so a failed load leaves the engine unloaded and its arena
    // memory already returned.
    session_.reset();
    SessionPtr session = make_session(threads_, env, model_path_, session_options_);
    // Runs only ever use input 0 and output 0, so a model lacking either cannot serve.
    if (session->GetInputCount() == 0 || session->GetOutputCount() == 0)
      throw std::runtime_error("the model has no input or no output");
    Ort::AllocatorWithDefaultOptions allocator;
    input_name_ = session->GetInputNameAllocated(0, allocator).get();
    output_name_ = session->GetOutputNameAllocated(0, allocator).get();
    // Kept only after both names are read, so loaded() never reports a session whose names are
    // unset.
    session_ = std::move(session);
  } catch (const SessionThreadsError& e) {
    log_session_threads_failure(e, model_path_);
    return false;
  } catch (const Ort::Exception& e) {
    log::log_msg(log::kError, "failed to load ONNX model", "model", model_path_, "error", e.what());
    if (!provider_name_.empty() && provider_name_ != "cpu")
      log::log_msg(log::kError,
                   "the execution provider is likely missing from this onnxruntime build (not compiled "
                   "in, or its shared library is missing)",
                   "provider", provider_name_);
    return false;
  } catch (const std::exception& e) {
    log::log_msg(log::kError, "failed to load ONNX model", "model", model_path_, "error", e.what());
    return false;
  }
  log::log_msg(log::kDebug, "model loaded", "model", model_path_, "input", input_name_, "output", output_name_);
  return true;
}

std::vector<Ort::Value> OrtEngine::run_(const Ort::MemoryInfo& memory, const float* data,
                                        const std::vector<int64_t>& shape) {
  const int64_t count = element_count(shape);
  // A null pointer is allowed only for a zero-element shape.
  if (data == nullptr && count > 0) throw std::invalid_argument("[OrtEngine] input data is null");
  // The runtime only reads inputs; its tensor API takes a mutable pointer regardless.
  Ort::Value input = Ort::Value::CreateTensor<float>(memory, const_cast<float*>(data),
                                                     static_cast<size_t>(count), shape.data(), shape.size());
  const char* in = input_name_.c_str();
  const char* out = output_name_.c_str();
  // A session with its own threads needs no fork bookkeeping; one on the shared pool first refuses
  // to run if a fork lost the pool.
  if (!shared_pool_) {
    const SessionRun running(threads_.intra_op);
    return session_->Run(Ort::RunOptions{nullptr}, &in, &input, 1, &out, 1);
  }
  require_shared_pool_intact();
  // Counts this run as in flight for its whole duration, so a fork taken mid-run marks the pool
  // lost in the child.
  const SharedPoolRun counted;
  return session_->Run(Ort::RunOptions{nullptr}, &in, &input, 1, &out, 1);
}

const Ort::Value* OrtEngine::float_output_(const std::vector<Ort::Value>& outputs) {
  if (outputs.empty()) return nullptr;
  const Ort::Value& v = outputs.front();
  // Stays -1 when the output is not a tensor, and the warning shows that.
  int type = -1;
  if (v.IsTensor()) {
    type = static_cast<int>(v.GetTensorTypeAndShapeInfo().GetElementType());
    if (type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) return &v;
  }
  // Warned once per engine, not per run.
  if (!warned_output_type_) {
    warned_output_type_ = true;
    log::log_msg(log::kWarn, "model output is not a float tensor; its results are dropped", "output",
                 output_name_, "model", model_path_, "element_type", static_cast<int32_t>(type));
  }
  return nullptr;
}

OrtOutput OrtEngine::infer(const float* data, const std::vector<int64_t>& shape) {
  OrtOutput result;
  if (!session_) return result;
  std::vector<Ort::Value> outputs = run_(copy_run_memory(), data, shape);
  const Ort::Value* out = float_output_(outputs);
  if (out == nullptr) return result;
  const auto info = out->GetTensorTypeAndShapeInfo();
  result.shape = info.GetShape();
  const size_t n = info.GetElementCount();
  // A zero-element output keeps its shape with empty data.
  if (n > 0) {
    const float* p = out->GetTensorData<float>();
    result.data.assign(p, p + n);
  }
  return result;
}

OrtOutput OrtEngine::infer_batch(const float* data, const std::vector<int64_t>& shape) {
  return infer(data, shape);
}

OrtOutputView OrtEngine::infer_batch_view(const float* data, const std::vector<int64_t>& shape, int slot) {
  if (slot < 0 || slot >= kViewSlots) throw std::invalid_argument("[OrtEngine] no such output slot");
  OrtOutputView view;
  if (!session_) return view;
  // Holding the value keeps the lent pointer valid after this call returns.
  Ort::Value& kept = kept_output_[slot];
  // Released first, so the arena can hand its memory to this run.
  kept = Ort::Value{nullptr};
  std::vector<Ort::Value> outputs = run_(view_run_memory(), data, shape);
  // On a non-float output the slot stays empty, so the earlier view into it is gone too.
  if (float_output_(outputs) == nullptr) return view;
  kept = std::move(outputs.front());
  view.shape = kept.GetTensorTypeAndShapeInfo().GetShape();
  view.data = kept.GetTensorData<float>();
  return view;
}

std::string OrtEngine::probe_output_dims(const std::vector<int64_t>& shape, int& first, int& second) {
  OrtOutput out;
  std::string failure;
  if (!session_ || !probe_run(*this, shape, out, failure)) return failure;
  if (out.shape.size() < 3) return {};
  // Only an output of rank 3 or more writes the dimensions, e.g. [1, 40, 6625] gives 40 and 6625;
  // otherwise the caller's values stay.
  first = static_cast<int>(out.shape[1]);
  second = static_cast<int>(out.shape[2]);
  return {};
}

std::unique_ptr<OrtEngine> make_stage_engine(const std::string& model_path, bool use_ep,
                                             const backend::EpConfig& ep) {
  // Only constructs the engine; the caller still has to call load().
  return use_ep ? std::make_unique<OrtEngine>(model_path, ep) : std::make_unique<OrtEngine>(model_path);
}

}  // namespace norva_ocr::engine
