#pragma once
// The text of a label dictionary file, made well-formed UTF-8 on the way in: a label with a
// stray byte (a Latin-1 letter, say) would otherwise load fine and make every result that
// contains it unreadable to callers that expect UTF-8 text. A leading byte-order mark is
// dropped, or it would become part of the first label and of every text that label reads.

#include <string>

namespace norva_ocr::text {

// Reads the dictionary at `path`: a regular file of at most io::kMaxDictionaryBytes
// (norva_ocr/file_limits.hpp). False with `problem` saying why when the file cannot be used
// (missing, not a regular file, too large, unreadable); the caller reports that in its own
// words. When bytes had to be replaced, one warning names the file and the first line
// (1-based) that held an ill-formed sequence.
bool read_dictionary_text(const std::string& path, std::string& text, std::string& problem);

}  // namespace norva_ocr::text
