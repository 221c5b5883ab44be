#pragma once
// Tests on decoded formula text: degenerate repetitive decodes, and CJK code point counts
// from which the pipeline derives its CJK hint.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norva_ocr::formula {

// True for more than 239 ids, more than 1,499 bytes of text, or at least 50 ids of which
// fewer than a quarter of the id triples are distinct.
bool formula_is_mode_collapsed(const std::vector<int64_t>& ids, const std::string& text);

// (CJK code points, all code points read) over a tolerant UTF-8 walk: a cut-off sequence ends
// the count, a broken or stray byte is skipped.
std::pair<int, int> cjk_stats(std::string_view utf8);

bool text_has_cjk(std::string_view utf8);

}  // namespace norva_ocr::formula
