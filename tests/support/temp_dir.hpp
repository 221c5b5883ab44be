#pragma once
// Files that tests write go in a folder of their own under the temporary folder the run was
// given (TEST_TMPDIR, else TMPDIR, else /tmp; never a fixed path), which the object removes with
// everything in it, also when the test fails or throws. The test main (support/main.cpp) points
// both variables at a folder of the process's own, removed when the tests end: a test re-run in
// a child process for EXPECT_EXIT ends there with _exit, so what its fixture made can only go
// with that folder.
//
//   norva_test::TempDir dir("dict");
//   const std::string path = dir.write("short_dict.txt", "a\nb\n");

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace norva_test {

inline std::filesystem::path temp_root() {
  for (const char* name : {"TEST_TMPDIR", "TMPDIR"})
    if (const char* v = std::getenv(name); v != nullptr && v[0] != '\0') return v;
  return "/tmp";
}

class TempDir {
 public:
  explicit TempDir(const std::string& tag = "test") {
    std::string pattern = (temp_root() / ("norva_" + tag + "_XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("cannot make a temporary folder like " + pattern);
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the folder.
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes `body` to `name` inside the folder and returns its path.
  std::string write(const std::string& name, const std::string& body) const {
    const std::string path = file(name);
    std::ofstream(path, std::ios::binary) << body;
    return path;
  }

 private:
  std::string path_;
};

}  // namespace norva_test
