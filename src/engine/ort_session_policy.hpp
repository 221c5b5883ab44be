#pragma once
// Rules that shape an engine's session options, kept free of the runtime so they can be
// checked on their own: half-precision siblings, graph optimisation level, CoreML flags and
// the size of the shared thread pool.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include <onnxruntime_c_api.h>

namespace norva_ocr::engine {

// 3 for "cuda", "rocm", "dml", "migraphx"; 2 for "coreml"; 1 for "openvino"; 0 otherwise
// (exact, case-sensitive). Class 3 providers run half-precision models when a sibling exists.
int provider_precision_class(std::string_view name);

namespace detail {

// "m/det.onnx" -> "m/det.fp16.onnx": ".fp16" goes before the last '.' anywhere in the path
// (so "dir.v2/model" -> "dir.fp16.v2/model"); empty when the path has no '.'.
std::string fp16_sibling_path(const std::string& model_path);

// Off for OpenVINO (it compiles the graph itself); recognition models (file name beginning
// "rec") stop at the extended level unless the cap is disabled; all levels otherwise.
GraphOptimizationLevel graph_optimization_level(const std::string& model_path,
                                                const std::string& provider,
                                                bool rec_cap_disabled);

inline constexpr uint32_t kDefaultCoremlFlags = 0x20;  // CPU and GPU compute units

// Unsigned number with C base prefixes ("0x" hex, leading "0" octal), taken only when the
// whole text parses, truncated to 32 bits; null, empty or incomplete text gives 0x20.
uint32_t parse_coreml_flags(const char* value);

}  // namespace detail

// COREML_FLAGS by parse_coreml_flags, read now; a value that does not parse is said once.
uint32_t coreml_flags_setting();

namespace detail {

// The CoreML flag bits as options of the runtime's append-by-name call, for runtimes that
// list CoreML but do not export its dedicated append function.
std::unordered_map<std::string, std::string> coreml_provider_options(uint32_t flags);

// Global intra-op pool size: ORT_GLOBAL_THREADS when it parses completely (clamped to
// 1..max_explicit_threads(usable_cores)), otherwise the usable cores; at least 1.
int global_pool_threads(int usable_cores, const char* value);

}  // namespace detail
}  // namespace norva_ocr::engine
