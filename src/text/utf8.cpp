#include "text/utf8.hpp"

namespace norva_ocr::text {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Sequence {
  size_t length;  // well-formed: the whole sequence; ill-formed: its maximal subpart (>= 1)
  bool well_formed;
};

// The sequence at the start of `s` (not empty). Only the second byte has a range of its
// own (it is what excludes overlong forms, surrogates and values above U+10FFFF); later
// bytes are any continuation byte.
Sequence sequence_at(std::string_view s) {
  const auto lead = static_cast<unsigned char>(s[0]);
  if (lead < 0x80) return {1, true};
  size_t n = 0;
  unsigned char second_lo = 0x80, second_hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    if (lead == 0xE0) second_lo = 0xA0;
    if (lead == 0xED) second_hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    if (lead == 0xF0) second_lo = 0x90;
    if (lead == 0xF4) second_hi = 0x8F;
  } else {
    return {1, false};  // a continuation byte, C0, C1 or F5..FF never leads a sequence
  }
  size_t k = 1;
  for (; k < n && k < s.size(); ++k) {
    const auto c = static_cast<unsigned char>(s[k]);
    const unsigned char lo = k == 1 ? second_lo : 0x80;
    const unsigned char hi = k == 1 ? second_hi : 0xBF;
    if (c < lo || c > hi) break;
  }
  return {k, k == n};
}

}  // namespace

size_t find_ill_formed_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    const Sequence seq = sequence_at(bytes.substr(i));
    if (!seq.well_formed) return i;
    i += seq.length;
  }
  return std::string_view::npos;
}

std::string repair_utf8(std::string_view bytes) {
  size_t i = find_ill_formed_utf8(bytes);
  if (i == std::string_view::npos) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  out.append(bytes.substr(0, i));
  while (i < bytes.size()) {
    const Sequence seq = sequence_at(bytes.substr(i));
    if (seq.well_formed) out.append(bytes.substr(i, seq.length));
    else out.append(kReplacement);
    i += seq.length;
  }
  return out;
}

}  // namespace norva_ocr::text
