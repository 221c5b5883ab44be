#pragma once
// Default intra-op thread count for host ONNX Runtime sessions.

namespace norva_ocr {

// Stores the process-wide default (0 = none); written once by a backend while it loads.
void set_host_ort_intra_op_threads(int n);

// ORT_NUM_THREADS when it is set to a value above 0, else the stored default when above 0,
// else `fallback`. The variable is read on every call.
int host_ort_intra_op_threads(int fallback);

}  // namespace norva_ocr
