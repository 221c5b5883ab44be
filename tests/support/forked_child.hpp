#pragma once
// Runs a check in a child made by fork() alone, without exec: the child starts from a copy of
// this process, objects, locks and all, with only the calling thread. For tests of what a
// forked child can still do with objects whose threads stayed in the parent.
//
//   EXPECT_EQ(norva_test::in_forked_child([&] { ...; return failure_or_empty; }), "");

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace norva_test {

// The child's failure text ("" when `body` returned ""), or what went wrong with the child:
// killed by a signal, or still running after `seconds` (then it is killed: a hang).
template <typename F>
std::string in_forked_child(F body, int seconds = 60) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    close(fds[0]);
    const std::string failure = body();
    const char* p = failure.data();
    for (size_t left = failure.size(); left > 0;) {
      const ssize_t n = write(fds[1], p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
    _exit(failure.empty() ? 0 : 1);  // no exit handlers: the child checks, nothing more
  }
  close(fds[1]);
  std::string failure;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  bool hung = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      hung = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[512];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;  // the child closed its end: it has exited
    failure.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (hung) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (hung) return "the child hung: killed after " + std::to_string(seconds) + " s";
  if (WIFSIGNALED(status)) return "the child died of signal " + std::to_string(WTERMSIG(status));
  if (WEXITSTATUS(status) != 0 && failure.empty()) return "the child exited with " + std::to_string(WEXITSTATUS(status));
  return failure;
}

}  // namespace norva_test
