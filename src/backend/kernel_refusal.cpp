#include "backend/kernel_refusal.hpp"

#include <cstdio>

#include "norva_ocr/backend/device.hpp"

namespace norva_ocr::backend {

void report_kernel_refusal(const char* operation, const char* parameter) {
  std::fprintf(stderr,
               "[kernels] REFUSED %s: this backend cannot honour '%s' and the seam forbids "
               "silently substituting a different value. Either implement it or stop asking for "
               "it.\n",
               operation, parameter);
}

bool db_post_params_supported(const char* operation, const DbPostParams& params) {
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
