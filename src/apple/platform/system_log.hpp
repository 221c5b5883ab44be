#pragma once
// Platform seam: the system log, where the Apple backend writes its run-time diagnostics.
// On Apple machines this is the unified system log; on the host (host_system_log.cpp) it is
// standard error, one whole line per call.

namespace norva_ocr::apple::platform {

// printf-style; a trailing newline is added. Lines of different threads never interleave.
void system_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace norva_ocr::apple::platform
