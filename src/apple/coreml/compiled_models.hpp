#pragma once
// Compiled model packages, process-wide: each package path is compiled once and its
// compiled location kept for the life of the process. Failures are not kept, so a package
// fixed on disk compiles on the next request.

#include <string>

namespace norva_ocr::apple {

// The compiled location of `package`; empty when it does not compile (logged as
// "[apple] CoreML compile failed for <package>: <reason>"). The cache mutex is held for the
// whole call, compilation included, so one package is never compiled twice at once.
std::string coreml_compiled_url(const std::string& package);

}  // namespace norva_ocr::apple
