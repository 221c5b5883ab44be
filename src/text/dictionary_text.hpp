#pragma once
// The text of a label dictionary file, made well-formed UTF-8 on the way in: a label with a
// stray byte (a Latin-1 letter, say) would otherwise load fine and make every result that
// contains it unreadable to callers that expect UTF-8 text.

#include <istream>
#include <optional>
#include <string>

namespace norva_ocr::text {

// Reads `in`, opened on `path`, to its end. Absent when reading fails (a directory, an I/O
// error); the caller reports that in its own words. When bytes had to be replaced, one
// warning names the file and the first line (1-based) that held an ill-formed sequence.
std::optional<std::string> read_dictionary_text(std::istream& in, const std::string& path);

}  // namespace norva_ocr::text
