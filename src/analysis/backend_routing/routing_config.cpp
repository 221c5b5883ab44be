// Loading and validating the routing file, merging the environment table, and resolving a
// modality to its backend.

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

#include "analysis/backend_routing/routing_config.hpp"
#include "io/regular_file.hpp"
#include "norva_ocr/env.hpp"
#include "norva_ocr/file_limits.hpp"
#include "norva_ocr/log.hpp"

namespace norva_ocr::backend_routing {

namespace {

constexpr const char kDefaultRoute[] = "default";

nlohmann::json read_document(const std::string& path) {
  std::string text;
  std::string problem;
  if (!io::read_regular_file(path, io::kMaxRoutingConfigBytes, text, problem)) throw RoutingFileError(path, problem);
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw RoutingConfigError("ROUTING_BAD_KIND: not valid JSON in NORVA_ROUTING_CONFIG '" + path +
                             "': " + detail::json_error_text(e));
  }
}

// "a string", "an array", "null".
const char* article(const nlohmann::json& value) {
  if (value.is_null()) return "";
  return value.is_object() || value.is_array() ? "an " : "a ";
}

// Keys the reader uses; any other is said (a misspelt "tabel" would otherwise drop its route
// without a word).
bool one_of(const std::string& key, std::initializer_list<std::string_view> known) {
  for (std::string_view k : known)
    if (k == key) return true;
  return false;
}

// The keys of one file that the reader does not use. A file may hold a great many: the first
// few are said by name and the rest by their count, and the file is latched on a digest of all
// of them, so nothing is kept per key and an edit that adds a new one is said again.
class UnknownKeys {
 public:
  static constexpr size_t kNamed = 5;

  explicit UnknownKeys(const std::string& path) : path_(path) {}

  void add(const std::string& key) {
    if (named_.size() < kNamed) named_.push_back(key);
    ++count_;
    for (unsigned char c : key) digest_ = (digest_ ^ c) * kFnvPrime;
    digest_ = (digest_ ^ 0xFFu) * kFnvPrime;  // 0xFF never occurs in UTF-8: keys stay apart
  }

  void say() const {
    if (count_ == 0) return;
    if (!log::first_time("routing:" + path_ + "\n" + std::to_string(count_) + ":" + std::to_string(digest_)))
      return;
    for (const std::string& key : named_)
      log::log_msg(log::kWarn, "routing file: a key it does not know is not used", "config", path_, "key", key);
    if (count_ > named_.size())
      log::log_msg(log::kWarn, "routing file: more keys it does not know are not used", "config", path_, "more",
                   static_cast<int64_t>(count_ - named_.size()));
  }

