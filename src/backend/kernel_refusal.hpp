#pragma once
// The one line a kernel writes when asked for a parameter value it cannot honour, shared by
// every implementation of the kernel seam so the wording never drifts.

namespace norva_ocr::backend {

// "[kernels] REFUSED <operation>: ..." naming the parameter, on standard error.
void report_kernel_refusal(const char* operation, const char* parameter);

}  // namespace norva_ocr::backend
