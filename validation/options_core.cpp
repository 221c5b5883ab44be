/*
 * Decides which processing steps a request gets and whether this server can run them.
 * validate_request_options first resets the caller's RequestOptions. It then turns the flags
 * within the capability mask into required capability bits, where tables, formulas and reading
 * order pull in layout, and refuses with the first missing capability in capability_table order.
 * Only after that does it set the resolved flags and text, and check_textless vets text=0 against
 * combinations that need recognized text. Every message is built from RefusalHints, so front ends
 * differ only in remedy text and flag spelling, never in which requests pass.
 */
#include "validation/options_core.hpp"

#include <utility>

namespace norva_ocr::validation {

// Each row's index is the bit capability_refusal tests (1u << index). Row order is therefore also
// the order in which missing capabilities are reported.
const std::array<CapabilityRow, 4> capability_table = {{
    {0, "layout", "LAYOUT_DISABLED", "the layout model is not loaded"},
    {1, "tables", "TABLE_BACKEND_DISABLED", "no table backend is configured"},
    {2, "formulas", "FORMULA_BACKEND_DISABLED", "no formula backend is configured"},
    {3, "autorotate", "AUTOROTATE_DISABLED", "the doc-orientation model is not loaded"},
}};

// Remedies in capability_table order. see_also follows ". " after the remedy, and the last string
// is appended right after "returns nothing", so it starts with a space.
const RefusalHints server_hints = {
    {"either models/layout/layout.onnx is missing, or the server was started with DISABLE_LAYOUT=1",
     "start the server with TABLE_BACKEND= + TABLE_SLANEXT_ENCODER_ONNX=",
     "start the server with FORMULA_ONNX= + FORMULA_TOKENIZER=",
     "set DOC_ORI_ONNX= to a PP-LCNet_x1_0_doc_ori model (default models/doc_ori.onnx)"},
    "See GET /capabilities for what this server supports.",
    " on this endpoint; add layout=1 (layout-only run), or use /ocr/pdf?text=0&images=inline for "
    "page images",
};

namespace {

constexpr std::string_view kInvalidParameter = "INVALID_PARAMETER";

// Returns `missing` when the name is absent, so each caller picks the default: false for optional
// steps, true for text.
bool flag(const std::map<std::string, bool>& request, const char* name, bool missing) {
  const auto it = request.find(name);
  return it == request.end() ? missing : it->second;
}

// Flags outside mask add nothing: with mask 5, tables=1 yields no bits, so the request is accepted
// with tables off.
uint32_t required_bits(const std::map<std::string, bool>& request, int mask) {
  uint32_t bits = 0;
  if ((mask & kCapLayout) != 0 && flag(request, "layout", false)) bits |= kCapLayout;
  // Tables and formulas are found through layout regions, so they need layout too.
  if ((mask & kCapTables) != 0 && flag(request, "tables", false)) bits |= kCapLayout | kCapTables;
  if ((mask & kCapFormulas) != 0 && flag(request, "formulas", false))
    bits |= kCapLayout | kCapFormulas;
  if ((mask & kCapAutorotate) != 0 && flag(request, "autorotate", false)) bits |= kCapAutorotate;
  return bits;
}

// Reports only the lowest-indexed missing capability. For example, missing 6 (tables and formulas)
// gives TABLE_BACKEND_DISABLED with the tables remedy.
OptionError capability_refusal(uint32_t missing, const RefusalHints& hints) {
  for (const CapabilityRow& row : capability_table) {
    if ((missing & (1u << row.index)) == 0) continue;
    std::string message(row.name);
    message += " is required for this request but ";
    message += row.reason;
    message += ": ";
    message += hints.capability[static_cast<size_t>(row.index)];
    message += ". ";
    message += hints.see_also;
    return {std::move(message), std::string(row.code)};
  }
  return {};
}

OptionError invalid(std::string_view message) {
  return {std::string(message), std::string(kInvalidParameter)};
}

// "name=1" or "name=0" in the front end's spelling.
std::string flag_text(const RefusalHints& hints, std::string_view name, bool on) {
  std::string text(name);
  text += '=';
  text += on ? hints.on : hints.off;
  return text;
}

// text=0 asks for a layout-only run; only some combinations make sense.
OptionError check_textless(const RequestOptions& options, int endpoint_flags,
                           const RefusalHints& hints) {
  // Order decides which refusal a mixed request gets: formulas=1 with as_blocks=1 gets the
  // structure message, not the blocks one.
  const std::string textless = flag_text(hints, "text", false);
  if (options.tables || options.formulas)
    return invalid(textless + " runs the layout model only; " + flag_text(hints, "tables", true) + "/" +
                   flag_text(hints, "formulas", true) + " need the OCR pass. Drop " + textless +
                   " or the structure flags.");
  if (options.as_blocks)
    return invalid(textless + " cannot be combined with " + flag_text(hints, "as_blocks", true) +
                   " (blocks aggregate recognized text)");
  if (options.reading_order)
    return invalid(textless + " cannot be combined with " + flag_text(hints, "reading_order", true) +
                   " (order is computed over recognized text)");
  // Layout alone, or an endpoint flagged for text-less page images, still has something to return.
  if (options.layout || (endpoint_flags & kEndpointTextlessImages) != 0) return {};
  return invalid(textless + " without " + flag_text(hints, "layout", true) + " returns nothing" +
                 std::string(hints.text_without_layout));
}

}  // namespace

OptionError validate_request_options(const std::map<std::string, bool>& request,
                                     const int& capabilities, RequestOptions& options,
                                     int endpoint_flags, int capability_mask,
                                     const RefusalHints& hints) {
  // Reset first, so nothing the caller left in the record survives, refusals included.
  options = RequestOptions{};

  options.required = required_bits(request, capability_mask);
  options.reading_order = flag(request, "reading_order", false);
  // Only a present, true as_blocks forces reading order on; as_blocks=0 leaves reading_order as
  // requested.
  if (const auto it = request.find("as_blocks"); it != request.end()) {
    options.as_blocks = it->second;
    if (options.as_blocks) options.reading_order = true;
  }
  // Added after masking, so reading order requires layout whatever the mask.
  if (options.reading_order) options.required |= kCapLayout;

  // Refused requests keep the resolved flags below as reset.
  const uint32_t missing = options.required & ~static_cast<uint32_t>(capabilities);
  // Returns before the flags below and text are set, so they keep their reset values while
  // required keeps what the request needed.
  if (missing != 0) return capability_refusal(missing, hints);

  const uint32_t required = options.required;
  // Layout follows the required bits, not the layout flag alone: layout=0 with tables=1 or
  // reading_order=1 still runs layout.
  options.layout = (required & kCapLayout) != 0;
  options.tables = (required & kCapTables) != 0;
  options.formulas = (required & kCapFormulas) != 0;
  options.autorotate = (required & kCapAutorotate) != 0;
  // Text is on unless the request says text=0.
  options.text = flag(request, "text", true);

  if (options.text) return {};
  return check_textless(options, endpoint_flags, hints);
}

}  // namespace norva_ocr::validation
