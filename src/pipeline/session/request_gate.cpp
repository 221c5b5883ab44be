#include "pipeline/session/request_gate.hpp"

#include <map>
#include <stdexcept>
#include <string>

#include "validation/options_core.hpp"

namespace norva_ocr::pipeline {

namespace {
// Layout, tables and formulas; autorotate is not a flag of this request.
constexpr int kCapabilityMask =
    validation::kCapLayout | validation::kCapTables | validation::kCapFormulas;
}  // namespace

// The remedies a Python caller has: its init arguments, the settings load_structure reads and
// its own calls; never the server's start-up settings or endpoints.
const validation::RefusalHints python_hints = {
    {"pass a layout model to init(layout=...), which reading_order, tables and formulas need too",
     "set TABLE_SLANEXT_ENCODER_ONNX (or route \"table\" in the NORVA_ROUTING_CONFIG file), then "
     "call load_structure()",
     "set FORMULA_ONNX to a formula model directory (or route \"formula\" in the "
     "NORVA_ROUTING_CONFIG file), then call load_structure()",
     "pass a page-orientation model to init(doc_ori=...)"},
    "See capabilities() for what this Pipeline loaded.",
    ": add layout=True for a layout-only run, or leave text=True to read the page",
    "True",
    "False",
};

RunFlags resolve_layout_request(const RunFlags& asked, int32_t capability_bits) {
  const std::map<std::string, bool> request = {{"layout", asked.layout},
                                               {"reading_order", asked.reading_order},
                                               {"tables", asked.tables},
                                               {"formulas", asked.formulas},
                                               {"text", asked.text}};
  const int bits = capability_bits;
  validation::RequestOptions options;
  const validation::OptionError error =
      validation::validate_request_options(request, bits, options, 0, kCapabilityMask, python_hints);
  if (!error.message.empty()) throw std::invalid_argument(error.message);
  return RunFlags{options.layout,  options.reading_order, options.tables, options.formulas,
                  options.text,    asked.find_tables,     asked.words,   asked.learned_order};
}

}  // namespace norva_ocr::pipeline
