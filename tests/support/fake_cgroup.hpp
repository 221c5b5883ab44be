#pragma once
// A fake cgroup file system: a temporary directory standing in for /sys/fs/cgroup, removed
// with the object, for the readers that take the cgroup root as an argument.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace norva_test {

class FakeCgroupFs {
 public:
  FakeCgroupFs() {
    std::string pattern = (std::filesystem::temp_directory_path() / "norva_cgroup_XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) root_ = pattern;
  }
  ~FakeCgroupFs() {
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  FakeCgroupFs(const FakeCgroupFs&) = delete;
  FakeCgroupFs& operator=(const FakeCgroupFs&) = delete;

  const std::string& root() const { return root_; }

  // Writes `text` to the file at `relative` below the root, making its directories.
  void write(const std::string& relative, const std::string& text) const {
    const std::filesystem::path path = std::filesystem::path(root_) / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  void remove(const std::string& relative) const { std::filesystem::remove(std::filesystem::path(root_) / relative); }

 private:
  std::string root_;
};

}  // namespace norva_test
