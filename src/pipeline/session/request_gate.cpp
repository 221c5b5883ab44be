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
}

RunFlags resolve_layout_request(const RunFlags& asked, int32_t capability_bits) {
  const std::map<std::string, bool> request = {{"layout", asked.layout},
                                               {"reading_order", asked.reading_order},
                                               {"tables", asked.tables},
                                               {"formulas", asked.formulas},
                                               {"text", asked.text}};
  const int bits = capability_bits;
  validation::RequestOptions options;
  const validation::OptionError error =
      validation::validate_request_options(request, bits, options, 0, kCapabilityMask);
  if (!error.message.empty()) throw std::invalid_argument(error.message);
  return RunFlags{options.layout, options.reading_order, options.tables, options.formulas,
                  options.text};
}

}  // namespace norva_ocr::pipeline
