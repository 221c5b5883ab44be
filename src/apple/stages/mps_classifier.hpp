#pragma once
// The angle classifier of the Apple backend: the two-class (0 or 180 degrees) line classifier
// as an exported graph with an argmax head, crops warped on the GPU from the page texture as
// for recognition. A box classified upside down with a score above 0.9 is turned in place;
// a batch whose forward or command buffer failed raises OcrError, as the host classifier's
// runtime error does.

#include <memory>
#include <string>
#include <vector>

#include "apple/kernels/metal_kernels.hpp"
#include "apple/memory/metal_allocator.hpp"
#include "apple/mps_engine.hpp"
#include "apple/queue/metal_device_queue.hpp"
#include "norva_ocr/backend/stages.hpp"

namespace norva_ocr::apple {

// A classified crop is turned only above this score (float32, strictly).
inline constexpr float kClsTurnScore = 0.9f;

class MpsClassifier final : public backend::IClassifier {
 public:
  explicit MpsClassifier(std::shared_ptr<MetalAllocator> allocator);
  ~MpsClassifier() override;

  // Loads the export in `dir`, compiles every ladder batch size and allocates the buffers.
  // An export that does not give one row of two class scores per crop is refused.
  bool load(const std::string& dir) override;
  void run(const backend::ImageView& view, std::vector<Box>& boxes, backend::DeviceQueue& queue) override;
  bool loaded() const override { return loaded_; }

  const std::vector<int32_t>& batch_sizes() const { return batch_sizes_; }
  int input_height() const { return height_; }
  int input_width() const { return width_; }

 private:
  std::vector<backend::DeviceBuffer*> buffers_();
  // Allocates whichever buffer is missing (a batch whose wait timed out retires them).
  bool buffers_ready_();
  // The graph prepared last gives [batch, 2]; otherwise one refusal line naming `dir`.
  bool gives_score_rows_(const std::string& dir, int32_t batch) const;
  // One batch: warp, forward, wait; true when its indices and scores can be read.
  bool run_batch_(const backend::ImageView& view, int padded, MetalDeviceQueue& queue);

  std::shared_ptr<MetalAllocator> allocator_;
  MetalKernels kernels_;
  MpsEngine engine_;
  int height_ = 80;
  int width_ = 160;
  backend::DeviceBuffer matrices_;
  backend::DeviceBuffer widths_;
  backend::DeviceBuffer input_;
  backend::DeviceBuffer indices_;
  backend::DeviceBuffer scores_;
  std::vector<int32_t> batch_sizes_;
  int max_batch_ = 0;
  bool loaded_ = false;
};

}  // namespace norva_ocr::apple
