#include "apple/platform/host_library_file.hpp"

#include <algorithm>
#include <unordered_set>

namespace norva_ocr::apple::platform::detail {

namespace {

bool is_function_name(std::string_view s) {
  if (s.empty() || s.size() > kMaxFunctionNameLength) return false;
  // An ASCII letter or underscore, then letters, digits or underscores, so "2d" or "a-b" is
  // rejected.
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  auto alnum = [&](char c) { return alpha(c) || (c >= '0' && c <= '9'); };
  return alpha(s[0]) && std::all_of(s.begin() + 1, s.end(), alnum);
}

std::string printable(std::string_view s) {
  std::string out;
  // Error text keeps at most 40 characters, with control and non-ASCII bytes shown as '?'.
  for (char c : s.substr(0, 40)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  return out;
}

}  // namespace

bool parse_library_file(std::string_view text, std::vector<std::string>& names,
                        std::string& error) {
  names.clear();
  if (text.size() > kMaxLibraryFileBytes) {
    error = "larger than " + std::to_string(kMaxLibraryFileBytes) + " bytes";
    return false;
  }
  if (text.find('\0') != std::string_view::npos) {
    error = "not a text file (NUL byte)";
    return false;
  }
  // The views point into the caller's text, which outlives the loop, so duplicate checks copy
  // nothing.
  std::unordered_set<std::string_view> seen;
  bool header_seen = false;
  size_t line_no = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Blank and comment lines are counted too, so reported numbers match the file's own lines.
    ++line_no;
    // Dropping a trailing CR lets CRLF files parse like LF ones.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    const std::string where = "line " + std::to_string(line_no) + ": ";
    if (!header_seen) {
      if (line != kLibraryHeader) {
        error = where + "expected '" + std::string(kLibraryHeader) + "'";
        return false;
      }
      header_seen = true;
      continue;
    }
    if (!is_function_name(line)) {
      error = where + "'" + printable(line) + "' is not a function name";
      return false;
    }
    if (!seen.insert(line).second) {
      error = where + "function '" + std::string(line) + "' listed twice";
      return false;
    }
    names.emplace_back(line);
  }
  if (!header_seen) {
    error = "empty file, expected '" + std::string(kLibraryHeader) + "'";
    return false;
  }
  if (names.empty()) {
    error = "lists no function";
    return false;
  }
  return true;
}

}  // namespace norva_ocr::apple::platform::detail
