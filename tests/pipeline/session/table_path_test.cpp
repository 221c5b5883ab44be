// Table regions end to end on the host backend: the routing picks the CPU table adapter when
// TABLE_SLANEXT_ENCODER_ONNX is set, the layout finds a table region and the page result
// carries its HTML and cells. Settings are read from the environment, so each case runs in a
// fresh process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "pipeline/session/structure_path_fixture.hpp"
#include "support/log_lines.hpp"

namespace norva_ocr::pipeline {
namespace {

using norva_test::test_model;
using structure_path::init_and_load_structure;
using structure_path::run_blank_page;

// A layout stand-in that reports one table at (50, 40)-(450, 240).
SessionConfig session_config() { return structure_path::session_config("table_layout_one.onnx"); }

void use_table_models(const std::string& decoder) {
  structure_path::clear_routing_environment();
  setenv("TABLE_SLANEXT_ENCODER_ONNX", test_model("table_encoder_fixed.onnx").c_str(), 1);
  setenv("TABLE_SLANEXT_DECODER_BIN", decoder.c_str(), 1);
}

TEST(TablePath, TableRegionsOfAPageComeBackAsHtml) {
  EXPECT_EXIT(norva_test::in_child([] {
                use_table_models(test_model("table_decoder_random.bin"));
                OcrSession session;
                if (!init_and_load_structure(session, session_config()).structure)
                  return std::string("init or load_structure failed");
                if (!session.has_table_backend()) return std::string("no table backend");

                const OcrPipelineResult r = run_blank_page(session, RunFlags{.layout = true, .tables = true});
                if (r.tables.size() != 1) return "tables: " + std::to_string(r.tables.size());
                const backend::TableResult& t = r.tables[0];
                // The fixed encoder and the random decoder give one "<td></td>" cell.
                if (t.html.rfind("<html><body><table>", 0) != 0 || t.html.find("<td></td>") == std::string::npos)
                  return "html: " + t.html;
                if (t.cells.size() != 1) return "cells: " + std::to_string(t.cells.size());
                if (t.layout_id != 0) return "layout id: " + std::to_string(t.layout_id);
                if (!(t.score > 0.0f)) return std::string("no score");
                if (r.table_degraded) return "degraded: " + r.table_warning;
                return std::string();
              }),
              ::testing::ExitedWithCode(0), "");
}

TEST(TablePath, BrokenDecoderWeightsRefuseToStart) {
  EXPECT_EXIT(norva_test::in_child([] {
                use_table_models(test_model("table_features_random.bin"));
                OcrSession session;
                const structure_path::Loaded loaded = init_and_load_structure(session, session_config());
                if (!loaded.init) return std::string("init failed");
                if (loaded.structure || session.has_table_backend()) return std::string("table backend loaded");
                const auto line = norva_ocr::testing_support::find_log_line(loaded.err, "table: decoder blob truncated");
                if (!line || line->level != "error") return "stderr: " + loaded.err;
                return std::string();
              }),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace norva_ocr::pipeline
