/*
 * Turns a provider name into an EpChoice, the record of what an engine appends to its session
 * options. select_execution_provider first decides the CPU-fallback guard and checks the runtime's
 * provider list through provider_table. It then fills the choice for each provider: CUDA with a
 * device id, oneDNN, XNNPACK with a thread count, and OpenVINO with an option map built from
 * settings. CoreML gets no append here, and the other names throw. Every setting is read through a
 * SettingLookup, so tests can hand in values instead of the environment.
 */
#include "engine/ep_selection.hpp"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <stdexcept>

#include "engine/ort_threads.hpp"
#include "engine/thread_room.hpp"
#include "norva_ocr/env.hpp"
#include "norva_ocr/log.hpp"

namespace norva_ocr::engine {
namespace {

// rfind starting at position 0 can match only at index 0, so this is a prefix test.
bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// Whole text as a base-10 integer: an optional '-' and digits, nothing else.
std::optional<long long> parse_decimal(const std::string& s) {
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Examples: "12" gives 12 and "-3" gives -3, while "+3", " 3" and "3x" give nothing.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Nodes the provider cannot take would silently run on the CPU; forbid that where the
// provider is trusted to claim the whole graph (CUDA unless told otherwise).
bool cpu_fallback_guard(const std::string& provider, const SettingLookup& setting) {
  // An unset or empty setting reads as "auto".
  const std::string strict = setting("NORVA_STRICT_EP").value_or("auto");
  // Examples: cuda with the setting unset gives on, and openvino unset gives off. An unrecognised
  // value acts like auto: on for cuda (it is not "0") and off otherwise (it is not "1").
  const bool on = provider == "cuda" ? strict != "0" : strict == "1";
  // The warning reports the effective value that was actually used.
  if (strict != "auto" && strict != "0" && strict != "1")
    log::warn_unusable_setting("NORVA_STRICT_EP", strict, on ? "1" : "0",
                               "auto (on for cuda only), 1 (on) or 0 (off)");
  // The warning appears only when auto turned the guard off for a provider other than cuda. An
  // explicit "0" stays silent.
  if (!on && provider != "cuda" && strict == "auto")
    log::log_msg(log::kWarn,
                 "the provider partitions its graph, so the CPU-fallback guard is OFF (untested for "
                 "this provider); set NORVA_STRICT_EP=1 to require a full-graph claim",
                 "provider", provider);
  return on;
}

// What asked for `provider`: the setting that chose it, or a backend's default when the stages'
// setting is not set.
std::string asked_for(const std::string& provider, const char* provider_setting, const SettingLookup& setting) {
  // The backend-default wording is used only when NORVA_EP_PROVIDER chose the provider and is
  // itself unset. The first vendor row with a matching provider names the path; otherwise the text
  // reads, for example, "ORT_EP='cuda'".
  if (std::string_view(provider_setting) == "NORVA_EP_PROVIDER" && !setting("NORVA_EP_PROVIDER"))
    for (const VendorDefault& row : vendor_defaults())
      if (row.provider == provider) return std::string(row.path);
  return std::string(provider_setting) + "='" + provider + "'";
}

void require_available(const std::string& provider, const std::vector<std::string>& available,
                       const char* provider_setting, const SettingLookup& setting) {
  // Names that are not in the table pass here unchecked; an unknown name is then refused by the
  // final branch of select_execution_provider.
  const auto row = provider_table().find(provider);
  if (row == provider_table().end()) return;
  // The check uses the runtime's name: "cuda" needs "CUDAExecutionProvider" in `available`.
  for (const auto& name : available)
    if (name == row->second) return;
  throw std::runtime_error(
      "[OrtEngine] " + asked_for(provider, provider_setting, setting) + " requires " + row->second +
      ", which this onnxruntime does not provide (available: " + join(available) +
      "). Refusing rather than running on the CPU under a GPU request — build against an "
      "onnxruntime that provides it, or set " + provider_setting + "=cpu to ask for CPU explicitly.");
}

int cuda_device(const backend::EpConfig& ep, const SettingLookup& setting) {
  // Precedence is an explicit device_id of 0 or more, then ep.device as a decimal in int range,
  // then CUDA_DEVICE_ID, and finally 0.
  if (ep.device_id >= 0) return ep.device_id;
  if (auto d = parse_decimal(ep.device); d && *d >= 0 && *d <= INT32_MAX) return static_cast<int>(*d);
  if (auto v = setting("CUDA_DEVICE_ID")) {
    long long n = 0;
    const bool whole = env::detail::parse_int(v->c_str(), n) && n >= 0;
    // Examples: CUDA_DEVICE_ID=5000 gives 4096 with a warning, "-1" or "x" gives 0 with a warning,
    // and "3" gives 3 with no warning.
    const int used = !whole ? 0 : n > 4096 ? 4096 : static_cast<int>(n);
    if (!whole || used != n)
      log::warn_unusable_setting("CUDA_DEVICE_ID", *v, std::to_string(used), env::int_range_text(0, 4096));
    return used;
  }
  return 0;
}

// Bounded like every explicit thread count, relative to the cores the provider is told of.
int xnnpack_threads(unsigned hardware_threads, const SettingLookup& setting) {
  // Without ORT_NUM_THREADS the hardware thread count is used.
  long long n = hardware_threads;
  if (auto v = setting("ORT_NUM_THREADS")) {
    long long parsed = 0;
    if (env::detail::parse_int(v->c_str(), parsed)) {
      // `cores` is at least 1 and fits an int even when hardware_threads is 0 or very large.
      const int cores = static_cast<int>(std::clamp<unsigned>(hardware_threads, 1, INT_MAX));
      n = bounded_threads(parsed, cores);
      warn_threads_lowered(ThreadAsk{"ORT_NUM_THREADS", *v, parsed}, static_cast<int>(n), static_cast<int>(n),
                           kNoTaskLimit, cores);
    } else {
      // When the value cannot be parsed, the hardware count is kept, and the warning shows it as
      // it will be returned.
      log::warn_unusable_setting("ORT_NUM_THREADS", *v, std::to_string(n < 2 ? 1 : n),
                                 "a whole number of threads (for XNNPACK); unset, the hardware threads");
    }
  }
  // Anything below 2, including a hardware count of 0, becomes 1.
  return n < 2 ? 1 : static_cast<int>(n);
}

// Splits "k=v,k2=v2": pieces that are empty, lack '=' or start with '=' are skipped; the
// value is everything after the first '='; later keys replace earlier ones; no trimming.
// A non-empty piece that is skipped is said (once), with the options that were taken.
void merge_option_list(const std::string& text, std::unordered_map<std::string, std::string>& out) {
  size_t start = 0;
  std::string taken;
  bool skipped = false;
  // The `<=` bound takes the trailing piece too. For "a=1,,b,=x,k=a=b", "a=1" and "k=a=b" are
  // taken (k maps to "a=b"). The empty piece is skipped silently, while "b" and "=x" are skipped
  // and cause the warning.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    const std::string piece = text.substr(start, comma - start);
    const size_t eq = piece.find('=');
    if (eq != std::string::npos && eq > 0) {
      out[piece.substr(0, eq)] = piece.substr(eq + 1);
      // `taken` keeps the accepted pieces in their order, so the warning can show what was used.
      taken += (taken.empty() ? "" : ",") + piece;
    } else if (!piece.empty()) {
      skipped = true;
    }
    start = comma + 1;
  }
  if (skipped)
    log::warn_unusable_setting("OPENVINO_EP_OPTS", text, taken.empty() ? "(none)" : taken,
                               "key=value pieces separated by commas");
}

void choose_openvino(const backend::EpConfig& ep, const SettingLookup& setting, EpChoice& choice) {
  auto& opts = choice.options;
  // Device precedence is ep.device, then OPENVINO_DEVICE, then "CPU".
  opts["device_type"] = !ep.device.empty() ? ep.device : setting("OPENVINO_DEVICE").value_or("CPU");
  if (auto v = setting("OPENVINO_PRECISION")) opts["precision"] = *v;
  if (auto v = setting("OPENVINO_CACHE_DIR")) opts["cache_dir"] = *v;
  // The option list is merged after the dedicated settings, so its keys override them.
  if (auto v = setting("OPENVINO_EP_OPTS")) merge_option_list(*v, opts);
  // The options list may rename the device, so everything below reads the final map.
  const std::string device = opts["device_type"];
  const bool gpu_or_npu = starts_with(device, "GPU") || starts_with(device, "NPU");
  // FP16 is added only when no route set a precision and the device is a GPU or NPU.
  if (ep.fp16 && opts.count("precision") == 0 && gpu_or_npu) opts["precision"] = "FP16";
  // This warns for any device whose name does not start with "CPU".
  if (!starts_with(device, "CPU"))
    log::log_msg(log::kWarn,
                 "text DETECTION accuracy is known to degrade badly on the OpenVINO GPU plugin with "
                 "these models (measured F1 62-67% vs 85.8% on CPU; upstream openvino#29364/#28897, "
                 "unresolved); use device CPU unless you have verified accuracy on YOUR models",
                 "device", device);
  const auto precision = opts.find("precision");
  // An explicit FP16 on another device is warned about but kept in the options.
  if (precision != opts.end() && precision->second == "FP16" && !gpu_or_npu)
    log::log_msg(log::kWarn,
                 "OpenVINO precision=FP16 requested on a device that does not take it (only GPU*/NPU* "
                 "do); the provider will most likely fail to load. Drop OPENVINO_PRECISION (or the "
                 "precision key in OPENVINO_EP_OPTS) for this device",
                 "device", device);
  // OpenVINO goes through the generic by-name append, which carries the whole option map.
  choice.append = EpChoice::Append::kByName;
  choice.by_name = "OpenVINO";
  choice.status_line = "OpenVINO (device=" + device + ")";
}

void warn_coreml_missing(const SettingLookup& setting) {
  // The two messages tell a CoreML append suppressed by DISABLE_COREML=1 apart from one that
  // failed.
  if (setting("DISABLE_COREML").value_or("") == "1")
    log::log_msg(log::kWarn,
                 "provider 'coreml' was requested (ORT_EP/EpConfig) but DISABLE_COREML=1 SUPPRESSED "
                 "it; this session runs plain MLAS, whatever the backend/engine-mode banner says");
  else
    log::log_msg(log::kWarn,
                 "provider 'coreml' was requested (ORT_EP/EpConfig) and the CoreML append FAILED "
                 "(the 'CoreML unavailable' line above has the runtime's error); this session runs "
                 "plain MLAS, whatever the backend/engine-mode banner says");
}

}  // namespace

const std::unordered_map<std::string, std::string>& provider_table() {
  // The keys are the names ORT_EP and EpConfig use. The values must equal entries of the runtime's
  // provider list exactly, because require_available compares them as whole strings.
  static const std::unordered_map<std::string, std::string> table = {
      {"cuda", "CUDAExecutionProvider"},         {"tensorrt", "TensorrtExecutionProvider"},
      {"openvino", "OpenVINOExecutionProvider"}, {"dml", "DmlExecutionProvider"},
      {"migraphx", "MIGraphXExecutionProvider"}, {"rocm", "ROCMExecutionProvider"},
      {"coreml", "CoreMLExecutionProvider"},     {"xnnpack", "XnnpackExecutionProvider"},
      {"dnnl", "DnnlExecutionProvider"},
  };
  return table;
}

const std::array<VendorDefault, 4>& vendor_defaults() {
  static const std::array<VendorDefault, 4> table = {{
      {"amd", "migraphx", "the amd backend's MIGraphX path"},
      {"intel", "openvino", "the intel backend's OpenVINO path"},
      {"apple", "coreml", "the apple backend's CoreML path"},
      {"nvidia", "cuda", "the nvidia backend's CUDA path"},
  }};
  return table;
}

SettingLookup environment_settings() {
  // Empty environment values are returned as unset, which is what SettingLookup promises its
  // callers.
  return [](const char* name) -> std::optional<std::string> {
    std::string v = env::get_string(name, "");
    if (v.empty()) return std::nullopt;
    return v;
  };
}

EpChoice select_execution_provider(const std::string& provider, const backend::EpConfig& ep,
                                   bool coreml_appended,
                                   const std::vector<std::string>& available,
                                   const SettingLookup& setting, unsigned hardware_threads,
                                   const char* provider_setting) {
  EpChoice choice;
  // Empty or "cpu" returns the default choice: nothing to append, the guard off, and nothing
  // logged.
  if (provider.empty() || provider == "cpu") return choice;
  // The guard is decided, and its warnings logged, before the availability check. A provider that
  // is then refused has still logged them.
  choice.disable_cpu_fallback = cpu_fallback_guard(provider, setting);
  require_available(provider, available, provider_setting, setting);

  if (provider == "cuda") {
    choice.append = EpChoice::Append::kCuda;
    choice.cuda_device_id = cuda_device(ep, setting);
    choice.status_line = "CUDA (device=" + std::to_string(choice.cuda_device_id) + ")";
  } else if (provider == "dnnl") {
    choice.append = EpChoice::Append::kDnnl;
    choice.status_line = "oneDNN";
  } else if (provider == "xnnpack") {
    const int threads = xnnpack_threads(hardware_threads, setting);
    choice.append = EpChoice::Append::kByName;
    choice.by_name = "XNNPACK";
    choice.options["intra_op_num_threads"] = std::to_string(threads);
    choice.status_line = "XNNPACK (intra_op_num_threads=" + std::to_string(threads) + ")";
  } else if (provider == "openvino") {
    choose_openvino(ep, setting, choice);
  } else if (provider == "coreml") {
    // CoreML leaves the choice empty. coreml_appended tells whether it was appended, and only a
    // false value warns.
    if (!coreml_appended) warn_coreml_missing(setting);
  } else if (provider == "migraphx") {
    throw std::runtime_error(
        "[OrtEngine] ORT_EP=migraphx but this onnxruntime has no MIGraphX EP (build/link a ROCm "
        "onnxruntime; MIGraphX programs are per-gfx)");
  } else if (provider == "rocm") {
    throw std::runtime_error(
        "[OrtEngine] ORT_EP=rocm but this onnxruntime has no ROCm EP (removed at ORT 1.23 — use "
        "ORT_EP=migraphx on a ROCm build)");
  } else if (provider == "dml") {
    throw std::runtime_error(
        "[OrtEngine] ORT_EP=dml but this onnxruntime has no DirectML EP (Windows-only "
        "onnxruntime-directml build)");
  } else {
    throw std::runtime_error("[OrtEngine] Unknown ORT_EP='" + provider + "'");
  }
  return choice;
}

OrtCUDAProviderOptions cuda_provider_options(int device_id) {
  OrtCUDAProviderOptions options;  // runtime defaults: exhaustive search, no limit, default stream
  options.device_id = device_id;
  return options;
}

}  // namespace norva_ocr::engine
