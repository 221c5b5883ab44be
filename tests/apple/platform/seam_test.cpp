// The platform seam holds: only the host layer's own files include its host-only headers, so
// the Apple stages, kernels, queue and engine reach the platform through the seam headers
// alone, and another platform layer can replace the host_* files without touching them. The
// seam headers themselves ask nothing a native layer (Objective-C++ over Metal, MPSGraph and
// Core ML) cannot do: no operation takes host code to run as device work, and every object
// the layer makes carries a handle of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/paths.hpp"

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The seam headers: src/apple/platform/*.hpp without the host layer's own.
std::vector<fs::path> seam_headers() {
  std::vector<fs::path> headers;
  for (const auto& entry : fs::directory_iterator(norva_test::source_dir() + "/src/apple/platform")) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && entry.path().extension() == ".hpp" && name.rfind("host_", 0) != 0)
      headers.push_back(entry.path());
  }
  std::sort(headers.begin(), headers.end());
  return headers;
}

// The text of a header as the compiler sees declarations: no comments, no preprocessor
// lines, string and character literals emptied.
std::string code_of(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool line_start = out.empty() || out.back() == '\n';
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      i = std::min(text.find('\n', i), text.size()) - 1;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      i = std::min(text.find("*/", i + 2), text.size() - 2) + 1;
    } else if (c == '#' && line_start) {
      i = std::min(text.find('\n', i), text.size()) - 1;
    } else if (c == '"' || c == '\'') {
      size_t j = i + 1;
      while (j < text.size() && text[j] != c) j += text[j] == '\\' ? 2 : 1;
      out += c;
      out += c;
      i = j;
    } else {
      out += c;
    }
  }
  return out;
}

std::string trimmed(const std::string& s) {
  const size_t begin = s.find_first_not_of(" \t\n");
  if (begin == std::string::npos) return {};
  return s.substr(begin, s.find_last_not_of(" \t\n") - begin + 1);
}

// One declaration of a header, in a class (its name) or at namespace scope (empty).
struct Declaration {
  std::string header;
  std::string owner;
  bool reachable = true;  // at namespace scope or public in its class
  std::string text;
  std::string defines;  // the class or struct whose body follows this head, if any
};

// The declarations of a header, function bodies and initializers skipped.
std::vector<Declaration> declarations_of(const std::string& header, const std::string& text) {
  struct Scope {
    enum Kind { kNamespace, kClass, kOther } kind;
    std::string name;
    bool is_public;
  };
  static const std::regex class_head(R"(^(?:template\s*<[^{]*>\s*)?(class|struct|union)\s+(\w+)[^(=]*$)");
  std::vector<Scope> scopes{{Scope::kNamespace, "", true}};
  std::vector<Declaration> found;
  std::string pending;
  const auto record = [&](const std::string& defines = {}) {
    const std::string declaration = trimmed(pending);
    pending.clear();
    const Scope& at = scopes.back();
    if (declaration.empty() || at.kind == Scope::kOther) return;
    found.push_back({header, at.name, at.is_public, declaration, defines});
  };
  for (const char c : code_of(text)) {
    if (c == '{') {
      std::smatch m;
      const std::string head = trimmed(pending);
      if (scopes.back().kind != Scope::kOther && std::regex_search(head, m, class_head)) {
        const bool inner_public = m[1] != "class";
        record(m[2]);
        scopes.push_back({Scope::kClass, m[2], inner_public});
      } else if (head.rfind("namespace", 0) == 0 || head.rfind("inline namespace", 0) == 0) {
        pending.clear();
        scopes.push_back({Scope::kNamespace, "", true});
      } else {
        // A function defined in place is declared all the same; enums and initializers are not.
        if (head.find('(') != std::string::npos && head.rfind("enum", 0) != 0) record();
        pending.clear();
        scopes.push_back({Scope::kOther, "", false});
      }
    } else if (c == '}') {
      if (scopes.size() > 1) scopes.pop_back();
      pending.clear();
    } else if (c == ';') {
      record();
    } else if (c == ':' && scopes.back().kind == Scope::kClass &&
               std::set<std::string>{"public", "private", "protected"}.count(trimmed(pending))) {
      scopes.back().is_public = trimmed(pending) == "public";
      pending.clear();
    } else {
      pending += c;
    }
  }
  return found;
}

std::vector<Declaration> seam_declarations() {
  std::vector<Declaration> all;
  for (const fs::path& header : seam_headers()) {
    const std::vector<Declaration> found = declarations_of(header.filename().string(), read_file(header));
    all.insert(all.end(), found.begin(), found.end());
  }
  return all;
}

bool names_any(const std::string& text, const std::set<std::string>& names) {
  for (const std::string& name : names)
    if (std::regex_search(text, std::regex("(^|[^\\w:])" + name + "\\b")))
      return true;
  return false;
}

