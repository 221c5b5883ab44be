#pragma once
// The cores this process may run on: the CPUs of its affinity mask, capped by the CPU quota of
// its cgroup. Thread defaults are capped by it, because a container limited to one CPU by a
// quota still sees every host CPU in its affinity mask.

#include <string>
#include <string_view>

namespace norva_ocr::engine {

// Computed on the first call and kept for the life of the process; at least 1.
int usable_cores();

namespace detail {

// Whole cores granted by a CPU quota: quota / period rounded up. 0 (no cap) when the quota is
// "max" (cgroup v2) or negative (v1 "-1"), when either text is not a whole decimal number
// (white space around it allowed) or does not fit 64 bits, or when the period is 0.
int quota_cores(std::string_view quota, std::string_view period);

// The CPU quota, in whole cores, of the cgroup named for this process in `self_cgroup` (the
// text of /proc/self/cgroup), read from the files under `root` (normally /sys/fs/cgroup); 0
// when none is set or nothing can be read. A v1 "cpu" controller line is used when its
// hierarchy is mounted under `root` ("cpu.cfs_quota_us", "cpu.cfs_period_us"), otherwise the
// v2 line ("0::/path", "cpu.max"). The cgroup's directory and every parent up to `root` are
// read, and the smallest quota wins, since a parent's quota binds its children; a directory
// that is missing (the path as seen from another cgroup namespace) is skipped, so `root`
// itself is always read.
int cgroup_quota_cores(const std::string& root, std::string_view self_cgroup);

// The affinity count, capped by `quota` when it is above 0; at least 1.
int usable_cores(int affinity_cpus, int quota);

}  // namespace detail
}  // namespace norva_ocr::engine
