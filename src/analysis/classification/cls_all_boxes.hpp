#pragma once
// CLS_ALL_BOXES: angle-classify every text box, not only the tall ones.

#include "norva_ocr/env.hpp"

namespace norva_ocr::classification {

// Read once per process; on for "1", "on", "yes" or "true" in any case.
inline bool cls_all_boxes_enabled() {
  static const bool enabled = env::flag_enabled("CLS_ALL_BOXES");
  return enabled;
}

}  // namespace norva_ocr::classification
