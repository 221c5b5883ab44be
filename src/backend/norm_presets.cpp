/*
 * Builds the ImageNet preset, storing the reciprocal of each deviation in inv_std. For example,
 * red 255 becomes (1 − 0.485) × 4.367, about 2.249.
 */
#include "backend/norm_presets.hpp"

namespace norva_ocr::backend {

NormParams imagenet_norm(int32_t order) {
  constexpr float kMean[3] = {0.485f, 0.456f, 0.406f};
  constexpr float kStd[3] = {0.229f, 0.224f, 0.225f};
  NormParams n;
  for (int p = 0; p < 3; ++p) {
    n.mean[p] = kMean[p];
    n.inv_std[p] = 1.0f / kStd[p];
  }
  n.inv_scale = 1.0f / 255.0f;
  n.order = order;
  n.letterbox = false;
  return n;
}

}  // namespace norva_ocr::backend
