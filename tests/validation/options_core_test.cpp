/*
 * Runs validate_request_options over request maps, capability bit sets, endpoint flags and masks,
 * and compares the error code, the exact message and, on acceptance, the resolved flags. The
 * expected server messages are spelled out in full, so any change of wording in server_hints or
 * the message builders must change these constants too. The later tests pin that a refusal leaves
 * the flags reset but keeps required, and that a front end's RefusalHints change only the remedy
 * text, never which requests pass.
 */
#include "validation/options_core.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace norva_ocr::validation {
namespace {

// Starts with ". " because capability_refusal puts that between the remedy and see_also.
const std::string kSee = ". See GET /capabilities for what this server supports.";
const std::string kLayoutRefusal =
    "layout is required for this request but the layout model is not loaded: either "
    "models/layout/layout.onnx is missing, or the server was started with DISABLE_LAYOUT=1" +
    kSee;
const std::string kTablesRefusal =
    "tables is required for this request but no table backend is configured: start the server "
    "with TABLE_BACKEND= + TABLE_SLANEXT_ENCODER_ONNX=" +
    kSee;
const std::string kFormulasRefusal =
    "formulas is required for this request but no formula backend is configured: start the "
    "server with FORMULA_ONNX= + FORMULA_TOKENIZER=" +
    kSee;
const std::string kAutorotateRefusal =
    "autorotate is required for this request but the doc-orientation model is not loaded: set "
    "DOC_ORI_ONNX= to a PP-LCNet_x1_0_doc_ori model (default models/doc_ori.onnx)" +
    kSee;
// The default flag spellings read text=0 and tables=1 here.
const std::string kStructureWithoutText =
    "text=0 runs the layout model only; tables=1/formulas=1 need the OCR pass. Drop text=0 or "
    "the structure flags.";
const std::string kBlocksWithoutText =
    "text=0 cannot be combined with as_blocks=1 (blocks aggregate recognized text)";
const std::string kOrderWithoutText =
    "text=0 cannot be combined with reading_order=1 (order is computed over recognized text)";
// The part from " on this endpoint" onward is the server's text_without_layout suffix, appended
// right after "returns nothing".
const std::string kNothingWithoutText =
    "text=0 without layout=1 returns nothing on this endpoint; add layout=1 (layout-only run), "
    "or use /ocr/pdf?text=0&images=inline for page images";

// Resolved flags as a string: l(ayout) r(eading order) t(ables) f(ormulas) a(utorotate)
// b(locks) x (text), upper case = true.
std::string flags(const RequestOptions& o) {
  std::string s;
  s += o.layout ? 'L' : 'l';
  s += o.reading_order ? 'R' : 'r';
  s += o.tables ? 'T' : 't';
  s += o.formulas ? 'F' : 'f';
  s += o.autorotate ? 'A' : 'a';
  s += o.as_blocks ? 'B' : 'b';
  // Text comes last: "lrtfabx" is a run with text off and nothing else on, accepted only by an
  // endpoint carrying kEndpointTextlessImages.
  s += o.text ? 'X' : 'x';
  return s;
}

TEST(OptionsCore, ValidatesRequestsAgainstCapabilities) {
  struct Case {
    std::map<std::string, bool> request;
    // Bit 1 << i belongs to capability_table row i: 1 layout, 2 tables, 4 formulas, 8 autorotate.
    // So 3 is layout plus tables, and 15 is all four.
    int capabilities;
    // In these cases 1 carries kEndpointTextlessImages.
    int endpoint_flags;
    // Only requested flags inside the mask count: 7 leaves autorotate unchecked, and 5 leaves
    // tables unchecked.
    int mask;
    std::string code;
    std::string message;
    std::string resolved;  // checked when accepted
  };
  // Example: {layout=0, tables=1} with caps 3 resolves to "LrTfabX". Tables pull layout in despite
  // layout=0. With caps 0, layout is named first even though tables is missing too.
  const Case cases[] = {
      // The gate's listed cases.
      {{{"layout", true}}, 0, 0, 7, "LAYOUT_DISABLED", kLayoutRefusal, ""},
      {{{"layout", false}, {"tables", true}}, 1, 0, 7, "TABLE_BACKEND_DISABLED", kTablesRefusal, ""},
      {{{"layout", false}, {"tables", true}}, 3, 0, 7, "", "", "LrTfabX"},
      {{{"layout", false}, {"tables", true}}, 0, 0, 7, "LAYOUT_DISABLED", kLayoutRefusal, ""},
      {{{"layout", false}, {"reading_order", true}}, 1, 0, 7, "", "", "LRtfabX"},
      {{{"layout", true}, {"text", false}, {"tables", true}}, 3, 0, 7, "INVALID_PARAMETER",
       kStructureWithoutText, ""},
      {{{"layout", false}, {"text", false}}, 15, 0, 7, "INVALID_PARAMETER", kNothingWithoutText, ""},
      {{{"layout", false}, {"text", false}}, 0, 1, 7, "", "", "lrtfabx"},
      {{{"autorotate", true}}, 0, 0, 7, "", "", "lrtfabX"},
      // Further rules.
      {{}, 0, 0, 7, "", "", "lrtfabX"},
      {{{"formulas", true}}, 3, 0, 7, "FORMULA_BACKEND_DISABLED", kFormulasRefusal, ""},
      {{{"formulas", true}, {"tables", true}}, 1, 0, 7, "TABLE_BACKEND_DISABLED", kTablesRefusal, ""},
      {{{"formulas", true}}, 5, 0, 7, "", "", "LrtFabX"},
      {{{"autorotate", true}}, 7, 0, 15, "AUTOROTATE_DISABLED", kAutorotateRefusal, ""},
      {{{"autorotate", true}}, 8, 0, 15, "", "", "lrtfAbX"},
      {{{"tables", true}}, 0, 0, 5, "", "", "lrtfabX"},  // not checked by this mask
      {{{"as_blocks", true}}, 1, 0, 7, "", "", "LRtfaBX"},
      {{{"as_blocks", true}}, 0, 0, 7, "LAYOUT_DISABLED", kLayoutRefusal, ""},
      {{{"as_blocks", false}, {"reading_order", true}}, 1, 0, 7, "", "", "LRtfabX"},
      {{{"layout", true}, {"text", false}, {"as_blocks", true}}, 1, 0, 7, "INVALID_PARAMETER",
       kBlocksWithoutText, ""},
      {{{"reading_order", true}, {"text", false}}, 1, 0, 7, "INVALID_PARAMETER", kOrderWithoutText, ""},
      {{{"layout", true}, {"text", false}}, 1, 0, 7, "", "", "Lrtfabx"},
      {{{"formulas", true}, {"text", false}, {"as_blocks", true}}, 5, 0, 7, "INVALID_PARAMETER",
       kStructureWithoutText, ""},
  };
  for (const Case& c : cases) {
    std::string request;
    // std::map iterates in key order, so the trace lists flags alphabetically, not as written in
    // the case.
    for (const auto& [k, v] : c.request) request += k + "=" + (v ? "1 " : "0 ");
    SCOPED_TRACE("request {" + request + "} caps " + std::to_string(c.capabilities));
    RequestOptions options;
    // Stale values in the record prove the gate resets it before deciding anything.
    options.layout = true;  // the gate resets whatever the caller left in the record
    options.front_end_a = "stale";
    const OptionError err =
        validate_request_options(c.request, c.capabilities, options, c.endpoint_flags, c.mask);
    EXPECT_EQ(err.code, c.code);
    EXPECT_EQ(err.message, c.message);
    // Emptied on every path, refusals included, because the reset comes first.
    EXPECT_TRUE(options.front_end_a.empty());
    // A refused request has no resolved flags to compare.
    if (c.message.empty()) {
      EXPECT_EQ(flags(options), c.resolved);
    }
  }
}

// {tables=1, text=0} with no capabilities: layout and tables are both missing, and layout's row
// comes first in the table.
TEST(OptionsCore, RefusalsLeaveTheResolvedFlagsReset) {
  RequestOptions options;
  const OptionError err =
      validate_request_options({{"tables", true}, {"text", false}}, 0, options, 0, 7);
  EXPECT_EQ(err.code, "LAYOUT_DISABLED");
  EXPECT_FALSE(options.layout);
  EXPECT_FALSE(options.tables);
  // Still the default true: text=0 is read only after the capability check, which refused first.
  EXPECT_TRUE(options.text);
  // 3 = layout bit 1 plus tables bit 2, since tables imply layout.
  EXPECT_EQ(options.required, 3u);  // what the request needed
}

TEST(OptionsCore, AFrontEndsHintsReplaceOnlyTheRemedy) {
  // Remedies in capability_table order, then see_also, then the suffix that follows "returns
  // nothing".
  const RefusalHints hints = {{"hint-layout", "hint-tables", "hint-formulas", "hint-autorotate"},
                              "see-also.",
                              "; hint-text"};
  struct Case {
    std::map<std::string, bool> request;
    int capabilities;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {{{"layout", true}}, 0, "LAYOUT_DISABLED",
       "layout is required for this request but the layout model is not loaded: hint-layout. "
       "see-also."},
      {{{"tables", true}}, 1, "TABLE_BACKEND_DISABLED",
       "tables is required for this request but no table backend is configured: hint-tables. "
       "see-also."},
      {{{"formulas", true}}, 1, "FORMULA_BACKEND_DISABLED",
       "formulas is required for this request but no formula backend is configured: "
       "hint-formulas. see-also."},
      {{{"autorotate", true}}, 0, "AUTOROTATE_DISABLED",
       "autorotate is required for this request but the doc-orientation model is not loaded: "
       "hint-autorotate. see-also."},
      {{{"text", false}}, 15, "INVALID_PARAMETER", "text=0 without layout=1 returns nothing; hint-text"},
      // Messages that name nothing of a front end's own are shared as they stand.
      {{{"reading_order", true}, {"text", false}}, 1, "INVALID_PARAMETER", kOrderWithoutText},
  };
  for (const Case& c : cases) {
    RequestOptions options;
    // Mask 15, so autorotate is checked and can be refused.
    const OptionError err = validate_request_options(c.request, c.capabilities, options, 0, 15, hints);
    EXPECT_EQ(err.code, c.code);
    EXPECT_EQ(err.message, c.message);
  }
  // The rules do not depend on the hints: what one front end accepts, every one does.
  RequestOptions options;
  // Caps 3, mask 7: tables pass and bring layout on, exactly as with the server's own hints.
  EXPECT_TRUE(validate_request_options({{"tables", true}}, 3, options, 0, 7, hints).message.empty());
  EXPECT_TRUE(options.layout && options.tables);
}

}  // namespace
}  // namespace norva_ocr::validation
