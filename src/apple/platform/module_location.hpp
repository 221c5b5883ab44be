#pragma once
// Platform seam: where the program's files are, so run-time data (the shader library) is
// found beside the code that needs it. Implemented with the dynamic loader (dladdr) and the
// process's executable path (host_module_location.cpp).

#include <string>

namespace norva_ocr::apple::platform {

// Directory of the main executable of the process; empty when it cannot be told.
std::string executable_directory();

// Directory of the loaded image (executable or shared module) holding the Apple backend;
// empty when it cannot be told.
std::string module_directory();

}  // namespace norva_ocr::apple::platform
