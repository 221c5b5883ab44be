#pragma once
// The one gate in front of every file the engine opens by path: models, dictionaries,
// tokenizers, decoder weights, routing files, exported graphs and package manifests. The path
// must name a regular file once links are followed. Anything else is refused before it is
// opened: opening a named pipe blocks until some writer opens it (for good, when none does), and
// a device such as /dev/zero reads without end.
//
// Depends on nothing but the C and C++ libraries, so the targets that build single sources of
// the engine (fuzzers, the graph builder's own test) can link it.

#include <cstdint>
#include <string>

namespace norva_ocr::io {

inline constexpr uint64_t kAnySize = UINT64_MAX;
// The problem of a path at which nothing is (not even a link), for callers that treat a file
// that is absent apart from one that is there but unusable.
inline constexpr const char* kNoSuchFile = "no such file";

// Empty when `path` names a regular file of at most `max_bytes` that this process can open for
// reading. Otherwise why not, worded to follow the path in a log line: "no such file" (for a
// relative path, followed by the current folder it was taken from), "a link
// to a missing file", "not a regular file (a named pipe)", "too large (5000000 bytes; the limit
// is 4194304)", "unreadable (Permission denied)", "the path holds a null byte", "no path given".
// The file is looked at (stat) before it is opened; the open that tests readability does not
// block, and the file is checked again once open, in case the path changed in between.
std::string regular_file_problem(const std::string& path, uint64_t max_bytes = kAnySize);

// Whether a problem above says that nothing is at the path.
bool is_missing(const std::string& problem);

// The whole file into `contents`, after the same checks; a file that grows past `max_bytes`
// while it is read is refused too. False with `problem` set (as above, or "read failed (...)")
// on any failure; `contents` is then left empty.
bool read_regular_file(const std::string& path, uint64_t max_bytes, std::string& contents, std::string& problem);

}  // namespace norva_ocr::io
