#include "pipeline/session/request_gate.hpp"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace norva_ocr::pipeline {
namespace {

TEST(ResolveLayoutRequest, StructureFlagsAlsoRunLayout) {
  const RunFlags tables = resolve_layout_request(RunFlags{.tables = true}, 1 | 2);
  EXPECT_TRUE(tables.layout);
  EXPECT_TRUE(tables.tables);
  EXPECT_TRUE(tables.text);
  const RunFlags ordered = resolve_layout_request(RunFlags{.reading_order = true}, 1);
  EXPECT_TRUE(ordered.layout);
  EXPECT_TRUE(ordered.reading_order);
  const RunFlags layout_only = resolve_layout_request(RunFlags{.layout = true, .text = false}, 1);
  EXPECT_TRUE(layout_only.layout);
  EXPECT_FALSE(layout_only.text);
  // Autorotate is not part of the mask: bit 8 neither helps nor hurts.
  EXPECT_TRUE(resolve_layout_request(RunFlags{.layout = true}, 1 | 8).layout);
}

TEST(ResolveLayoutRequest, RefusalsCarryTheGatesMessage) {
  struct Case {
    RunFlags flags;
    int32_t bits;
    const char* starts;
  } cases[] = {
      {RunFlags{.layout = true}, 0, "layout is required for this request but "},
      {RunFlags{.formulas = true}, 1 | 2, "formulas is required for this request but "},
      {RunFlags{.layout = true, .tables = true, .text = false}, 3, "text=0 runs the layout model only"},
      {RunFlags{.text = false}, 1, "text=0 without layout=1 returns nothing on this endpoint"},
  };
  for (const auto& c : cases) {
    try {
      resolve_layout_request(c.flags, c.bits);
      ADD_FAILURE() << c.starts;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.starts, 0), 0u) << e.what();
    }
  }
}

}  // namespace
}  // namespace norva_ocr::pipeline
