/*
 * Tests how resolve_layout_request turns a caller's RunFlags plus a loaded-capability mask into
 * the flags a run will use, or refuses them with std::invalid_argument. The first test covers
 * widening: structure flags also switch on layout. The second feeds refused combinations and
 * checks each message's opening words, the hints it must hold and the server-side words it must
 * never hold.
 */
#include "pipeline/session/request_gate.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace norva_ocr::pipeline {
namespace {

TEST(ResolveLayoutRequest, StructureFlagsAlsoRunLayout) {
  // The mask 1 | 2 has both the layout and table bits, so a tables request passes and text stays
  // on by default.
  const RunFlags tables = resolve_layout_request(RunFlags{.tables = true}, 1 | 2);
  EXPECT_TRUE(tables.layout);
  EXPECT_TRUE(tables.tables);
  EXPECT_TRUE(tables.text);
  const RunFlags ordered = resolve_layout_request(RunFlags{.reading_order = true}, 1);
  EXPECT_TRUE(ordered.layout);
  EXPECT_TRUE(ordered.reading_order);
  // text=false is accepted here because layout is asked for too; the refusal case below shows that
  // text=false alone is refused.
  const RunFlags layout_only = resolve_layout_request(RunFlags{.layout = true, .text = false}, 1);
  EXPECT_TRUE(layout_only.layout);
  EXPECT_FALSE(layout_only.text);
  // Autorotate is not part of the mask: bit 8 neither helps nor hurts.
  EXPECT_TRUE(resolve_layout_request(RunFlags{.layout = true}, 1 | 8).layout);
}

// A refusal keeps the gate's opening words and points a Python caller at what it has: init
// arguments, the settings load_structure reads, its own calls; never the server's settings,
// files or endpoints.
TEST(ResolveLayoutRequest, RefusalsNameWhatAPythonCallerHas) {
  // Each case pairs flags with a capability mask; `starts` must open the message and every entry
  // of `holds` must appear somewhere in it.
  struct Case {
    RunFlags flags;
    int32_t bits;
    const char* starts;
    std::vector<std::string> holds;
  } cases[] = {
      {RunFlags{.layout = true}, 0, "layout is required for this request but the layout model is not loaded: ",
       {"init(layout=...)", "See capabilities() for what this Pipeline loaded."}},
      {RunFlags{.reading_order = true}, 0, "layout is required for this request but ", {"init(layout=...)"}},
      {RunFlags{.tables = true}, 1, "tables is required for this request but no table backend is configured: ",
       {"TABLE_SLANEXT_ENCODER_ONNX", "NORVA_ROUTING_CONFIG", "load_structure()", "capabilities()"}},
      {RunFlags{.formulas = true}, 1 | 2, "formulas is required for this request but no formula backend is configured: ",
       {"FORMULA_ONNX", "NORVA_ROUTING_CONFIG", "load_structure()", "capabilities()"}},
      // Flags are spelt as Python writes them.
      {RunFlags{.layout = true, .tables = true, .text = false}, 3,
       "text=False runs the layout model only; tables=True/formulas=True need the OCR pass. Drop text=False",
       {}},
      {RunFlags{.layout = true, .reading_order = true, .text = false}, 1,
       "text=False cannot be combined with reading_order=True", {}},
      {RunFlags{.text = false}, 1, "text=False without layout=True returns nothing: add layout=True", {"text=True"}},
  };
  // Words that belong to a server deployment: a message meant for a Python caller must contain
  // none of them.
  const char* const server_words[] = {"server", "GET /", "/ocr", "endpoint", "DISABLE_LAYOUT",
                                      "models/layout", "DOC_ORI_ONNX", "TABLE_BACKEND=", "=0", "=1"};
  for (const auto& c : cases) {
    try {
      resolve_layout_request(c.flags, c.bits);
      // Every case must throw; reaching here means the gate let a refused request through.
      ADD_FAILURE() << c.starts;
    } catch (const std::invalid_argument& e) {
      const std::string message = e.what();
      // rfind from position 0 only matches at the start, so this is a prefix check on the message.
      EXPECT_EQ(message.rfind(c.starts, 0), 0u) << message;
      for (const std::string& word : c.holds) EXPECT_NE(message.find(word), std::string::npos) << word << " in " << message;
      for (const char* word : server_words) EXPECT_EQ(message.find(word), std::string::npos) << word << " in " << message;
    }
  }
}

}  // namespace
}  // namespace norva_ocr::pipeline
