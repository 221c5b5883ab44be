#pragma once
// The host stand-in for the compiled shader library is a small text file that lists the
// compute functions the library provides, one name per line, after a header line; blank
// lines and lines starting with '#' are ignored. It never holds code.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace norva_ocr::apple::platform::detail {

inline constexpr std::string_view kLibraryHeader = "norva-metallib 1";
inline constexpr size_t kMaxLibraryFileBytes = 64 * 1024;
inline constexpr size_t kMaxFunctionNameLength = 128;

// The function names the file lists, in file order; false with `error` set when the text is
// not such a file (wrong header, a line that is not a name, a name listed twice, no name,
// a NUL byte, or more than kMaxLibraryFileBytes).
bool parse_library_file(std::string_view text, std::vector<std::string>& names,
                        std::string& error);

}  // namespace norva_ocr::apple::platform::detail
