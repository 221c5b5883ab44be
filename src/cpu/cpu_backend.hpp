#pragma once
// The host backend: every model on ONNX Runtime, image work with OpenCV. Registered as
// "cpu" (alias "host") at priority 0.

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

class CpuBackend final : public backend::Backend {
 public:
  CpuBackend();
  ~CpuBackend() override;

  backend::BackendCaps caps() const override;
  std::unique_ptr<backend::DeviceQueue> make_queue() override;
  std::shared_ptr<backend::IDeviceAllocator> allocator() override;
  std::unique_ptr<backend::IKernels> make_kernels() override;
  std::unique_ptr<backend::ITableRecognizer> make_table_recognizer(
      const backend_routing::BackendSpec& spec) override;
  std::unique_ptr<backend::IFormulaRecognizer> make_formula_recognizer(
      const backend_routing::BackendSpec& spec) override;
  backend::StageSet load_stages(const backend::BackendConfig& config) override;
  std::function<cv::Mat(const uint8_t* data, size_t length)> make_image_decoder() override;
  std::function<int(const cv::Mat&)> make_orient_func() override;

  std::unique_ptr<backend::IEngine> make_engine();

 private:
  std::shared_ptr<HostAllocator> allocator_;
  // Replaced by every load_stages; the orientation callable reads it through the backend.
  std::unique_ptr<classification::OrtDocOrientation> orientation_;
  bool has_orientation_ = false;
  int32_t concurrency_ = 0;
};

}  // namespace norva_ocr::cpu
