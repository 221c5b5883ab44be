/*
 * Loads a dictionary file as text that is well-formed UTF-8: the file is read within a size limit,
 * a leading byte-order mark is dropped, and any ill-formed bytes are replaced after one warning.
 */
#include "text/dictionary_text.hpp"

#include <algorithm>
#include <cstdint>

#include "io/regular_file.hpp"
#include "norva_ocr/file_limits.hpp"
#include "norva_ocr/log.hpp"
#include "text/utf8.hpp"

namespace norva_ocr::text {

bool read_dictionary_text(const std::string& path, std::string& text, std::string& problem) {
  if (!io::read_regular_file(path, io::kMaxDictionaryBytes, text, problem)) return false;
  drop_utf8_bom(text);
  const size_t bad = find_ill_formed_utf8(text);
  if (bad == std::string::npos) return true;
  // The line is one more than the count of newlines before the bad offset; with two '\n' before
  // it, the line is 3. The mark is already gone, so offsets count from the text after it.
  const auto line = static_cast<int64_t>(
      1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(bad), '\n'));
  log::log_msg(log::kWarn, "dictionary is not valid UTF-8: ill-formed bytes replaced by U+FFFD",
               "path", path, "line", line);
  text = repair_utf8(text);
  return true;
}

}  // namespace norva_ocr::text
