#pragma once
// A per-user task limit (RLIMIT_NPROC) that bites, for tests of what a process does when it
// may start only so many threads. The kernel does not enforce the limit for root, so a child
// running as root first becomes a user of its own: a user id that no other process has, so
// that the tasks it counts are this test's alone. It keeps the one capability of reading and
// writing files whatever their modes (the models may sit where only root may read), and none
// of those that lift the limit.
//
//   EXPECT_EXIT(norva_test::in_child([] {
//                 if (std::string why = norva_test::become_own_user(); !why.empty()) return why;
//                 norva_test::TaskHolder other(20);  // another process of the same user
//                 norva_test::limit_user_tasks(...);
//                 ...
//               }), ::testing::ExitedWithCode(0), "");

#include <grp.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

namespace norva_test {

// Whether become_own_user can work here: it needs root.
inline bool can_become_own_user() { return geteuid() == 0; }

// Switches this process (it must have one thread) to a user id of its own, keeping only
// CAP_DAC_OVERRIDE. "" on success, else what failed.
inline std::string become_own_user() {
  if (!can_become_own_user()) return "needs root";
  const uid_t id = 50000 + static_cast<uid_t>(getpid() % 10000);
  if (prctl(PR_SET_KEEPCAPS, 1) != 0) return "PR_SET_KEEPCAPS failed";
  if (setgroups(0, nullptr) != 0 || setresgid(id, id, id) != 0 || setresuid(id, id, id) != 0)
    return "cannot switch to user " + std::to_string(id);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[2] = {};
  caps[0].effective = caps[0].permitted = 1u << CAP_DAC_OVERRIDE;
  if (syscall(SYS_capset, &header, caps) != 0) return "capset failed";
  return {};
}

// The threads of this process, as /proc/self/status counts them.
inline int own_threads() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// Lets this process's user have at most `tasks` tasks (threads of every process) when this
// process starts another. false when refused.
inline bool limit_user_tasks(long tasks) {
  const rlimit limit{static_cast<rlim_t>(tasks), static_cast<rlim_t>(tasks)};
  return setrlimit(RLIMIT_NPROC, &limit) == 0;
}

// Another process of this process's user, holding `threads` threads besides its own until
// this object is destroyed (or this process ends): tasks the user has that this process does
// not see among its own.
class TaskHolder {
 public:
  explicit TaskHolder(int threads) {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (int i = 0; i < threads; ++i) std::thread([] { pause(); }).detach();
      const char byte = 1;
      (void)!write(ready[1], &byte, 1);
      for (;;) pause();
    }
    char byte = 0;
    close(ready[1]);
    held_ = pid_ > 0 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
  }
  ~TaskHolder() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  TaskHolder(const TaskHolder&) = delete;
  TaskHolder& operator=(const TaskHolder&) = delete;

  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

}  // namespace norva_test
