#pragma once
// One ONNX Runtime session for one model file: first input and first output only, one float
// tensor in and one float tensor out. Every ONNX model stage owns one.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "engine/ort_session_ptr.hpp"
#include "engine/ort_threads.hpp"
#include "norva_ocr/backend/backend.hpp"

namespace norva_ocr::engine {

struct OrtOutput {
  std::vector<float> data;  // a copy of the output tensor
  std::vector<int64_t> shape;
};

// Lent from the engine: valid until its next infer_batch_view into the same slot, or its
// destruction.
struct OrtOutputView {
  const float* data = nullptr;
  std::vector<int64_t> shape;
};

namespace detail {

// Appends CoreML with `flags` to `options`; the runtime's complaint, empty on success. Shared
// with the layout stage, which runs its own session.
std::string try_append_coreml(Ort::SessionOptions& options, uint32_t flags);

}  // namespace detail

class OrtEngine {
 public:
  // Provider from ORT_EP only; CoreML is appended unless DISABLE_COREML=1.
  explicit OrtEngine(const std::string& model_path);
  // Provider from `ep` ("cpu" = none; empty = ORT_EP); CoreML only when asked for.
  OrtEngine(const std::string& model_path, const backend::EpConfig& ep);
  ~OrtEngine();
  OrtEngine(const OrtEngine&) = delete;
  OrtEngine& operator=(const OrtEngine&) = delete;

  // Appends the execution provider, creates the session, reads the names. False (with one
  // diagnostic on standard error) on any failure, refusals of the provider policy included.
  bool load();

  // One run over caller memory (not copied). Empty result before a successful load, and
  // when the output is not a float tensor. Runtime errors of the run propagate.
  OrtOutput infer(const float* data, const std::vector<int64_t>& shape);
  OrtOutput infer_batch(const float* data, const std::vector<int64_t>& shape);
  // The same run, output kept by the engine in `slot` and lent out: consume it before the next
  // run into that slot. Two slots let a caller read one output while the next run fills the
  // other.
  static constexpr int kViewSlots = 2;
  OrtOutputView infer_batch_view(const float* data, const std::vector<int64_t>& shape, int slot = 0);
  // Runs zeros of `shape`; an output of rank 3 or more reports its dimensions 1 and 2. Empty
  // when the run went through, otherwise why not (engine/load_probe.hpp).
  std::string probe_output_dims(const std::vector<int64_t>& shape, int& first, int& second);

  bool loaded() const { return session_ != nullptr; }
  const std::string& model_path() const { return model_path_; }
  const std::string& provider_name() const { return provider_name_; }
  const std::string& input_name() const { return input_name_; }
  const std::string& output_name() const { return output_name_; }
  bool coreml_appended() const { return coreml_appended_; }
  bool shared_pool() const { return shared_pool_; }
  const SessionThreads& threads() const { return threads_; }
  // Whether the session keeps its run buffers in a CPU arena (ORT_ARENA, read when it is made).
  bool cpu_arena() const { return cpu_arena_; }
  const Ort::SessionOptions& session_options() const { return session_options_; }

  // Intra-op threads when neither ORT_NUM_THREADS nor a backend's default says otherwise,
  // capped by the usable cores.
  static constexpr int kDefaultIntraOpThreads = kTextStageThreads;

  static Ort::Env& process_env();

 private:
  void resolve_fp16_model_();
  void configure_session_();
  void append_coreml_();
  void apply_execution_provider();
  // Checks the run's output; null when it is not a float tensor.
  const Ort::Value* float_output_(const std::vector<Ort::Value>& outputs);
  std::vector<Ort::Value> run_(const Ort::MemoryInfo& memory, const float* data,
                               const std::vector<int64_t>& shape);

  std::string model_path_;
  bool shared_pool_ = false;
  SessionThreads threads_;
  std::string provider_name_;
  backend::EpConfig ep_;
  bool has_ep_config_ = false;
  bool provider_from_ort_ep_ = false;  // else the caller's EpConfig named it
  bool coreml_appended_ = false;
  bool cpu_arena_ = true;
  SessionPtr session_;
  Ort::SessionOptions session_options_{nullptr};  // made once the runtime is known to fit
  std::string input_name_;
  std::string output_name_;
  Ort::Value kept_output_[kViewSlots] = {Ort::Value{nullptr}, Ort::Value{nullptr}};
  bool warned_output_type_ = false;
};

// A model stage's engine: on `ep` when the stage was handed one (`use_ep`), otherwise on the
// provider the environment picks.
std::unique_ptr<OrtEngine> make_stage_engine(const std::string& model_path, bool use_ep,
                                             const backend::EpConfig& ep);

}  // namespace norva_ocr::engine
