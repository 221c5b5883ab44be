/*
 * Adapts the host layout stage to pages that may sit in device memory. Host pages go straight to
 * the wrapped CPU layout. Device pages are first waited for on the queue, then read in place or
 * copied into a reusable staging buffer.
 */
#include "apple/stages/host_layout_on_device.hpp"

#include <stdexcept>
#include <utility>

namespace norva_ocr::apple::detail {

HostLayoutOnDevice::HostLayoutOnDevice(std::shared_ptr<backend::IDeviceAllocator> allocator)
    : allocator_(std::move(allocator)) {
  // Device pages can only be read through the allocator.
  if (!allocator_) throw std::invalid_argument("HostLayoutOnDevice needs the device allocator");
  layout_.model().want_coreml = 1;
}

bool HostLayoutOnDevice::load(const std::string& model_path) {
  // Set again before each load, so the model this load builds asks for CoreML.
  layout_.model().want_coreml = 1;
  return layout_.load(model_path);
}

std::vector<layout::LayoutBox> HostLayoutOnDevice::run(const backend::ImageView& view, int rows,
                                                       int cols, float threshold,
                                                       backend::DeviceQueue& queue) {
  // Cleared first, so an empty page reports no failure left over from an earlier run.
  ran_model_ = false;
  if (view.empty() || view.rows <= 0 || view.cols <= 0) return {};
  ran_model_ = true;
  if (view.kind == backend::kHost) return layout_.run(view, rows, cols, threshold, queue);

  // Kernels that wrote the page may still be running on the queue.
  queue.synchronize();
  backend::ImageView host = view;
  host.kind = backend::kHost;
  if (!backend::is_host_accessible(allocator_->kind())) {
    // Copies the whole strided page: for example, 1000 rows at a 4096-byte stride is 4,096,000
    // bytes.
    const size_t bytes = static_cast<size_t>(view.rows) * view.stride();
    if (staging_.size() < bytes) staging_.resize(bytes, 0);
    allocator_->copy_d2h(staging_.data(), view.data, bytes, queue);
    host.data = staging_.data();
  }
  return layout_.run(host, rows, cols, threshold, queue);
}

}  // namespace norva_ocr::apple::detail
