#pragma once
// Intra-op thread counts of host ONNX Runtime sessions.

namespace norva_ocr {

// Stores the process-wide default (0 = none); written once by a backend while it loads.
void set_host_ort_intra_op_threads(int n);

// ORT_NUM_THREADS when it is set to a value above 0, unchanged; else the stored default when
// above 0, else `fallback`, either capped by the usable cores (engine::usable_cores), since
// idle threads that spin on cores the process does not have slow every run down. The
// variable is read on every call.
int host_ort_intra_op_threads(int fallback);
// The same rule with the usable cores given.
int host_ort_intra_op_threads(int fallback, int usable_cores);

namespace engine {

// What a session's thread settings came to, as the session options carry them.
struct SessionThreads {
  int intra_op = 0;       // threads of the session's own pool; 0 on the shared pool
  bool spinning = false;  // idle intra-op threads spin before they sleep
};

}  // namespace engine
}  // namespace norva_ocr
