/*
 * Logs the shared refusal message at error level, and accepts only the one expansion range and
 * component cap that the shared box extraction uses.
 */
#include "backend/kernel_refusal.hpp"

#include "norva_ocr/backend/device.hpp"
#include "norva_ocr/log.hpp"

namespace norva_ocr::backend {

void report_kernel_refusal(const char* operation, const char* parameter) {
  log::log_msg(log::kError,
               "kernel REFUSED: this backend cannot honour a parameter and the seam forbids silently "
               "substituting a different value; either implement it or stop asking for it",
               "operation", operation, "parameter", parameter);
}

bool db_post_params_supported(const char* operation, const DbPostParams& params) {
  // These are exact float comparisons, so a value like 2.0001 is refused. Only the first check
  // that fails is reported.
  if (params.min_expand != 2.0f || params.max_expand != 24.0f) {
    report_kernel_refusal(operation, "DbPostParams::min_expand/max_expand");
    return false;
  }
  if (params.max_components != 3000) {
    report_kernel_refusal(operation, "DbPostParams::max_components");
    return false;
  }
  return true;
}

}  // namespace norva_ocr::backend
