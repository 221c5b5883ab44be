// Host stand-in for the system log: the engine's logger, whose lines go to standard error.

#include <cstdarg>
#include <cstdio>
#include <string>

#include "apple/platform/system_log.hpp"
#include "norva_ocr/log.hpp"

namespace norva_ocr::apple::platform {
namespace {

void write_line(log::Level level, const char* format, va_list args) {
  if (level < log::config().min_level) return;  // not even formatted
  char small[1024];
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(small, sizeof small, format, args);
  if (n < 0) {
    va_end(again);
    return;
  }
  std::string line;
  if (static_cast<size_t>(n) < sizeof small) {
    line.assign(small, static_cast<size_t>(n));
  } else {
    line.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(line.data(), line.size(), format, again);
    line.resize(static_cast<size_t>(n));
  }
  va_end(again);
  while (!line.empty() && line.back() == '\n') line.pop_back();
  // The line becomes the message, which a text-format log writes as it is: a path with a
  // control byte in it must not start a line of its own.
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  log::log_msg(level, line);
}

}  // namespace

#define NORVA_SYSTEM_LOG_AT(name, level)   \
  void name(const char* format, ...) {     \
    va_list args;                          \
    va_start(args, format);                \
    write_line(level, format, args);       \
    va_end(args);                          \
  }

NORVA_SYSTEM_LOG_AT(system_log, log::kError)
NORVA_SYSTEM_LOG_AT(system_log_warning, log::kWarn)
NORVA_SYSTEM_LOG_AT(system_log_info, log::kInfo)
NORVA_SYSTEM_LOG_AT(system_log_debug, log::kDebug)

#undef NORVA_SYSTEM_LOG_AT

}  // namespace norva_ocr::apple::platform
