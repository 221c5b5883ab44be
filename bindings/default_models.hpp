#pragma once
// The default models that travel with the module, in the folder "_norvaocr.models" beside it.

#include <nanobind/nanobind.h>

namespace norva_py {

// Tells the engine where the installed table model is, for load_structure() without settings.
void use_installed_table_model();

void define_default_models(nanobind::module_& m);

}  // namespace norva_py
