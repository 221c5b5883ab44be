/*
 * Turns the routing enums into the names used in routing files and messages, reads a parser name
 * back, and says which local engine names each modality accepts.
 */
#include "analysis/backend_routing/routing_config.hpp"

namespace norva_ocr::backend_routing {

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::kLocal: return "local";
    case Kind::kOpenai: return "openai";
  }
  // Reached only for a value outside the listed enumerators.
  return "?";
}

const char* parser_name(Parser parser) {
  switch (parser) {
    case Parser::kOtsl: return "otsl";
    case Parser::kLatex: return "latex";
    case Parser::kText: return "text";
    case Parser::kRaw: return "raw";
  }
  return "?";
}

bool parse_parser(const std::string& text, Parser& out) {
  // An empty parser name reads as raw; on an unknown name `out` is left untouched.
  if (text.empty() || text == "raw") out = Parser::kRaw;
  else if (text == "otsl") out = Parser::kOtsl;
  else if (text == "latex") out = Parser::kLatex;
  else if (text == "text") out = Parser::kText;
  else return false;
  return true;
}

bool is_known_engine(const std::string& modality, const std::string& engine) {
  if (modality == "formula")
    return engine == "vlm" || engine == "auto" || engine == "formulanet" ||
           engine == "ppformulanet_s" || engine == "ppformulanet_plus_m";
  // Any modality other than "formula" is checked against the table engines.
  return engine == "slanext" || engine == "vlm";
}

}  // namespace norva_ocr::backend_routing
