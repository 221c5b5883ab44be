#pragma once
// The default models that travel with the module, in the folder "_norvaocr.models" beside it.

#include <nanobind/nanobind.h>

namespace norva_py {

// Tells the engine where the installed table and reading-order models are: the table model for
// load_structure() without settings, the order model for run_with_layout(order="learned").
void use_installed_table_model();

void define_default_models(nanobind::module_& m);

}  // namespace norva_py
