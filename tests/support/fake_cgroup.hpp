#pragma once
// A fake cgroup file system: a temporary directory standing in for /sys/fs/cgroup, removed
// with the object, for the readers that take the cgroup root as an argument.

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.hpp"

namespace norva_test {

class FakeCgroupFs {
 public:
  const std::string& root() const { return dir_.path(); }

  // Writes `text` to the file at `relative` below the root, making its directories.
  void write(const std::string& relative, const std::string& text) const {
    const std::filesystem::path path = std::filesystem::path(root()) / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  void remove(const std::string& relative) const { std::filesystem::remove(std::filesystem::path(root()) / relative); }

 private:
  TempDir dir_{"cgroup"};
};

}  // namespace norva_test