 private:
  static constexpr uint64_t kFnvPrime = 1099511628211ull;
  const std::string& path_;
  std::vector<std::string> named_;
  size_t count_ = 0;
  uint64_t digest_ = 14695981039346656037ull;
};

// A member of the wrong JSON type would be read as nothing and take the user's route with it:
// refused like a file that cannot be used, naming the key and the type found.
[[noreturn]] void wrong_type(const std::string& path, const std::string& key, const nlohmann::json& value,
                             const char* expected) {
  throw RoutingFileError(path, "\"" + key + "\" is " + article(value) + value.type_name() + "; expected " + expected);
}

// Keys of a backend object that its kind does not read.
void collect_backend_keys(const std::string& name, const nlohmann::json& value, UnknownKeys& unknown) {
  if (!value.is_object()) return;  // refused by parse_backend_spec
  const auto kind = value.find("kind");
  const bool openai = kind != value.end() && kind->is_string() && kind->get<std::string>() == "openai";
  for (const auto& [key, member] : value.items()) {
    (void)member;
    const bool known = one_of(key, {"kind", "fallback"}) ||
                       (openai ? one_of(key, {"base_url", "model", "prompt", "parser", "api_key", "max_tokens",
                                              "timeout_s", "batch"})
                               : one_of(key, {"engine", "model_path"}));
    if (!known) unknown.add("backends." + name + "." + key);
  }
}

bool is_modality(const std::string& key) { return one_of(key, {"text", "table", "formula"}); }

// Every key nothing reads is said before anything is refused: a misspelt key may be why.
void say_unknown_keys(const std::string& path, const nlohmann::json& doc) {
  UnknownKeys unknown(path);
  for (const auto& [key, member] : doc.items()) {
    if (!one_of(key, {"backends", "routes"})) unknown.add(key);
    else if (key == "backends" && member.is_object())
      for (const auto& [name, value] : member.items()) collect_backend_keys(name, value, unknown);
    else if (key == "routes" && member.is_object())
      for (const auto& [modality, target] : member.items()) {
        (void)target;
        if (!is_modality(modality)) unknown.add("routes." + modality);
      }
  }
  unknown.say();
}

// The top level must be an object; a file that is not one is refused like one that cannot be
// read, naming the file. Routes under a key that is no modality are left out: nothing would use
// them, so nothing about them fails the load.
RoutingTable read_file_table(const std::string& path, const nlohmann::json& doc) {
  RoutingTable table;
  if (!doc.is_object())
    throw RoutingFileError(path, std::string("its top level is not a JSON object (it is ") + doc.type_name() +
                                     "); expected {\"backends\": {...}, \"routes\": {...}}");
  say_unknown_keys(path, doc);
  auto backends = doc.find("backends");
  if (backends != doc.end() && !backends->is_object())
    wrong_type(path, "backends", *backends, "an object of backend name to backend");
  auto routes = doc.find("routes");
  if (routes != doc.end() && !routes->is_object())
    wrong_type(path, "routes", *routes, "an object of modality to backend name");
  // Object members iterate in byte order of their keys, so the first failing name is reported.
  if (backends != doc.end())
    for (const auto& [name, value] : backends->items()) {
      table.backends[name] = parse_backend_spec(name, value);
      const auto fallback = value.find("fallback");
      if (fallback != value.end() && !fallback->is_string())
        wrong_type(path, "backends." + name + ".fallback", *fallback, "a backend name (a string)");
    }
  if (routes != doc.end())
    for (const auto& [modality, target] : routes->items()) {
      if (!is_modality(modality)) continue;
      if (!target.is_string())
        wrong_type(path, "routes." + modality, target, "a backend name or \"default\" (a string)");
      table.routes[modality] = target.get<std::string>();
    }
  return table;
}

// Failover does not exist: a declared fallback is refused rather than silently ignored.
void check_fallbacks(const RoutingTable& table) {
  for (const auto& [name, spec] : table.backends) {
    if (!spec.fallback || spec.fallback->empty()) continue;
    const std::string& fallback = *spec.fallback;
    if (table.backends.count(fallback) != 0)
      throw RoutingConfigError(
          "ROUTING_FALLBACK_UNIMPLEMENTED: backend '" + name + "' declares fallback '" + fallback +
          "', but failover is not implemented in this build \xE2\x80\x94 the field would be silently "
          "ignored. Remove it; to use '" + fallback + "' instead, route the modality to it in \"routes\"");
    throw RoutingConfigError("ROUTING_DANGLING_REF: backend '" + name + "' declares fallback '" +
                             fallback + "' which is not in backends{}");
  }
}

void check_routes(const RoutingTable& table) {
  for (const auto& [modality, target] : table.routes) {
    if (target == kDefaultRoute) continue;
    if (modality == "text")
      throw RoutingConfigError("ROUTING_TEXT_NOT_ROUTABLE: route 'text' -> '" + target +
                               "' but text uses the built-in det/cls/rec path; only 'default' is "
                               "valid for 'text'");
    auto it = table.backends.find(target);
    if (it == table.backends.end())
      throw RoutingConfigError("ROUTING_DANGLING_REF: route '" + modality + "' -> '" + target +
                               "' which is not in backends{}");
    const BackendSpec& spec = it->second;
    if (spec.kind == Kind::kLocal && (modality == "table" || modality == "formula") &&
        !is_known_engine(modality, spec.engine))
      throw RoutingConfigError("ROUTING_MODALITY_MISMATCH: backend '" + target + "' engine '" +
                               spec.engine + "' is not a " + modality + " backend");
  }
}

// The file's routes win, "default" included; a file backend keeps its name even when the
// environment uses the same one.
void merge_environment(RoutingTable& table) {
  RoutingTable env_table = build_env_routing_table();
  for (const char* modality : {"text", "table", "formula"}) {
    if (table.routes.count(modality) != 0) continue;
    auto route = env_table.routes.find(modality);
    if (route == env_table.routes.end()) continue;
    table.routes[modality] = route->second;
    if (route->second == kDefaultRoute || table.backends.count(route->second) != 0) continue;
    auto backend = env_table.backends.find(route->second);
    if (backend != env_table.backends.end()) table.backends.insert(*backend);
  }
}

}  // namespace

namespace {

std::string with_controls_escaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      out += c;
      continue;
    }
    constexpr char kHex[] = "0123456789abcdef";
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0xf];
  }
  return out;
}

}  // namespace

RoutingConfigError::RoutingConfigError(const std::string& message)
    : std::runtime_error(with_controls_escaped(message)) {}

RoutingFileError::RoutingFileError(std::string path, std::string reason)
    : RoutingConfigError("ROUTING_BAD_KIND: cannot open NORVA_ROUTING_CONFIG '" + path + "': " + reason),
      path_(std::move(path)),
      reason_(std::move(reason)) {}

RoutingTable load_routing_config() {
  const std::string path = env::get_string("NORVA_ROUTING_CONFIG", "");
  if (path.empty()) return build_env_routing_table();
  RoutingTable table = read_file_table(path, read_document(path));
  check_fallbacks(table);
  check_routes(table);
  merge_environment(table);
  return table;
}

const BackendSpec* resolve(const RoutingTable& table, const std::string& modality,
                           const std::string& override) {
  if (!override.empty()) {
    auto it = table.backends.find(override);
    if (it == table.backends.end())
      throw RoutingConfigError("ROUTING_UNKNOWN_OVERRIDE: per-request route override '" + override +
                               "' names no configured backend");
    return &it->second;
  }
  auto route = table.routes.find(modality);
  if (route == table.routes.end() || route->second == kDefaultRoute) return nullptr;
  auto it = table.backends.find(route->second);
  return it == table.backends.end() ? nullptr : &it->second;
}

std::set<std::string> routable_backend_names(const RoutingTable& table,
                                             const std::string& modality) {
  std::set<std::string> names;
  for (const auto& [name, spec] : table.backends)
    if (spec.kind == Kind::kOpenai) names.insert(name);
  auto route = table.routes.find(modality);
  if (route != table.routes.end() && route->second != kDefaultRoute) names.insert(route->second);
  return names;
}

}  // namespace norva_ocr::backend_routing
