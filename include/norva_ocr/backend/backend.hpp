#pragma once
// A compute backend: everything the pipeline needs on one kind of hardware, plus the
// process-wide registry that creates backends by name, alias or auto-detection.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "norva_ocr/backend/device.hpp"
#include "norva_ocr/backend/stages.hpp"
#include "norva_ocr/backend_routing/backend_spec.hpp"

namespace norva_ocr::backend {

enum EngineMode : int32_t { kModeAuto = 0, kModeNative = 1, kModeOnnx = 2 };

// "native", "onnx", or "auto" for any other value.
inline std::string_view engine_mode_name(int32_t mode) {
  if (mode == kModeNative) return "native";
  if (mode == kModeOnnx) return "onnx";
  return "auto";
}

struct BackendCaps {
  DeviceKind kind = kHost;
  std::string name;
  bool device_decode = false;
  bool native_kernels = false;   // no reader
  bool native_graphs = false;    // no reader
  int32_t concurrency = 4;
  int32_t max_device_batch = 1;
  int32_t engine_mode = kModeOnnx;
  bool unified_memory = false;   // no reader
  bool layout_on_host = true;    // no reader
  int32_t feature_count = 15;    // no reader
  // The largest page side the stages can read (0 = no limit): the pipeline scales a larger
  // page down to it on the host before upload and maps the results back to the page.
  int32_t max_page_side = 0;
};

struct EpConfig {
  std::string provider;  // empty = environment or vendor default; "cpu" = no provider
  std::string device;
  int32_t device_id = -1;
  bool fp16 = true;
};

struct BackendConfig {
  std::string det, rec, cls, layout, doc_ori;
  std::string dict;  // the recognizer's labels; required, since no recognition model carries its own
  int32_t concurrency = 0;
  bool layout_enabled = false;
  bool tables_enabled = false;
  bool formulas_enabled = false;
  int32_t engine_mode = kModeAuto;
  EpConfig ep;
};

// Capability bits, named as shown to callers.
enum Capability : int32_t {
  kCapLayout = 1,
  kCapTables = 2,
  kCapFormulas = 4,
  kCapAutorotate = 8,
};

struct StageSet {
  bool det_ok = false;
  bool rec_ok = false;
  bool cls_ok = false;
  int32_t capabilities = 0;
  std::unique_ptr<IDetector> detector;
  std::unique_ptr<IRecognizer> recognizer;
  std::unique_ptr<IClassifier> classifier;
  std::unique_ptr<ILayout> layout;

  bool ok() const { return det_ok && rec_ok; }
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual BackendCaps caps() const = 0;
  virtual std::unique_ptr<DeviceQueue> make_queue() = 0;
  virtual std::shared_ptr<IDeviceAllocator> allocator() = 0;
  virtual std::unique_ptr<IKernels> make_kernels() = 0;
  virtual std::unique_ptr<ITableRecognizer> make_table_recognizer(
      const backend_routing::BackendSpec& spec) = 0;
  virtual std::unique_ptr<IFormulaRecognizer> make_formula_recognizer(
      const backend_routing::BackendSpec& spec) = 0;
  virtual StageSet load_stages(const BackendConfig& config) = 0;
  // Encoded bytes to an 8-bit B, G, R matrix; empty on failure.
  virtual std::function<cv::Mat(const uint8_t* data, size_t length)> make_image_decoder() = 0;
  virtual bool reserved_op_a() { return false; }
  virtual bool reserved_op_b() { return false; }
  // Page angle 0, 90, 180 or 270; empty when no page-orientation model is loaded.
  virtual std::function<int(const cv::Mat&)> make_orient_func() = 0;
};

using BackendFactory = std::unique_ptr<Backend> (*)();
using BackendProbe = bool (*)();

struct BackendEntry {
  std::string name;
  std::vector<std::string> aliases;
  int32_t priority = 0;
  BackendFactory factory = nullptr;
  BackendProbe probe = nullptr;
};

void register_backend(std::string_view name, std::initializer_list<std::string_view> aliases,
                      int priority, BackendFactory factory, BackendProbe probe);

// By exact name or alias, or auto-detected when `name` is empty; null when none results.
// Throws std::runtime_error when a named backend's factory declines.
std::unique_ptr<Backend> make_backend(std::string_view name);

// Registered names, highest priority first; the views stay valid until process exit.
std::vector<std::string_view> available_backends();

}  // namespace norva_ocr::backend
