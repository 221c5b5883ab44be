// The routing table that the environment variables describe; used alone without a routing
// file and merged in for every modality the file does not route.

#include "analysis/backend_routing/routing_config.hpp"
#include "analysis/table/installed_table_model.hpp"
#include "norva_ocr/env.hpp"
#include "norva_ocr/log.hpp"

namespace norva_ocr::backend_routing {

namespace {

BackendSpec local_backend(const char* name, const std::string& engine) {
  BackendSpec spec;
  spec.name = name;
  spec.kind = Kind::kLocal;
  spec.engine = engine;
  return spec;
}

std::string formula_engine() {
  std::string engine = env::get_string("FORMULA_BACKEND", "ppformulanet_s");
  if (engine == "ppformulanet_plus_s") engine = "ppformulanet_s";
  // Still routed: the backend then reports the engine as one it cannot build.
  if (!is_known_engine("formula", engine))
    log::log_msg(log::kError, "FORMULA_BACKEND is not a recognized formula engine, formula DISABLED",
                 "value", engine, "expected", "ppformulanet_s|ppformulanet_plus_s|ppformulanet_plus_m|auto|vlm");
  return engine;
}

// The later variables are read (and recorded) only when the earlier ones are unset. With none
// set, a table model installed with the program is used.
std::string table_engine() {
  std::string engine = env::get_string("TABLE_BACKEND", "");
  if (!engine.empty()) return engine;
  if (!env::get_string("TABLE_SLANEXT_ENCODER_ONNX", "").empty()) return "slanext";
  if (!env::get_string("VLLM_TABLE_BASE_URL", "").empty()) return "vlm";
  if (!table::installed_encoder().empty()) return "slanext";
  return "";
}

}  // namespace

RoutingTable build_env_routing_table() {
  RoutingTable table;
  table.backends["formula-env"] = local_backend("formula-env", formula_engine());
  table.routes["formula"] = "formula-env";

  const std::string engine = table_engine();
  if (engine.empty()) {
    table.routes["table"] = "default";
  } else {
    if (!is_known_engine("table", engine))
      log::log_msg(log::kError, "TABLE_BACKEND is not a recognized table engine, geometric fallback",
                   "value", engine, "expected", "slanext|vlm");
    table.backends["table-env"] = local_backend("table-env", engine);
    table.routes["table"] = "table-env";
  }

  table.routes["text"] = "default";
  return table;
}

}  // namespace norva_ocr::backend_routing
