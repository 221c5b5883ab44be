#pragma once
// Well-formed UTF-8, as Unicode's table of well-formed byte sequences defines it, and the
// repair of text that is not: every maximal subpart of an ill-formed sequence becomes one
// U+FFFD, so C0 80 gives two replacements, E0 80 80 three and a cut-short E2 82 one.
// Overlong forms, surrogates (ED A0..BF) and values above U+10FFFF are all ill-formed.

#include <cstddef>
#include <string>
#include <string_view>

namespace norva_ocr::text {

// Offset of the first byte that does not begin a well-formed sequence; npos when none.
size_t find_ill_formed_utf8(std::string_view bytes);

// `bytes` with each ill-formed part replaced by U+FFFD (EF BF BD); well-formed input comes
// back unchanged.
std::string repair_utf8(std::string_view bytes);

// The byte-order mark that Windows editors put before UTF-8 text. It is no text of the file's:
// kept, it would cling to whatever the first line holds.
inline constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

// Removes one leading byte-order mark from `text`, as Python's "utf-8-sig" codec does; a
// second one stays, as text.
void drop_utf8_bom(std::string& text);

}  // namespace norva_ocr::text
