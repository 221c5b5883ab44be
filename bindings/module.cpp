// The _norvaocr extension module.
#include <nanobind/nanobind.h>

namespace nb = nanobind;

NB_MODULE(_norvaocr, m) {
  m.doc() = "norvaocr document OCR engine";
  m.attr("__version__") = "0.2.0";
}
