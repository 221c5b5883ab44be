// Host stand-in for the graph framework's device: it only names the device it wraps, since
// the host graph computes on the CPU whatever the device.

#include "apple/platform/graph.hpp"

namespace norva_ocr::apple::platform {

struct GraphDevice::Impl {
  Device* device = nullptr;
};

std::unique_ptr<GraphDevice> GraphDevice::create(Device& device) {
  return std::make_unique<GraphDevice>(std::make_unique<Impl>(Impl{&device}));
}

GraphDevice::GraphDevice(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GraphDevice::~GraphDevice() = default;

Device& GraphDevice::device() const { return *impl_->device; }

}  // namespace norva_ocr::apple::platform
