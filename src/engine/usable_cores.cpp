/*
 * Counts the cores this process may run on: the CPUs of its affinity mask, capped by the smallest
 * CPU quota of its cgroup directory and the parents read with it. compute_usable_cores reads
 * /proc/self/cgroup, lets cgroup_quota_cores pick the v1 or v2 files, and joins that quota with
 * affinity_cpus in detail::usable_cores. usable_cores keeps the result in a function-local static,
 * so the files are read once per process.
 */
#include "engine/usable_cores.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

#include "engine/cgroup_files.hpp"

namespace norva_ocr::engine {
namespace {

// The smallest quota over the directories; `read` gives one directory's (0 = none).
template <typename Read>
int smallest_quota(const std::vector<std::string>& dirs, Read read) {
  // 0 stands for no quota seen yet, and a directory that gives 0 never replaces a real one: quotas
  // 0, 4, 2 give 2.
  int best = 0;
  for (const std::string& dir : dirs) {
    const int cores = read(dir);
    if (cores > 0 && (best == 0 || cores < best)) best = cores;
  }
  return best;
}

int v2_quota(const std::string& dir) {
  const std::string text = cgroup::read_file(dir + "/cpu.max");
  const std::string_view line = cgroup::trimmed(text);
  // cpu.max holds "quota period", such as "150000 100000"; a line without a blank gives no cap.
  const size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return 0;
  return detail::quota_cores(line.substr(0, blank), line.substr(blank + 1));
}

int v1_quota(const std::string& dir) {
  return detail::quota_cores(cgroup::read_file(dir + "/cpu.cfs_quota_us"),
                             cgroup::read_file(dir + "/cpu.cfs_period_us"));
}

int affinity_cpus() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  // The call fails when the kernel's mask is larger than the set passed, so the loop retries with
  // doubled sizes.
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  // More CPUs than a cpu_set_t holds: ask with growing sets.
  for (int cpus = 2 * CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* big = CPU_ALLOC(cpus);
    if (big == nullptr) break;
    const size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, big);
    const bool ok = sched_getaffinity(0, size, big) == 0;
    const int count = ok ? CPU_COUNT_S(size, big) : 0;
    CPU_FREE(big);
    if (ok) return count;
  }
#endif
  // hardware_concurrency may give 0, which detail::usable_cores raises to 1.
  return static_cast<int>(std::thread::hardware_concurrency());
}

int compute_usable_cores() {
  int quota = 0;
#if defined(__linux__)
  quota = detail::cgroup_quota_cores("/sys/fs/cgroup", cgroup::read_file("/proc/self/cgroup"));
#endif
  return detail::usable_cores(affinity_cpus(), quota);
}

}  // namespace

int usable_cores() {
  static const int cores = compute_usable_cores();
  return cores;
}

namespace detail {

int quota_cores(std::string_view quota, std::string_view period) {
  uint64_t q = 0, p = 0;
  if (!cgroup::parse_count(quota, q) || !cgroup::parse_count(period, p) || q == 0 || p == 0) return 0;
  // Rounded up: 150000 over 100000 leaves a remainder, so 2 cores.
  const uint64_t cores = q / p + (q % p != 0 ? 1 : 0);
  return cores > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(cores);
}

int cgroup_quota_cores(const std::string& root, std::string_view self_cgroup) {
  const cgroup::ControllerDirs cpu = cgroup::controller_dirs(root, self_cgroup, "cpu");
  return cpu.v1 ? smallest_quota(cpu.dirs, v1_quota) : smallest_quota(cpu.dirs, v2_quota);
}

int usable_cores(int affinity_cpus, int quota) {
  // Affinity 16 with quota 2 gives 2; quota 0 keeps 16.
  const int cores = quota > 0 ? std::min(affinity_cpus, quota) : affinity_cpus;
  return std::max(cores, 1);
}

}  // namespace detail
}  // namespace norva_ocr::engine
