#include "engine/usable_cores.hpp"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

namespace norva_ocr::engine {
namespace {

std::string_view trimmed(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// A whole decimal number that fits 64 bits; false for anything else, a sign included.
bool parse_count(std::string_view text, uint64_t& out) {
  text = trimmed(text);
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool is_directory(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

// `base`, then `base` joined with each longer prefix of `path`, the cgroup's own directory
// last. A path that climbs out with ".." (a cgroup outside our namespace) gives `base` alone.
std::vector<std::string> directories_down(const std::string& base, std::string_view path) {
  std::vector<std::string> dirs{base};
  std::string dir = base;
  size_t at = 0;
  while (at <= path.size()) {
    const size_t slash = std::min(path.find('/', at), path.size());
    const std::string_view part = path.substr(at, slash - at);
    at = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return {base};
    dir += "/";
    dir += part;
    dirs.push_back(dir);
  }
  return dirs;
}

// The smallest quota over the directories; `read` gives one directory's (0 = none).
template <typename Read>
int smallest_quota(const std::vector<std::string>& dirs, Read read) {
  int best = 0;
  for (const std::string& dir : dirs) {
    const int cores = read(dir);
    if (cores > 0 && (best == 0 || cores < best)) best = cores;
  }
  return best;
}

int v2_quota(const std::string& dir) {
  const std::string text = read_file(dir + "/cpu.max");
  const std::string_view line = trimmed(text);
  const size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return 0;
  return detail::quota_cores(line.substr(0, blank), line.substr(blank + 1));
}

int v1_quota(const std::string& dir) {
  return detail::quota_cores(read_file(dir + "/cpu.cfs_quota_us"), read_file(dir + "/cpu.cfs_period_us"));
}

bool has_cpu_controller(std::string_view controllers) {
  size_t at = 0;
  while (at <= controllers.size()) {
    const size_t comma = std::min(controllers.find(',', at), controllers.size());
    if (controllers.substr(at, comma - at) == "cpu") return true;
    at = comma + 1;
  }
  return false;
}

int affinity_cpus() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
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
  return static_cast<int>(std::thread::hardware_concurrency());
}

int compute_usable_cores() {
  int quota = 0;
#if defined(__linux__)
  quota = detail::cgroup_quota_cores("/sys/fs/cgroup", read_file("/proc/self/cgroup"));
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
  if (!parse_count(quota, q) || !parse_count(period, p) || q == 0 || p == 0) return 0;
  const uint64_t cores = q / p + (q % p != 0 ? 1 : 0);
  return cores > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(cores);
}

int cgroup_quota_cores(const std::string& root, std::string_view self_cgroup) {
  std::string_view v1_controllers, v1_path, v2_path = "/";
  bool v1 = false;
  while (!self_cgroup.empty()) {
    const size_t newline = std::min(self_cgroup.find('\n'), self_cgroup.size());
    const std::string_view line = self_cgroup.substr(0, newline);
    self_cgroup.remove_prefix(std::min(newline + 1, self_cgroup.size()));
    // "hierarchy:controllers:path"; the path itself may hold ':'.
    const size_t first = line.find(':');
    const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view hierarchy = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    if (hierarchy == "0" && controllers.empty()) {
      v2_path = path;
    } else if (!v1 && has_cpu_controller(controllers)) {
      v1 = true;
      v1_controllers = controllers;
      v1_path = path;
    }
  }
  if (v1) {
    // The hierarchy is mounted under its controller list ("cpu,cpuacct"), often with a "cpu"
    // link beside it.
    for (const std::string& mount : {root + "/" + std::string(v1_controllers), root + "/cpu"})
      if (is_directory(mount)) return smallest_quota(directories_down(mount, v1_path), v1_quota);
  }
  return smallest_quota(directories_down(root, v2_path), v2_quota);
}

int usable_cores(int affinity_cpus, int quota) {
  const int cores = quota > 0 ? std::min(affinity_cpus, quota) : affinity_cpus;
  return std::max(cores, 1);
}

}  // namespace detail
}  // namespace norva_ocr::engine
