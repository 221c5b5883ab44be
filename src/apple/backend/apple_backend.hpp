#pragma once
// The Apple backend, registered as "apple" (alias "metal"). Each load_stages settles the
// engine mode: native when the detector and recognizer have exported graphs (graph stages
// on the Metal queue; layout and page orientation on ONNX Runtime on the host), otherwise the
// ONNX stages with the CoreML execution provider. The device objects handed out afterwards
// follow that mode, so objects taken before a load that changed the mode must not be mixed
// with those taken after.

#include <cstdint>
#include <functional>
#include <memory>

#include <opencv2/core/mat.hpp>

#include "norva_ocr/backend/backend.hpp"

namespace norva_ocr::classification {
class OrtDocOrientation;
}
namespace norva_ocr::cpu {
class HostAllocator;
}

namespace norva_ocr::apple {

class AppleBackend final : public backend::Backend {
 public:
  AppleBackend();
  // Writes the page-audit report first.
  ~AppleBackend() override;
  AppleBackend(const AppleBackend&) = delete;
  AppleBackend& operator=(const AppleBackend&) = delete;

  backend::BackendCaps caps() const override;
  // Native: a Metal queue (throws std::runtime_error without a device); else a host queue.
  std::unique_ptr<backend::DeviceQueue> make_queue() override;
  // Native: the process-wide Metal allocator; else the backend's own host allocator.
  std::shared_ptr<backend::IDeviceAllocator> allocator() override;
  std::unique_ptr<backend::IKernels> make_kernels() override;
  // The host table and formula adapters in either mode.
  std::unique_ptr<backend::ITableRecognizer> make_table_recognizer(
      const backend_routing::BackendSpec& spec) override;
  std::unique_ptr<backend::IFormulaRecognizer> make_formula_recognizer(
      const backend_routing::BackendSpec& spec) override;
  // Throws std::runtime_error when native mode was asked for without exported graphs, or
  // when native mode cannot load the shader library; a stage that fails to load is reported
  // through the set's flags and bits.
  backend::StageSet load_stages(const backend::BackendConfig& config) override;
  // Through the platform's checked decoder in either mode.
  std::function<cv::Mat(const uint8_t* data, size_t length)> make_image_decoder() override;
  // Bound to the backend, which must outlive it; reads the model held at call time.
  std::function<int(const cv::Mat&)> make_orient_func() override;

  std::unique_ptr<backend::IEngine> make_engine();
  int32_t engine_mode() const { return mode_; }

 private:
  bool native_device_() const { return mode_ == backend::kModeNative; }
  backend::StageSet load_onnx_stages_(const backend::BackendConfig& config);
  backend::StageSet load_native_stages_(const backend::BackendConfig& config);
  void load_native_orientation_(const backend::BackendConfig& config, backend::StageSet& set);

  int32_t mode_ = backend::kModeNative;
  std::shared_ptr<cpu::HostAllocator> host_allocator_;  // made on first use outside native mode
  std::unique_ptr<classification::OrtDocOrientation> orientation_;
  backend::BackendConfig config_;  // the last load's
};

// The registry's factory.
std::unique_ptr<backend::Backend> make_apple_backend();

}  // namespace norva_ocr::apple
