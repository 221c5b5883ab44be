// Loading and validating the routing file, merging the environment table, and resolving a
// modality to its backend.

#include <initializer_list>
#include <string_view>
#include <utility>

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
    throw RoutingConfigError("ROUTING_BAD_KIND: invalid JSON in '" + path +
                             "': " + detail::json_error_text(e));
  }
}

// Keys the reader uses; any other is said (a misspelt "tabel" would otherwise drop its route
// without a word).
bool one_of(const std::string& key, std::initializer_list<std::string_view> known) {
  for (std::string_view k : known)
    if (k == key) return true;
  return false;
}

void say_unknown_key(const std::string& path, const std::string& key) {
  if (log::first_time("routing:" + path + "\n" + key))
    log::log_msg(log::kWarn, "routing file: a key it does not know is not used", "config", path, "key", key);
}

// Keys of a backend object that its kind does not read.
void check_backend_keys(const std::string& path, const std::string& name, const nlohmann::json& value) {
  if (!value.is_object()) return;  // refused by parse_backend_spec
  const auto kind = value.find("kind");
  const bool openai = kind != value.end() && kind->is_string() && kind->get<std::string>() == "openai";
  for (const auto& [key, member] : value.items()) {
    (void)member;
    const bool known = one_of(key, {"kind", "fallback"}) ||
                       (openai ? one_of(key, {"base_url", "model", "prompt", "parser", "api_key", "max_tokens",
                                              "timeout_s", "batch"})
                               : one_of(key, {"engine", "model_path"}));
    if (!known) say_unknown_key(path, "backends." + name + "." + key);
  }
}

// The top level must be an object; a file that is not one is refused like one that cannot be
// read, naming the file.
RoutingTable read_file_table(const std::string& path, const nlohmann::json& doc) {
  RoutingTable table;
  if (!doc.is_object())
    throw RoutingFileError(path, std::string("its top level is not a JSON object (it is ") + doc.type_name() +
                                     "); expected {\"backends\": {...}, \"routes\": {...}}");
  for (const auto& [key, member] : doc.items()) {
    (void)member;
    if (!one_of(key, {"backends", "routes"})) say_unknown_key(path, key);
  }
  // Object members iterate in byte order of their keys, so the first failing name is reported.
  auto backends = doc.find("backends");
  if (backends != doc.end() && backends->is_object())
    for (const auto& [name, value] : backends->items()) {
      table.backends[name] = parse_backend_spec(name, value);
      check_backend_keys(path, name, value);
    }
  auto routes = doc.find("routes");
  if (routes != doc.end() && routes->is_object())
    for (const auto& [modality, target] : routes->items()) {
      if (!one_of(modality, {"text", "table", "formula"})) say_unknown_key(path, "routes." + modality);
      if (target.is_string()) table.routes[modality] = target.get<std::string>();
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
          "ignored. Remove it (and rely on per-request route_table/route_formula overrides) until "
          "failover ships");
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
