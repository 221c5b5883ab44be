/*
 * Turns a provider name, a model path and setting text into session option values, with no runtime
 * call, so each rule can be checked alone. The precision class and optimisation level are picked
 * by exact string tests, CoreML flag text is checked whole before it is read, and the shared pool
 * size falls back to the usable cores when its text does not parse.
 */
#include "engine/ort_session_policy.hpp"

#include <cerrno>
#include <cstdlib>

#include "engine/ort_threads.hpp"
#include "norva_ocr/env.hpp"

namespace norva_ocr::engine {

namespace {

// Whether the whole text is a flags number, as parse_coreml_flags takes it.
bool whole_flags_text(const char* value) {
  // strtoull accepts a leading minus and wraps the value round, so "-1" would read as a huge flags
  // number; it is refused here instead.
  if (value[0] == '-') return false;
  // errno is cleared first so that an ERANGE seen afterwards can only come from this call.
  errno = 0;
  char* end = nullptr;
  (void)std::strtoull(value, &end, 0);
  // Whole means at least one character read, nothing left over and no overflow: "0x1g" stops at
  // 'g' and fails, and "" reads nothing and fails.
  return end != value && *end == '\0' && errno != ERANGE;
}

}  // namespace

int provider_precision_class(std::string_view name) {
  if (name == "cuda" || name == "rocm" || name == "dml" || name == "migraphx") return 3;
  if (name == "coreml") return 2;
  if (name == "openvino") return 1;
  return 0;
}

namespace detail {

std::string fp16_sibling_path(const std::string& model_path) {
  const size_t dot = model_path.rfind('.');
  if (dot == std::string::npos) return {};
  return model_path.substr(0, dot) + ".fp16" + model_path.substr(dot);
}

GraphOptimizationLevel graph_optimization_level(const std::string& model_path,
                                                const std::string& provider,
                                                bool rec_cap_disabled) {
  // OpenVINO gets no graph optimisation at all, before the model path is even looked at.
  if (provider == "openvino") return ORT_DISABLE_ALL;
  const size_t slash = model_path.rfind('/');
  const std::string_view file =
      std::string_view(model_path).substr(slash == std::string::npos ? 0 : slash + 1);
  // Only the file name is tested, so "models/rec_en.onnx" counts as recognition but "rec/det.onnx"
  // does not.
  const bool recognition = file.substr(0, 3) == "rec";
  if (recognition && !rec_cap_disabled) return ORT_ENABLE_EXTENDED;
  return ORT_ENABLE_ALL;
}

uint32_t parse_coreml_flags(const char* value) {
  // The text is read twice: once to check it is whole, then for its value, so "0x30" gives 48
  // while "48abc" gives the default 0x20.
  if (value == nullptr || value[0] == '\0' || !whole_flags_text(value)) return kDefaultCoremlFlags;
  return static_cast<uint32_t>(std::strtoull(value, nullptr, 0));
}

std::unordered_map<std::string, std::string> coreml_provider_options(uint32_t flags) {
  constexpr uint32_t kCpuOnly = 0x001, kOnSubgraphs = 0x002, kNeuralEngineOnly = 0x004,
                     kStaticShapes = 0x008, kMlProgram = 0x010, kCpuAndGpu = 0x020;
  std::string units = "ALL";
  // The unit bits are tried in a fixed order, so CPU-only wins over the others: flags 0x25 give
  // "CPUOnly", and the default 0x20 gives "CPUAndGPU".
  if (flags & kCpuOnly) units = "CPUOnly";
  else if (flags & kCpuAndGpu) units = "CPUAndGPU";
  else if (flags & kNeuralEngineOnly) units = "CPUAndNeuralEngine";
  return {
      {"MLComputeUnits", units},
      {"ModelFormat", (flags & kMlProgram) ? "MLProgram" : "NeuralNetwork"},
      {"RequireStaticInputShapes", (flags & kStaticShapes) ? "1" : "0"},
      {"EnableOnSubgraphs", (flags & kOnSubgraphs) ? "1" : "0"},
  };
}

int global_pool_threads(int usable_cores, const char* value) {
  long long parsed = 0;
  // A value that parses is bounded per core: with 4 usable cores, "100" gives 16 and "0" gives 1.
  if (value != nullptr && value[0] != '\0' && env::detail::parse_int(value, parsed))
    return bounded_threads(parsed, usable_cores);
  // An unset or unparsable value falls back to the cores, and a count of 0 or less is raised to 1.
  return usable_cores < 1 ? 1 : usable_cores;
}

}  // namespace detail

uint32_t coreml_flags_setting() {
  const int64_t flags = env::get_setting<int64_t>(
      "COREML_FLAGS", detail::kDefaultCoremlFlags,
      [](const char* v) {
        // The reading carries the value along with whether the text was whole, so a bad value
        // still yields the default through parse_coreml_flags while get_setting can report it.
        return env::Reading<int64_t>{detail::parse_coreml_flags(v), whole_flags_text(v)};
      },
      "an unsigned number of flag bits (decimal, 0x hexadecimal or 0 octal)");
  // The value comes from parse_coreml_flags, which already truncated it to 32 bits, so this
  // narrowing keeps it unchanged.
  return static_cast<uint32_t>(flags);
}

}  // namespace norva_ocr::engine
