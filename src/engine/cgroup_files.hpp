#pragma once
// Reading a controller's files for this process's cgroup, on either layout: a v1 hierarchy of
// its own (mounted under the cgroup root by its controller list, or by the controller's name),
// else the unified v2 hierarchy. Limits set on a parent bind its children, so readers look at
// the cgroup's directory and every parent up to the root.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace norva_ocr::engine::cgroup {

// The text of a file; empty when it cannot be read.
std::string read_file(const std::string& path);

// `text` without white space around it.
std::string_view trimmed(std::string_view text);

// A whole decimal number that fits 64 bits (white space around it allowed); false for anything
// else, a sign included.
bool parse_count(std::string_view text, uint64_t& out);

struct ControllerDirs {
  bool v1 = false;                // a v1 hierarchy of the controller's own (its files differ)
  std::vector<std::string> dirs;  // the hierarchy's root first, the process's cgroup last
};

// The directories that hold `controller`'s files for the process whose /proc/self/cgroup text
// is `self_cgroup`, under `root` (normally /sys/fs/cgroup). A v1 line naming the controller is
// used when its hierarchy is mounted under `root`, otherwise the v2 line ("0::/path"; the root
// alone without one). A path that climbs out with ".." (a cgroup outside our namespace) gives
// the hierarchy's root alone. Directories that do not exist are listed all the same (seen from
// another namespace the path need not exist here): readers skip files they cannot read.
ControllerDirs controller_dirs(const std::string& root, std::string_view self_cgroup, std::string_view controller);

}  // namespace norva_ocr::engine::cgroup
