// Formula regions end to end on the host backend: the routing loads the CPU formula adapter
// from FORMULA_ONNX / FORMULA_TOKENIZER, the layout finds formula regions and the page result
// carries their LaTeX, with lost regions noted. Settings are read from the environment, so
// each case runs in a fresh process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "analysis/formula/ppformulanet/formula_fixture.hpp"
#include "pipeline/session/structure_path_fixture.hpp"
#include "support/log_lines.hpp"

namespace norva_ocr::pipeline {
namespace {

using formula::formula_test::kTestVocab;
using formula::formula_test::TempDir;
using norva_test::test_model;
using structure_path::clear_routing_environment;
using structure_path::init_and_load_structure;
using structure_path::run_blank_page;

// A layout stand-in that reports two display formulas, a square one at (100, 100)-(200, 200)
// and a tall one at (300, 100)-(350, 200).
SessionConfig session_config() { return structure_path::session_config("formula_layout_two.onnx"); }

TEST(FormulaPath, RegionsOfAPageComeBackAsLatex) {
  EXPECT_EXIT(norva_test::in_child([] {
                clear_routing_environment();
                TempDir dir;
                setenv("FORMULA_ONNX", test_model("formula_model_dir").c_str(), 1);
                setenv("FORMULA_TOKENIZER", dir.write("tokenizer.json", kTestVocab).c_str(), 1);
                OcrSession session;
                if (!init_and_load_structure(session, session_config()).structure)
                  return std::string("init or load_structure failed");
                if (!session.has_formula_backend()) return std::string("no formula backend");

                const OcrPipelineResult r = run_blank_page(session, RunFlags{.layout = true, .formulas = true});
                if (r.formulas.size() != 2) return "formulas: " + std::to_string(r.formulas.size());
                // The square region (padded by the pipeline, still square) reads "A"; the tall
                // one resizes to a width the vocabulary has no token for and reads nothing.
                if (r.formulas[0].latex != "A") return "first formula: " + r.formulas[0].latex;
                if (!r.formulas[1].latex.empty()) return "second formula: " + r.formulas[1].latex;
                if (!r.formula_degraded) return std::string("the empty region is not noted");
                if (r.formula_warning.find("formula stage degraded: 1 of 2 region(s)") != 0)
                  return "warning: " + r.formula_warning;
                return std::string();
              }),
              ::testing::ExitedWithCode(0), "");
}

TEST(FormulaPath, BrokenTokenizerRefusesToStart) {
  EXPECT_EXIT(norva_test::in_child([] {
                clear_routing_environment();
                TempDir dir;
                setenv("FORMULA_ONNX", test_model("formula_model_dir").c_str(), 1);
                setenv("FORMULA_TOKENIZER", dir.write("tokenizer.json", "{\"model\": {}}").c_str(), 1);
                OcrSession session;
                const structure_path::Loaded loaded = init_and_load_structure(session, session_config());
                if (!loaded.init) return std::string("init failed");
                if (loaded.structure) return std::string("load_structure succeeded with a broken tokenizer");
                if (session.has_formula_backend()) return std::string("formula backend registered");
                const auto line = norva_ocr::testing_support::find_log_line(loaded.err, "formula: tokenizer load failed");
                if (!line || line->level != "error") return "stderr: " + loaded.err;
                return std::string();
              }),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace norva_ocr::pipeline
