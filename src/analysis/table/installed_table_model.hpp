#pragma once
// A table model installed with the program (the Python module's own copy), for users who name
// none: without a routing file or table variable, tables are routed to it, and the recognizer
// takes it when the working directory has no model at its default path either.

#include <string>

namespace norva_ocr::table {

// The installed encoder, with its decoder weights and structure dictionary beside it under the
// names the recognizer derives. Set once, before pipelines load structure recognizers.
void set_installed_encoder(std::string path);

// The installed encoder when one was set and the file is there; else "".
std::string installed_encoder();

}  // namespace norva_ocr::table
