// libFuzzer harness: the LaTeX clean-up against the regular-expression version it replaced,
// byte for byte, and the UTF-8 repair that runs before it on the recognition path: its output,
// and the clean-up of that output, must be well-formed UTF-8. Inputs stay short (-max_len)
// because the reference is quadratic.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "analysis/formula/ppformulanet/latex_post_process.hpp"
#include "tests/analysis/formula/ppformulanet/latex_post_process_reference.hpp"
#include "text/utf8.hpp"

namespace {

// Decodes each sequence by its bit pattern and checks the value, independently of the table
// of byte ranges that the repair uses: shortest form, no surrogate, at most U+10FFFF.
bool well_formed(const std::string& s) {
  struct Form {
    unsigned char mask, pattern;
    size_t length;
    uint32_t least;
  };
  static constexpr Form kForms[] = {
      {0x80, 0x00, 1, 0}, {0xE0, 0xC0, 2, 0x80}, {0xF0, 0xE0, 3, 0x800}, {0xF8, 0xF0, 4, 0x10000}};
  for (size_t i = 0; i < s.size();) {
    const auto lead = static_cast<unsigned char>(s[i]);
    const Form* form = nullptr;
    for (const Form& f : kForms)
      if ((lead & f.mask) == f.pattern) form = &f;
    if (form == nullptr || i + form->length > s.size()) return false;
    uint32_t cp = lead & static_cast<unsigned char>(~form->mask);
    for (size_t k = 1; k < form->length; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < form->least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += form->length;
  }
  return true;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  if (norva_ocr::formula::latex_post_process(in) != latex_reference::latex_post_process(in))
    fail("the scans and the regular expressions disagree");
  const std::string repaired = norva_ocr::text::repair_utf8(in);
  if (!well_formed(repaired)) fail("the repair left ill-formed UTF-8");
  if (well_formed(in) != (repaired == in)) fail("the repair changed well-formed text, or kept ill-formed");
  if ((norva_ocr::text::find_ill_formed_utf8(in) == std::string::npos) != well_formed(in))
    fail("the validator and the decoder disagree");
  if (!well_formed(norva_ocr::formula::latex_post_process(repaired)))
    fail("the clean-up broke well-formed UTF-8");
  return 0;
}
