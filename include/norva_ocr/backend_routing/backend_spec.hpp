#pragma once
// One configured table or formula backend and the per-request recognizer choice.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace norva_ocr::backend_routing {

enum class Kind : int32_t { kLocal = 0, kOpenai = 1 };
enum class Parser : int32_t { kOtsl = 0, kLatex = 1, kText = 2, kRaw = 3 };

struct BackendSpec {
  std::string name;
  Kind kind = Kind::kLocal;
  std::string engine;
  std::string model_path;
  std::string base_url;
  std::string model;
  std::string prompt;
  Parser parser = Parser::kRaw;
  std::string api_key;  // the key's value, read from the variable the file names; never logged
  int32_t max_tokens = 1024;
  int32_t timeout_s = 30;
  int32_t batch = 8;
  std::optional<std::string> fallback;
};

struct RoutingTable {
  std::map<std::string, BackendSpec> backends;
  std::map<std::string, std::string> routes;  // modality -> backend name or "default"
};

// Per-request choice of registered table and formula recognizers; empty = default.
struct RequestRouting {
  std::string route_table;
  std::string route_formula;
};

}  // namespace norva_ocr::backend_routing
