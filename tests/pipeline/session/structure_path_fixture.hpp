#pragma once
// Shared by the end-to-end structure path tests (formulas, tables): a session on the real text
// models with a layout stand-in, a clean routing environment, and the load and run steps with
// their log output kept off the test's stderr.

#include <cstdlib>
#include <string>

#include <opencv2/core.hpp>

#include "pipeline/session/ocr_session.hpp"
#include "support/child.hpp"
#include "support/paths.hpp"

namespace norva_ocr::pipeline::structure_path {

// Real text models; `layout` names the stand-in model that places the regions.
inline SessionConfig session_config(const std::string& layout) {
  SessionConfig c;
  c.det = norva_test::real_model(norva_test::kRealDet);
  c.rec = norva_test::real_model(norva_test::kRealRec);
  c.dict = norva_test::real_model(norva_test::kRealDict);
  c.layout = norva_test::test_model(layout);
  return c;
}

// Unsets every setting that picks or configures a structure backend, so that a case sees only
// what it sets itself.
inline void clear_routing_environment() {
  for (const char* name : {"NORVA_ROUTING_CONFIG", "FORMULA_BACKEND", "FORMULA_ONNX", "FORMULA_TOKENIZER",
                           "TABLE_BACKEND", "TABLE_SLANEXT_ENCODER_ONNX", "TABLE_SLANEXT_DECODER_BIN",
                           "TABLE_SLANEXT_DICT", "VLLM_TABLE_BASE_URL"})
    unsetenv(name);
}

struct Loaded {
  bool init = false;
  bool structure = false;  // load_structure's answer; false when init failed
  std::string err;         // what both steps wrote to stderr
};

inline Loaded init_and_load_structure(OcrSession& session, const SessionConfig& config) {
  Loaded r;
  r.err = norva_test::capture_stderr([&] {
    r.init = session.init(config);
    r.structure = r.init && session.load_structure();
  });
  return r;
}

// A blank 600 x 400 page through the layout path with `flags`.
inline OcrPipelineResult run_blank_page(OcrSession& session, RunFlags flags) {
  const cv::Mat page(400, 600, CV_8UC3, cv::Scalar(255, 255, 255));
  OcrPipelineResult r;
  norva_test::capture_stderr([&] { r = session.run_with_layout(page, flags); });
  return r;
}

}  // namespace norva_ocr::pipeline::structure_path
