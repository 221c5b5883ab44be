#include "backend/kernel_refusal.hpp"

#include <cstdio>

namespace norva_ocr::backend {

void report_kernel_refusal(const char* operation, const char* parameter) {
  std::fprintf(stderr,
               "[kernels] REFUSED %s: this backend cannot honour '%s' and the seam forbids "
               "silently substituting a different value. Either implement it or stop asking for "
               "it.\n",
               operation, parameter);
}

}  // namespace norva_ocr::backend
