// libFuzzer harness: the LaTeX clean-up against the regular-expression version it replaced,
// byte for byte. Inputs stay short (-max_len) because the reference is quadratic.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "analysis/formula/ppformulanet/latex_post_process.hpp"
#include "tests/analysis/formula/ppformulanet/latex_post_process_reference.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  if (norva_ocr::formula::latex_post_process(in) != latex_reference::latex_post_process(in)) {
    std::fprintf(stderr, "the scans and the regular expressions disagree\n");
    std::abort();
  }
  return 0;
}
