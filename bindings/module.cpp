// The _norvaocr extension module: a thin client of the engine library.
#include <iostream>

#include "bindings.hpp"
#include "default_models.hpp"
#include "engine_calls.hpp"

NB_MODULE(_norvaocr, m) {
  m.doc() = "NorvaOCR: the nanobind binding of the native OCR engine.";
  m.attr("__version__") = "0.2.0";
  // Standard output is the caller's: the engine logs to standard error. Left unit-buffered all
  // the same, so that anything C++ ever writes there lands in order with what the caller prints.
  std::cout.setf(std::ios::unitbuf);
  norva_py::share_runtime_opt_out();
  norva_py::define_module_functions(m);
  norva_py::define_default_models(m);
  norva_py::define_item(m);
  norva_py::define_layout_results(m);
  norva_py::define_pipeline(m);
  norva_py::register_exit_wait();
  norva_py::use_installed_table_model();
}
