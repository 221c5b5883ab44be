/*
 * Finds and reads a cgroup controller's files for this process. controller_dirs scans the
 * /proc/self/cgroup text line by line, keeping the first v1 line that names the controller and the
 * v2 line. It then picks a mounted v1 hierarchy when one exists, else the v2 one, and
 * directories_down lists the directories from that hierarchy's root down to the process's cgroup.
 * read_file, trimmed and parse_count are the helpers for reading the values those directories
 * hold.
 */
#include "engine/cgroup_files.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace norva_ocr::engine::cgroup {
namespace {

bool is_directory(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

// `base`, then `base` joined with each longer prefix of `path`, the cgroup's own directory
// last. A path that climbs out with ".." gives `base` alone.
std::vector<std::string> directories_down(const std::string& base, std::string_view path) {
  std::vector<std::string> dirs{base};
  std::string dir = base;
  size_t at = 0;
  // The `<=` bound lets the last part, after the final slash, be taken too. For base
  // "/sys/fs/cgroup" and path "/a//b", the result is "/sys/fs/cgroup", "/sys/fs/cgroup/a" and
  // "/sys/fs/cgroup/a/b": the empty parts from the leading and doubled slashes are skipped.
  while (at <= path.size()) {
    const size_t slash = std::min(path.find('/', at), path.size());
    const std::string_view part = path.substr(at, slash - at);
    at = slash + 1;
    if (part.empty() || part == ".") continue;
    // Any ".." part throws away every directory built so far.
    if (part == "..") return {base};
    dir += "/";
    dir += part;
    dirs.push_back(dir);
  }
  return dirs;
}

bool lists(std::string_view controllers, std::string_view controller) {
  size_t at = 0;
  // Like directories_down, the `<=` bound makes the item after the last comma count. Items match
  // only whole: "cpu,cpuacct" lists "cpu", but "cpuacct" alone does not.
  while (at <= controllers.size()) {
    const size_t comma = std::min(controllers.find(',', at), controllers.size());
    if (controllers.substr(at, comma - at) == controller) return true;
    at = comma + 1;
  }
  return false;
}

}  // namespace

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string_view trimmed(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool parse_count(std::string_view text, uint64_t& out) {
  text = trimmed(text);
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // from_chars for an unsigned type takes no sign, and an out-of-range value sets ec. The end
  // check refuses trailing text, so "12x" is false while " 12\n" gives 12.
  return ec == std::errc() && end == text.data() + text.size();
}

ControllerDirs controller_dirs(const std::string& root, std::string_view self_cgroup, std::string_view controller) {
  std::string_view v1_controllers, v1_path, v2_path = "/";
  bool v1 = false;
  while (!self_cgroup.empty()) {
    const size_t newline = std::min(self_cgroup.find('\n'), self_cgroup.size());
    const std::string_view line = self_cgroup.substr(0, newline);
    self_cgroup.remove_prefix(std::min(newline + 1, self_cgroup.size()));
    // "hierarchy:controllers:path"; the path itself may hold ':'.
    const size_t first = line.find(':');
    // A line without a first colon leaves `second` at npos, so the line is skipped.
    const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view hierarchy = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    // Hierarchy "0" with an empty controller list is the v2 line, and a later such line replaces
    // an earlier one. For v1, only the first line that names the controller is kept.
    if (hierarchy == "0" && controllers.empty()) {
      v2_path = path;
    } else if (!v1 && lists(controllers, controller)) {
      v1 = true;
      v1_controllers = controllers;
      v1_path = path;
    }
  }
  if (v1) {
    // Mounted under its controller list ("cpu,cpuacct"), often with a link named after each
    // controller beside it.
    for (const std::string& mount : {root + "/" + std::string(v1_controllers), root + "/" + std::string(controller)})
      if (is_directory(mount)) return {true, directories_down(mount, v1_path)};
  }
  // This is reached when there is no v1 line, or when neither v1 mount directory exists. Without a
  // v2 line, v2_path stays "/", which gives `root` alone.
  return {false, directories_down(root, v2_path)};
}

}  // namespace norva_ocr::engine::cgroup
