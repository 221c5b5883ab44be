/*
 * Walks the bytes one sequence at a time with utf8_sequence_at. find_ill_formed_utf8 stops at the
 * first part that is not well formed. repair_utf8 copies the well-formed prefix whole, then copies
 * each later part or swaps it for U+FFFD.
 */
#include "text/utf8.hpp"

#include "norva_ocr/utf8_sequence.hpp"

namespace norva_ocr::text {

size_t find_ill_formed_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    const Utf8Sequence seq = utf8_sequence_at(bytes.substr(i));
    if (!seq.well_formed) return i;
    i += seq.length;
  }
  return std::string_view::npos;
}

std::string repair_utf8(std::string_view bytes) {
  size_t i = find_ill_formed_utf8(bytes);
  // Well-formed input is copied back as it is, without walking it a second time.
  if (i == std::string_view::npos) return std::string(bytes);
  std::string out;
  // The +8 is headroom: each replaced byte grows the output by two.
  out.reserve(bytes.size() + 8);
  out.append(bytes.substr(0, i));
  while (i < bytes.size()) {
    const Utf8Sequence seq = utf8_sequence_at(bytes.substr(i));
    if (seq.well_formed) out.append(bytes.substr(i, seq.length));
    else out.append(kReplacementCharacter);
    // The step is seq.length whether or not the part was well formed, so each ill-formed part
    // gives exactly one U+FFFD.
    i += seq.length;
  }
  return out;
}

void drop_utf8_bom(std::string& text) {
  if (text.starts_with(kUtf8ByteOrderMark)) text.erase(0, kUtf8ByteOrderMark.size());
}

}  // namespace norva_ocr::text
