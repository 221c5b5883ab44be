#pragma once
// The layout stage of the Apple backend in native mode: the host ONNX layout stage (asking
// for the CoreML provider), able to read pages that live in Metal memory. The pipeline hands
// it the page it uploaded for the GPU stages, so the page's writes must have finished before
// the host reads it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cpu/stage_adapters.hpp"
#include "norva_ocr/backend/device.hpp"
#include "norva_ocr/backend/stages.hpp"

namespace norva_ocr::apple::detail {

class HostLayoutOnDevice final : public backend::ILayout {
 public:
  // Throws std::invalid_argument without an allocator.
  explicit HostLayoutOnDevice(std::shared_ptr<backend::IDeviceAllocator> allocator);

  // Asks for the CoreML provider, then loads the ONNX layout model.
  bool load(const std::string& model_path) override;
  // A device page: waits for `queue`, then reads the page in place when the allocator's
  // memory is host-readable, else through a staging copy. One call at a time.
  std::vector<layout::LayoutBox> run(const backend::ImageView& view, int rows, int cols,
                                     float threshold, backend::DeviceQueue& queue) override;
  bool loaded() const override { return layout_.loaded(); }
  std::string_view failure_reason() const override {
    return ran_model_ ? layout_.failure_reason() : std::string_view();
  }

 private:
  cpu::CpuLayout layout_;
  bool ran_model_ = false;  // the last run reached the model, so its failure is this run's
  std::shared_ptr<backend::IDeviceAllocator> allocator_;
  std::vector<uint8_t> staging_;  // grows, never shrinks
};

}  // namespace norva_ocr::apple::detail
