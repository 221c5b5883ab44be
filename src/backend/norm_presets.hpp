#pragma once
// Normalisations shared by the kernel implementations and the stages that call them.

#include <cstdint>

#include "norva_ocr/backend/device.hpp"

namespace norva_ocr::backend {

// ImageNet mean and deviation on bytes scaled to [0, 1]; `order` 1 writes planes R, G, B.
NormParams imagenet_norm(int32_t order);

}  // namespace norva_ocr::backend