TEST(AppleSeam, OnlyHostLayerFilesIncludeHostOnlyHeaders) {
  const fs::path root = norva_test::source_dir();
  const std::string host_layer = (root / "src/apple/platform/host_").string();
  std::string offenders;
  for (const char* area : {"src", "include", "bindings", "validation", "bench"}) {
    if (!fs::is_directory(root / area)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root / area)) {
      const std::string path = entry.path().string();
      if (!entry.is_regular_file() || path.rfind(host_layer, 0) == 0) continue;
      if (read_file(entry.path()).find("#include \"apple/platform/host_") != std::string::npos) offenders += path + "\n";
    }
  }
  EXPECT_EQ(offenders, "");
}

// Work encoded on a command buffer runs on the GPU, which cannot call host code: an
// operation that takes a host callable to run as device work can be met only by the host
// layer. Callables the frameworks themselves take back on a host thread are fine: a command
// buffer's completion handlers (Metal's completed handlers) and a serial queue's tasks
// (libdispatch).
TEST(AppleSeam, NoSeamOperationTakesHostCodeAsDeviceWork) {
  const std::set<std::string> framework_callbacks = {"CommandBuffer::add_completed_handler", "SerialQueue::async"};
  const std::vector<Declaration> declarations = seam_declarations();
  // Host callables by type, and the seam's own names for them.
  std::set<std::string> callables = {"std::function", "std::move_only_function", "std::copyable_function",
                                     "std::function_ref", "std::packaged_task"};
  static const std::regex alias(R"(^using\s+(\w+)\s*=(.*)$)");
  for (size_t known = 0; known != callables.size();) {
    known = callables.size();
    for (const Declaration& d : declarations) {
      std::smatch m;
      if (std::regex_search(d.text, m, alias) && names_any(m[2], callables)) callables.insert(m[1]);
    }
  }
  static const std::regex function_name(R"(([~\w]+)\s*\()");
  static const std::regex template_params(R"(^template\s*<(.*?)>)");
  static const std::regex type_param(R"((?:typename|class)\s*(?:\.\.\.)?\s*(\w+))");
  std::string offenders;
  std::set<std::string> callbacks_seen;  // so that a scan which finds nothing cannot pass
  for (const Declaration& d : declarations) {
    if (!d.reachable) continue;
    std::smatch name;
    const bool is_function = d.text.rfind("using", 0) != 0 && std::regex_search(d.text, name, function_name);
    const std::string qualified = (d.owner.empty() ? "" : d.owner + "::") + (is_function ? name[1].str() : "");
    if (is_function && framework_callbacks.count(qualified)) {
      callbacks_seen.insert(qualified);
      continue;
    }
    bool takes_code = names_any(d.text, callables);
    const size_t params = is_function ? static_cast<size_t>(name.position(0) + name.length(0)) : std::string::npos;
    // A function pointer or reference among the parameters.
    if (params != std::string::npos && std::regex_search(d.text.substr(params), std::regex(R"(\(\s*[*&])")))
      takes_code = true;
    // A template parameter a caller passes in: any callable at all.
    std::smatch tmpl;
    if (params != std::string::npos && std::regex_search(d.text, tmpl, template_params)) {
      const std::string list = tmpl[1];
      for (std::sregex_iterator it(list.begin(), list.end(), type_param), end; it != end; ++it)
        takes_code = takes_code || names_any(d.text.substr(params), {(*it)[1].str()});
    }
    if (takes_code) offenders += d.header + ": " + (is_function ? qualified + ": " : "") + d.text + "\n";
  }
  EXPECT_EQ(offenders, "") << "seam operations taking host code (host-only work belongs in host_command_buffer.hpp)";
  EXPECT_EQ(callbacks_seen, framework_callbacks);
}

// A native layer reaches its framework objects (MTLDevice, MTLFunction, MPSGraphDevice, ...)
// through what the seam objects hold, never through process globals: every class of the seam
// holds a handle the layer fills, its own `Impl` or state of the layer's `detail` namespace.
// MultiArray alone is a value over memory, which a native layer copies to and from its
// framework's arrays.
TEST(AppleSeam, EverySeamObjectHoldsAHandleOfThePlatformLayer) {
  const std::set<std::string> values = {"MultiArray"};
  std::set<std::string> classes, with_handle;
  for (const Declaration& d : seam_declarations()) {
    if (!d.defines.empty() && d.text.rfind("class", 0) == 0) classes.insert(d.defines);
    if (d.owner.empty() || d.text.rfind("friend", 0) == 0) continue;
    if (d.text == "struct Impl" || d.text.find("detail::") != std::string::npos) with_handle.insert(d.owner);
  }
  std::string without;
  for (const std::string& c : classes)
    if (!with_handle.count(c) && !values.count(c)) without += c + "\n";
  EXPECT_EQ(without, "");
  EXPECT_TRUE(classes.count("CommandBuffer") && classes.count("Graph")) << "the scan found no seam classes";
}

}  // namespace
