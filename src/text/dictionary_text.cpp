#include "text/dictionary_text.hpp"

#include <algorithm>
#include <cstdint>

#include "norva_ocr/log.hpp"
#include "text/utf8.hpp"

namespace norva_ocr::text {

std::optional<std::string> read_dictionary_text(std::istream& in, const std::string& path) {
  std::string text;
  char chunk[8192];
  // istream::read turns a failing read into badbit, where a plain iterator read would throw.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0)
    text.append(chunk, static_cast<size_t>(in.gcount()));
  if (in.bad()) return std::nullopt;

  const size_t bad = find_ill_formed_utf8(text);
  if (bad == std::string::npos) return text;
  const auto line = static_cast<int64_t>(
      1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(bad), '\n'));
  log::log_msg(log::kWarn, "dictionary is not valid UTF-8: ill-formed bytes replaced by U+FFFD",
               "path", path, "line", line);
  return repair_utf8(text);
}

}  // namespace norva_ocr::text
