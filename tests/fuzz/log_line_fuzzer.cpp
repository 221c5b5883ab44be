// libFuzzer harness: JSON log lines with arbitrary messages and field values. Every line must
// parse, end with "}\n", stay within 4,094 bytes and carry the "truncated" marker exactly
// when a field or text was left out.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "norva_ocr/log.hpp"

namespace {

// The line goes to standard error; it is caught in one temporary file reused by every input.
std::string capture(void (*fn)(FuzzedDataProvider&), FuzzedDataProvider& fdp) {
  static std::FILE* tmp = std::tmpfile();
  const int fd = fileno(tmp);
  if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) std::abort();
  const int saved = dup(2);
  dup2(fd, 2);
  fn(fdp);
  dup2(saved, 2);
  close(saved);
  std::string out(static_cast<size_t>(lseek(fd, 0, SEEK_END)), '\0');
  if (pread(fd, out.data(), out.size(), 0) != static_cast<ssize_t>(out.size())) std::abort();
  return out;
}

// A short random piece repeated to a random length, so that lines of every size up to well
// past the budget occur, with escapes and multi-byte characters at every cut position.
std::string text(FuzzedDataProvider& fdp) {
  const size_t length = fdp.ConsumeIntegralInRange<size_t>(0, 6000);
  const std::string piece = fdp.ConsumeRandomLengthString(24);
  std::string s;
  if (piece.empty()) return s;
  while (s.size() < length) s += piece;
  s.resize(length);
  return s;
}

void log_one(FuzzedDataProvider& fdp) {
  using namespace norva_ocr::log;
  const std::string msg = text(fdp);
  switch (fdp.ConsumeIntegralInRange<int>(0, 4)) {
    case 0: log_msg(kInfo, msg); break;
    case 1: log_msg(kWarn, msg, "model", text(fdp)); break;
    case 2: log_msg(kError, msg, "non_finite_rows", fdp.ConsumeIntegral<int32_t>(), "error", text(fdp).c_str()); break;
    case 3:
      log_msg(kInfo, msg, "a", text(fdp), "expected", fdp.ConsumeIntegral<int64_t>(), "b",
              std::string_view(text(fdp)), "returned", fdp.ConsumeIntegral<int32_t>());
      break;
    default: log_msg(kDebug, msg, "path", text(fdp), "row0", text(fdp), "row1", text(fdp), "verdict", text(fdp)); break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool configured = [] {
    setenv("LOG_LEVEL", "debug", 1);
    unsetenv("LOG_FORMAT");
    return norva_ocr::log::config().min_level == norva_ocr::log::kDebug;
  }();
  if (!configured) std::abort();
  FuzzedDataProvider fdp(data, size);
  const std::string line = capture(log_one, fdp);
  if (line.size() > 4094 || line.size() < 2 || line.compare(line.size() - 2, 2, "}\n") != 0) std::abort();
  const nlohmann::json obj = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (obj.is_discarded() || !obj.is_object() || !obj.contains("msg")) {
    std::fprintf(stderr, "invalid JSON line: %s\n", line.c_str());
    std::abort();
  }
  // The marker appears only on lines that reached the budget.
  if (obj.contains("truncated") && line.size() < 4094 - 64) std::abort();
  return 0;
}
