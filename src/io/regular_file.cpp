#include "io/regular_file.hpp"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace norva_ocr::io {

namespace {

std::string errno_text(const char* what, int error) {
  return std::string(what) + " (" + std::generic_category().message(error) + ")";
}

std::string kind_problem(mode_t mode) {
  const char* kind = "not a file";
  if (S_ISDIR(mode)) kind = "a directory";
  else if (S_ISFIFO(mode)) kind = "a named pipe";
  else if (S_ISCHR(mode)) kind = "a character device";
  else if (S_ISBLK(mode)) kind = "a block device";
  else if (S_ISSOCK(mode)) kind = "a socket";
  return std::string("not a regular file (") + kind + ")";
}

std::string size_problem(uint64_t size, uint64_t max_bytes) {
  return "too large (" + std::to_string(size) + " bytes; the limit is " + std::to_string(max_bytes) + ")";
}

std::string status_problem(const struct stat& st, uint64_t max_bytes) {
  if (!S_ISREG(st.st_mode)) return kind_problem(st.st_mode);
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size > max_bytes) return size_problem(size, max_bytes);
  return {};
}

// A script run from another folder than the one its relative paths assume gets the folder
// they were taken from, not a bare "no such file".
std::string missing_problem(const std::string& path) {
  if (path.front() == '/') return kNoSuchFile;
  std::error_code ec;
  const std::string folder = std::filesystem::current_path(ec).string();
  if (ec) return kNoSuchFile;
  return std::string(kNoSuchFile) + " (a relative path, taken from the current folder " + folder + ")";
}

std::string path_problem(const std::string& path, uint64_t max_bytes) {
  if (path.empty()) return "no path given";
  // The system calls would read the path only up to the null byte: another file.
  if (path.find('\0') != std::string::npos) return "the path holds a null byte";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int error = errno;
    struct stat link {};
    if (error == ENOENT && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
      return "a link to a missing file";
    if (error == ENOENT) return missing_problem(path);
    return errno_text("unreadable", error);
  }
  return status_problem(st, max_bytes);
}

// An open descriptor of the checked file, or -1 with `problem` set.
int open_checked(const std::string& path, uint64_t max_bytes, std::string& problem) {
  problem = path_problem(path, max_bytes);
  if (!problem.empty()) return -1;
  // Non-blocking: should the path have become a pipe since it was looked at, the open still
  // returns at once and the check below refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    problem = errno_text("unreadable", errno);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) problem = errno_text("unreadable", errno);
  else problem = status_problem(st, max_bytes);
  if (problem.empty()) return fd;
  ::close(fd);
  return -1;
}

}  // namespace

bool is_missing(const std::string& problem) { return problem.rfind(kNoSuchFile, 0) == 0; }

std::string regular_file_problem(const std::string& path, uint64_t max_bytes) {
  std::string problem;
  const int fd = open_checked(path, max_bytes, problem);
  if (fd >= 0) ::close(fd);
  return problem;
}

bool read_regular_file(const std::string& path, uint64_t max_bytes, std::string& contents, std::string& problem) {
  contents.clear();
  const int fd = open_checked(path, max_bytes, problem);
  if (fd < 0) return false;
  // Read to the end rather than to the size seen: files of /proc show size 0, and a file may
  // change while it is read. One byte past the limit tells a file that grew too large.
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      problem = errno_text("read failed", errno);
      break;
    }
    if (n == 0) break;
    if (static_cast<uint64_t>(n) > max_bytes - contents.size()) {
      problem = size_problem(contents.size() + static_cast<uint64_t>(n), max_bytes);
      break;
    }
    contents.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  if (problem.empty()) return true;
  contents.clear();
  return false;
}

}  // namespace norva_ocr::io
