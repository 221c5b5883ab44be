#pragma once
// Platform seam: the system log, where the Apple backend writes its run-time diagnostics.
// On Apple machines this is the unified system log; on the host (host_system_log.cpp) the
// lines go through the engine's logger, so LOG_LEVEL filters them like every other line.

namespace norva_ocr::apple::platform {

// printf-style, one whole line per call (a trailing newline is dropped); lines of different
// threads never interleave. The names are the line's weight, as the platform's log types
// say it: a failure that lost work, a fallback or loss the user should know of, status, and
// chatter of every page.
void system_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void system_log_warning(const char* format, ...) __attribute__((format(printf, 1, 2)));
void system_log_info(const char* format, ...) __attribute__((format(printf, 1, 2)));
void system_log_debug(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace norva_ocr::apple::platform
