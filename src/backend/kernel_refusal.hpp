#pragma once
// The one line a kernel writes when asked for a parameter value it cannot honour, shared by
// every implementation of the kernel seam so the wording never drifts.

namespace norva_ocr::backend {

// "[kernels] REFUSED <operation>: ..." naming the parameter, on standard error.
void report_kernel_refusal(const char* operation, const char* parameter);

struct DbPostParams;
// The box extraction every kernel implementation shares fixes the expansion limits and the
// component cap: other values are refused with the line above. True when `params` fit.
bool db_post_params_supported(const char* operation, const DbPostParams& params);

}  // namespace norva_ocr::backend
