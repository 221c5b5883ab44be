// Reading one backend object, from the routing file or from a request's inline text.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "analysis/backend_routing/routing_config.hpp"

namespace norva_ocr::backend_routing {

namespace {

using Json = nlohmann::json;

constexpr const char kEnvPrefix[] = "env:";
constexpr const char* kServerOnlyKeys[] = {"api_key", "base_url", "model_path"};

RoutingConfigError field_error(const std::string& name, const std::string& what) {
  return RoutingConfigError("ROUTING_BAD_KIND: invalid backend field in '" + name + "': " + what);
}

std::string read_string(const std::string& name, const Json& obj, const char* key,
                        const char* def) {
  auto it = obj.find(key);
  if (it == obj.end()) return def;
  if (!it->is_string())
    throw field_error(name, std::string("type must be string, but is ") + it->type_name());
  return it->get<std::string>();
}

// Integers must fit 32 bits; floating values are truncated toward zero first, so 12.9 reads 12.
// A value outside the range is refused rather than wrapped (3e9 would read -1294967296).
int32_t to_int32(const std::string& name, const char* key, const Json& v) {
  constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() <= static_cast<uint64_t>(kMax)) return static_cast<int32_t>(v.get<uint64_t>());
  } else if (v.is_number_integer()) {
    const int64_t i = v.get<int64_t>();
    if (i >= kMin && i <= kMax) return static_cast<int32_t>(i);
  } else {
    const double d = std::trunc(v.get<double>());  // NaN fails both tests below
    if (d >= static_cast<double>(kMin) && d <= static_cast<double>(kMax)) return static_cast<int32_t>(d);
  }
  throw field_error(name, std::string("'") + key + "' is out of range (-2147483648..2147483647)");
}

void read_int32(const std::string& name, const Json& obj, const char* key, int32_t& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return;
  if (!it->is_number() && !it->is_boolean())
    throw field_error(name, std::string("type must be number, but is ") + it->type_name());
  out = to_int32(name, key, *it);
}

// "env:NAME": the key is the value of variable NAME. Read with plain getenv so the value is
// never entered in the settings registry; messages name the variable only.
std::string read_api_key(const std::string& name, const Json& obj) {
  const std::string ref = read_string(name, obj, "api_key", "");
  if (ref.empty()) return {};
  if (ref.compare(0, sizeof kEnvPrefix - 1, kEnvPrefix) != 0)
    throw RoutingConfigError("ROUTING_MISSING_SECRET: backend '" + name +
                             "' api_key must use env-indirection ('env:NAME'), not a literal secret");
  const std::string var = ref.substr(sizeof kEnvPrefix - 1);
  const char* value = var.empty() ? nullptr : std::getenv(var.c_str());
  if (value == nullptr || value[0] == '\0')
    throw RoutingConfigError("ROUTING_MISSING_SECRET: backend '" + name + "' api_key env '" + var +
                             "' is unset");
  return value;
}

void read_openai(const std::string& name, const Json& obj, BackendSpec& spec) {
  spec.kind = Kind::kOpenai;
  spec.base_url = read_string(name, obj, "base_url", "");
  spec.model = read_string(name, obj, "model", "");
  spec.prompt = read_string(name, obj, "prompt", "");
  if (spec.base_url.empty())
    throw RoutingConfigError("ROUTING_UNKNOWN_ENGINE: backend '" + name +
                             "' kind=openai requires 'base_url'");
  if (spec.model.empty())
    throw RoutingConfigError("ROUTING_UNKNOWN_ENGINE: backend '" + name +
                             "' kind=openai requires 'model'");
  if (spec.prompt.empty())
    throw RoutingConfigError("ROUTING_EMPTY_PROMPT: backend '" + name +
                             "' kind=openai requires a non-empty 'prompt' (e.g. 'Table "
                             "Recognition:' / 'Formula Recognition:')");
  const std::string parser = read_string(name, obj, "parser", "raw");
  if (!parse_parser(parser, spec.parser))
    throw RoutingConfigError("ROUTING_BAD_KIND: backend '" + name + "' parser '" + parser +
                             "' (expected otsl|latex|text|raw)");
  spec.api_key = read_api_key(name, obj);
  read_int32(name, obj, "max_tokens", spec.max_tokens);
  read_int32(name, obj, "timeout_s", spec.timeout_s);
  read_int32(name, obj, "batch", spec.batch);
}

void read_local(const std::string& name, const Json& obj, BackendSpec& spec) {
  spec.kind = Kind::kLocal;
  spec.engine = read_string(name, obj, "engine", "");
  if (spec.engine == "ppformulanet_plus_s") spec.engine = "ppformulanet_s";
  spec.model_path = read_string(name, obj, "model_path", "");
  if (spec.engine.empty())
    throw RoutingConfigError("ROUTING_UNKNOWN_ENGINE: backend '" + name +
                             "' kind=local requires an 'engine' key");
}

RoutingConfigError modality_mismatch(const std::string& engine, const std::string& modality) {
  return RoutingConfigError("ROUTING_MODALITY_MISMATCH: inline backend engine '" + engine +
                            "' is not a " + modality + " backend");
}

}  // namespace

namespace detail {

std::string json_error_text(const nlohmann::json::exception& e) {
  std::string text = e.what();
  // Parse errors end with "; last read: '<input>'..."; number overflows quote the literal.
  size_t cut = text.find("; last read: ");
  if (cut == std::string::npos && dynamic_cast<const nlohmann::json::out_of_range*>(&e) != nullptr)
    cut = text.find(" '");
  if (cut != std::string::npos) text.erase(cut);
  return text;
}

}  // namespace detail

BackendSpec parse_backend_spec(const std::string& name, const nlohmann::json& value) {
  BackendSpec spec;
  spec.name = name;
  if (!value.is_object())
    throw field_error(name, std::string("type must be object, but is ") + value.type_name());
  try {
    const std::string kind = read_string(name, value, "kind", "");
    if (kind == "openai") read_openai(name, value, spec);
    else if (kind == "local") read_local(name, value, spec);
    else
      throw RoutingConfigError("ROUTING_BAD_KIND: backend '" + name + "' has unknown kind '" +
                               kind + "' (expected local|openai)");
    auto fallback = value.find("fallback");
    if (fallback != value.end() && fallback->is_string()) spec.fallback = fallback->get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    throw field_error(name, detail::json_error_text(e));
  }
  return spec;
}

BackendSpec parse_inline_backend(const std::string& modality, const std::string& text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw RoutingConfigError("ROUTING_BAD_KIND: not valid JSON in the inline backend: " +
                             detail::json_error_text(e));
  }
  // A request must not read the server's environment (an "env:" key, whose error would also
  // tell whether the variable exists), pair a server secret with an endpoint of its choosing,
  // or have the server load a file of its choosing. Refused before anything is read, and the
  // message names the key only.
  if (doc.is_object()) {
    for (const char* key : kServerOnlyKeys)
      if (doc.contains(key))
        throw RoutingConfigError(std::string("ROUTING_INLINE_FORBIDDEN: inline backend may not set '") +
                                 key + "'; endpoints, API keys and model files come only from the "
                                 "server's routing configuration");
  }
  BackendSpec spec = parse_backend_spec("inline", doc);
  if (spec.kind == Kind::kLocal && (modality == "table" || modality == "formula") &&
      !is_known_engine(modality, spec.engine))
    throw modality_mismatch(spec.engine, modality);
  return spec;
}

}  // namespace norva_ocr::backend_routing
