#pragma once
// Which table or formula backend each modality uses: a JSON routing file (path in
// NORVA_ROUTING_CONFIG) merged over a table built from FORMULA_BACKEND, TABLE_BACKEND,
// TABLE_SLANEXT_ENCODER_ONNX and VLLM_TABLE_BASE_URL. Nothing is cached: every load reads the
// file and the environment anew.
//
// API keys are never written in the file: "env:NAME" names the variable holding the key. The
// key's value is read with plain getenv, so it never reaches the settings registry, and no log
// line or error message carries it.

#include <set>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "norva_ocr/backend_routing/backend_spec.hpp"

namespace norva_ocr::backend_routing {

// Every configuration error; the message begins with a ROUTING_ code and ": ".
// Names from the file may hold control characters, a null byte among them, which would cut the
// message short wherever it is read as a C string: they are written as \xNN.
class RoutingConfigError : public std::runtime_error {
 public:
  explicit RoutingConfigError(const std::string& message);
};

// The routing file itself cannot be used: missing, not a regular file, larger than
// io::kMaxRoutingConfigBytes (norva_ocr/file_limits.hpp), unreadable, JSON whose top level is
// not an object, or a member of the wrong JSON type ("routes" a string, a route a number, a
// fallback that is not a string; the reason names the key and the type). The message is
// "ROUTING_BAD_KIND: cannot open NORVA_ROUTING_CONFIG '<path>': <reason>".
class RoutingFileError : public RoutingConfigError {
 public:
  RoutingFileError(std::string path, std::string reason);
  const std::string& path() const { return path_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string path_;
  std::string reason_;
};

// The routing file merged with the environment table, or the environment table alone when
// NORVA_ROUTING_CONFIG is unset. The first error ends the load; the file is checked before it
// is opened (a named pipe there would block the load for good).
RoutingTable load_routing_config();

// The backend for a modality: a non-empty override must name a backend (whatever it is routed
// to); otherwise the modality's route. Null = no structure backend. The pointer is into `table`.
const BackendSpec* resolve(const RoutingTable& table, const std::string& modality,
                           const std::string& override);

// One backend object given as JSON text for a single request; named "inline". It may not set
// "api_key", "base_url" or "model_path" (ROUTING_INLINE_FORBIDDEN): those come only from the
// server's routing configuration.
BackendSpec parse_inline_backend(const std::string& modality, const std::string& text);

// Every openai backend, plus the modality's route target unless absent or "default".
std::set<std::string> routable_backend_names(const RoutingTable& table,
                                             const std::string& modality);

const char* kind_name(Kind kind);
const char* parser_name(Parser parser);
// "" and "raw" give raw; otherwise exact names. False leaves `out` unchanged.
bool parse_parser(const std::string& text, Parser& out);

// Building blocks of the loaders.

// One backend from its name and JSON value; a JSON type error becomes a field error.
BackendSpec parse_backend_spec(const std::string& name, const nlohmann::json& value);

// Routes from the environment: "formula" always to "formula-env", "table" to "table-env" or
// "default", "text" to "default". Unrecognised engines are logged and still routed.
RoutingTable build_env_routing_table();

// Whether an engine name is valid configuration for a modality (not whether anything here can
// build it).
bool is_known_engine(const std::string& modality, const std::string& engine);

namespace detail {

// The JSON library's error text without the input it quotes: a failed parse can stop inside a
// literal key written in the file, and that text must not reach an error message.
std::string json_error_text(const nlohmann::json::exception& e);

}  // namespace detail

}  // namespace norva_ocr::backend_routing
