// Table regions end to end on the host backend: the routing picks the CPU table adapter when
// TABLE_SLANEXT_ENCODER_ONNX is set, the layout finds a table region and the page result
// carries its HTML and cells. Settings are read from the environment, so each case runs in a
// fresh process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <opencv2/core.hpp>

#include "pipeline/session/ocr_session.hpp"
#include "support/child.hpp"
#include "support/paths.hpp"

namespace norva_ocr::pipeline {
namespace {

using norva_test::capture_stderr;
using norva_test::real_model;
using norva_test::test_model;

// Real text models; a layout stand-in that reports one table at (50, 40)-(450, 240).
SessionConfig session_config() {
  SessionConfig c;
  c.det = real_model("ch_PP-OCRv4_det_infer.onnx");
  c.rec = real_model("ch_PP-OCRv4_rec_infer.onnx");
  c.dict = real_model("ppocr_keys_v1.txt");
  c.layout = test_model("table_layout_one.onnx");
  return c;
}

void use_table_models(const std::string& decoder) {
  for (const char* name : {"NORVA_ROUTING_CONFIG", "FORMULA_BACKEND", "FORMULA_ONNX",
                           "FORMULA_TOKENIZER", "TABLE_BACKEND", "VLLM_TABLE_BASE_URL",
                           "TABLE_SLANEXT_DICT"})
    unsetenv(name);
  setenv("TABLE_SLANEXT_ENCODER_ONNX", test_model("table_encoder_fixed.onnx").c_str(), 1);
  setenv("TABLE_SLANEXT_DECODER_BIN", decoder.c_str(), 1);
}

TEST(TablePath, TableRegionsOfAPageComeBackAsHtml) {
  EXPECT_EXIT(norva_test::in_child([] {
                use_table_models(test_model("table_decoder_random.bin"));
                OcrSession session;
                bool loaded = false;
                capture_stderr([&] { loaded = session.init(session_config()) && session.load_structure(); });
                if (!loaded) return std::string("init or load_structure failed");
                if (!session.has_table_backend()) return std::string("no table backend");

                const cv::Mat page(400, 600, CV_8UC3, cv::Scalar(255, 255, 255));
                OcrPipelineResult r;
                capture_stderr([&] { r = session.run_with_layout(page, RunFlags{.layout = true, .tables = true}); });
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
                bool init = false, loaded = true;
                const std::string err = capture_stderr([&] {
                  init = session.init(session_config());
                  loaded = session.load_structure();
                });
                if (!init) return std::string("init failed");
                if (loaded || session.has_table_backend()) return std::string("table backend loaded");
                if (err.find("[slanext-cpu] decoder blob truncated: ") == std::string::npos)
                  return "stderr: " + err;
                return std::string();
              }),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace norva_ocr::pipeline
