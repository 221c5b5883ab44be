#include "apple/backend/export_dir.hpp"

#include <filesystem>
#include <system_error>

namespace norva_ocr::apple {

namespace fs = std::filesystem;

namespace {

constexpr const char* kGraphFile = "graph.json";

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);  // follows symbolic links
}

bool holds_graph(const fs::path& dir) {
  std::error_code ec;
  return fs::exists(dir / kGraphFile, ec);
}

// The subdirectories of `dir` holding a graph: none, the only one, or (with `several` set)
// the first met. Iteration order differs between file systems, so callers never pick "the
// first" of several.
fs::path graph_subdir(const fs::path& dir, bool& several) {
  several = false;
  fs::path found;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path sub = it->path();
    if (!is_dir(sub) || !holds_graph(sub)) continue;
    if (!found.empty()) {
      several = true;
      return found;
    }
    found = sub;
  }
  return found;
}

}  // namespace

std::string resolve_export_dir(const std::string& path) {
  if (path.empty()) return {};
  const fs::path given(path);
  if (is_dir(given)) return path;
  const fs::path stem_dir = given.parent_path() / given.stem();
  if (holds_graph(stem_dir)) return stem_dir.string();
  if (!is_dir(stem_dir)) return path;
  bool several = false;
  const fs::path sub = graph_subdir(stem_dir, several);
  if (several) return stem_dir.string();
  return sub.empty() ? path : sub.string();
}

bool has_export(const std::string& path) {
  if (path.empty()) return false;
  const fs::path dir(resolve_export_dir(path));
  if (!is_dir(dir)) return false;
  if (holds_graph(dir)) return true;
  bool several = false;
  return !graph_subdir(dir, several).empty();
}

}  // namespace norva_ocr::apple
