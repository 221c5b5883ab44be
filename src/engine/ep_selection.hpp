#pragma once
// Execution-provider selection: turns a provider name into the provider an engine appends,
// or refuses. A GPU or accelerator request the installed runtime cannot honour fails the
// load instead of quietly running on the CPU.

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <onnxruntime_c_api.h>

#include "norva_ocr/backend/backend.hpp"

namespace norva_ocr::engine {

// Provider names used in this system -> the runtime's names for them.
const std::unordered_map<std::string, std::string>& provider_table();

// A setting's value when set and non-empty. The engine reads the process environment
// (recording what it finds); tests hand in their own values.
using SettingLookup = std::function<std::optional<std::string>(const char* name)>;
SettingLookup environment_settings();

// What an engine appends to its session options.
struct EpChoice {
  enum class Append { kNone, kCuda, kDnnl, kByName };
  Append append = Append::kNone;
  bool disable_cpu_fallback = false;  // session.disable_cpu_ep_fallback = "1"
  int cuda_device_id = 0;
  std::string by_name;  // provider name for the runtime's generic append call
  std::unordered_map<std::string, std::string> options;
  std::string status_line;  // the provider as the info line logged once it is appended names it
};

// Decides for `provider` (empty or "cpu": nothing). `available` is the runtime's provider
// list, in its order. Notices and warnings are logged as they arise; a refusal throws
// std::runtime_error whose message is the refusal text. `provider_setting` is the setting that
// chose the provider (ORT_EP, or NORVA_EP_PROVIDER for the stages a backend loads): the one
// whose value "cpu" asks for the CPU instead, which the refusal of an unavailable one offers.
// The refusal opens with what asked for the provider: that setting and its value, or, when
// NORVA_EP_PROVIDER is not set, the backend's own default, since the caller asked for nothing.
EpChoice select_execution_provider(const std::string& provider, const backend::EpConfig& ep,
                                   bool coreml_appended,
                                   const std::vector<std::string>& available,
                                   const SettingLookup& setting, unsigned hardware_threads,
                                   const char* provider_setting = "ORT_EP");

// The execution provider a vendor's backend asks for when nothing else is configured, and the
// name a refusal gives that choice: "apple" asks for "coreml", "the apple backend's CoreML path".
struct VendorDefault {
  std::string_view vendor;
  std::string_view provider;
  std::string_view path;
};
const std::array<VendorDefault, 4>& vendor_defaults();

// The runtime's default CUDA options with the device id set.
OrtCUDAProviderOptions cuda_provider_options(int device_id);

}  // namespace norva_ocr::engine
