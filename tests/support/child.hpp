#pragma once
// Settings are read once per process, so tests of environment-dependent behaviour run in a
// fresh child process (the test main selects gtest's threadsafe death-test style, which
// re-executes the test binary).
//
//   EXPECT_EXIT(norva_test::in_child([] { setenv(...); ...; return failure_or_empty; }),
//               ::testing::ExitedWithCode(0), "");

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/resource.h>
#include <unistd.h>

namespace norva_test {

// Runs `body` and exits: 0 when it returned an empty string, 1 (printing it) otherwise.
template <typename F>
[[noreturn]] void in_child(F body) {
  std::string failure = body();
  if (!failure.empty()) std::fprintf(stderr, "child check failed: %s\n", failure.c_str());
  std::fflush(stderr);
  std::_Exit(failure.empty() ? 0 : 1);
}

// Captures what `fn` writes to file descriptor `fd` (1 or 2), through a temporary file since
// the death test machinery already holds gtest's own capturer. Both stdio streams are flushed
// around `fn` so that nothing buffered before or during it lands on the wrong side.
// Caps this process's address space at what it maps now plus `extra` bytes, so that a large
// allocation in the child fails as it would on a machine short of memory.
inline void limit_address_space_to_current_plus(size_t extra) {
  rlimit limit{};
  getrlimit(RLIMIT_AS, &limit);
  unsigned long pages = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%lu", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  limit.rlim_cur = pages * static_cast<size_t>(sysconf(_SC_PAGESIZE)) + extra;
  setrlimit(RLIMIT_AS, &limit);
}

template <typename F>
std::string capture_fd(int fd, F fn) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::FILE* tmp = std::tmpfile();
  const int saved = dup(fd);
  dup2(fileno(tmp), fd);
  fn();
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(saved, fd);
  close(saved);
  std::string out;
  std::rewind(tmp);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, tmp)) > 0) out.append(buf, n);
  std::fclose(tmp);
  return out;
}

template <typename F>
std::string capture_stderr(F fn) {
  return capture_fd(2, fn);
}

template <typename F>
std::string capture_stdout(F fn) {
  return capture_fd(1, fn);
}

}  // namespace norva_test
