// libFuzzer harness for the host shader-library file parser: the file is found at run time,
// so its bytes are outside input. Built and run by run_library_file_fuzz.sh, not by CI.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "apple/platform/host_library_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norva_ocr::apple::platform::detail;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> names;
  std::string error;
  const bool ok = parse_library_file(text, names, error);
  // What an accepted file promises its users.
  if (ok) {
    if (names.empty() || !error.empty()) std::abort();
    std::unordered_set<std::string> seen;
    for (const std::string& n : names)
      if (n.empty() || n.size() > kMaxFunctionNameLength || !seen.insert(n).second) std::abort();
  } else if (error.empty()) {
    std::abort();
  }
  return 0;
}
