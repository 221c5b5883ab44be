#pragma once
// The request-option gate: decides whether the flags of one layout request can be served by a
// pipeline with given capabilities and resolves them into the flags the engine runs with.
// Shared with the HTTP and gRPC front ends, so it depends on the standard library only and its
// rules, codes and the opening words of its messages stay the same everywhere. Only the hint
// that ends a refusal (what to change) belongs to the front end that asks: it names that front
// end's own settings and calls.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace norva_ocr::validation {

// Capability bits.
inline constexpr int kCapLayout = 1;
inline constexpr int kCapTables = 2;
inline constexpr int kCapFormulas = 4;
inline constexpr int kCapAutorotate = 8;

// Endpoint flag: the endpoint serves text=0 without layout (a page-image endpoint).
inline constexpr int kEndpointTextlessImages = 1;

struct RequestOptions {
  uint32_t required = 0;
  bool layout = false;
  bool reading_order = false;
  bool tables = false;
  bool formulas = false;
  bool autorotate = false;
  bool as_blocks = false;
  bool text = true;
  std::string front_end_a;  // kept for the front ends; the gate only empties them
  std::string front_end_b;
};

// Empty message = accepted.
struct OptionError {
  std::string message;
  std::string code;
};

// `reason` says what is missing; how to get it is the front end's hint.
struct CapabilityRow {
  int index;
  std::string_view name;
  std::string_view code;
  std::string_view reason;
};

extern const std::array<CapabilityRow, 4> capability_table;

// The remedies a front end offers. A capability refusal reads
//   "<name> is required for this request but <reason>: <capability[index]>. <see_also>"
// and the refusal of text=0 without layout reads
//   "text=0 without layout=1 returns nothing<text_without_layout>", with `off` for 0 and `on`
// for 1.
// Flags in the refusals are spelt as the front end's callers write them: "text=0" to a query
// string, "text=False" to Python.
struct RefusalHints {
  std::array<std::string_view, 4> capability;  // by capability_table index
  std::string_view see_also;
  std::string_view text_without_layout;
  std::string_view on = "1";
  std::string_view off = "0";
};

// The server's wording, which the HTTP and gRPC front ends answer with.
extern const RefusalHints server_hints;

OptionError validate_request_options(const std::map<std::string, bool>& request,
                                     const int& capabilities, RequestOptions& options,
                                     int endpoint_flags, int capability_mask,
                                     const RefusalHints& hints = server_hints);

}  // namespace norva_ocr::validation
