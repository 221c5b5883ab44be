#pragma once
// The Apple layout stage's placeholder: it never loads, so the backend runs the host layout
// stage instead.

#include <memory>
#include <string>
#include <vector>

#include "apple/memory/metal_allocator.hpp"
#include "norva_ocr/backend/stages.hpp"

namespace norva_ocr::apple {

class MpsLayout final : public backend::ILayout {
 public:
  explicit MpsLayout(std::shared_ptr<MetalAllocator> allocator) : allocator_(std::move(allocator)) {}

  // Always false, with a line saying why.
  bool load(const std::string& dir) override;
  std::vector<layout::LayoutBox> run(const backend::ImageView&, int, int, float, backend::DeviceQueue&) override {
    return {};
  }
  bool loaded() const override { return false; }

 private:
  std::shared_ptr<MetalAllocator> allocator_;
};

}  // namespace norva_ocr::apple
