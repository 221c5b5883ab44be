#include "analysis/classification/score_rows.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "analysis/classification/ort_doc_orientation.hpp"
#include "analysis/classification/ort_paddle_cls.hpp"
#include "support/child.hpp"
#include "support/log_lines.hpp"
#include "support/paths.hpp"

namespace norva_ocr::classification {
namespace {

using norva_test::real_model;
using norva_test::test_model;

// Loads `model` into the stage; the load result and what it logged.
template <typename Stage>
std::string load_logged(Stage& stage, const std::string& model, bool& loaded) {
  return norva_test::capture_stderr([&] { loaded = stage.load_model(model); });
}

// A model of another kind loads as an ONNX model but is refused by the stage: one error line
// names it, the probe's input and what the model gave for it (its output shape, or why the
// run failed).
TEST(ClassifierContract, ModelsOfAnotherKindAreRefusedAtLoad) {
  struct Case {
    bool orientation;  // the page-orientation stage, else the line classifier
    const char* model;
    const char* output;  // the start of the "output" field
  } cases[] = {
      {true, "det_ink.onnx", "[1, 1, 224, 224]"},       // a detector: one map per page
      {true, "ori_three_scores.onnx", "[1, 3]"},        // three classes, not four
      {true, "cpu_layout_fixed.onnx", "the run failed: "},  // a layout model: inputs it is not fed
      {true, "cls_red.onnx", "the run failed: "},       // the line classifier: 80 x 160 crops only
      {false, "det_ink.onnx", "[1, 1, 80, 160]"},
      {false, "rec_colour.onnx", "the run failed: "},   // a recognizer: 48 rows high only
      {false, "cls_eight_floats.onnx", "[4, 2]"},       // four rows whatever the batch
      {false, "ori_180.onnx", "the run failed: "},      // the page-orientation model: 224 x 224 only
      {false, "engine_argmax_int64.onnx", "no float tensor"},
  };
  for (const Case& c : cases) {
    const std::string model = test_model(c.model);
    SCOPED_TRACE(std::string(c.orientation ? "orientation: " : "classifier: ") + c.model);
    bool loaded = true;
    std::string log;
    if (c.orientation) {
      OrtDocOrientation stage;
      log = load_logged(stage, model, loaded);
      EXPECT_EQ(stage.detect(cv::Mat(300, 200, CV_8UC3, cv::Scalar(255, 255, 255))), 0);
    } else {
      OrtPaddleCls stage;
      log = load_logged(stage, model, loaded);
    }
    EXPECT_FALSE(loaded);
    const auto line = testing_support::find_log_line(log, std::string(c.orientation ? kOrientationRefusal : kClsRefusal));
    ASSERT_TRUE(line) << log;
    EXPECT_EQ(line->level, "error");
    EXPECT_EQ(line->fields["model"], model);
    EXPECT_EQ(line->fields["input"], c.orientation ? "[1, 3, 224, 224]" : "[1, 3, 80, 160]");
    EXPECT_EQ(line->fields["output"].get<std::string>().rfind(c.output, 0), 0u) << line->fields["output"];
  }
}

// The real classifiers fit, the line classifiers also at the batch that CLS_BATCH runs.
TEST(ClassifierContract, TheRealClassifiersFit) {
  OrtDocOrientation orientation;
  EXPECT_TRUE(orientation.load_model(real_model(norva_test::kRealDocOri)));
  for (const char* batch : {"0", "1"}) {
    EXPECT_EXIT(norva_test::in_child([batch] {
                  setenv("CLS_BATCH", batch, 1);
                  for (const char* name : {norva_test::kRealCls, "ch_ppocr_mobile_v2.0_cls_infer.onnx"}) {
                    OrtPaddleCls cls;
                    if (!cls.load_model(real_model(name))) return std::string("refused ") + name;
                  }
                  return std::string();
                }),
                ::testing::ExitedWithCode(0), "")
        << "CLS_BATCH=" << batch;
  }
}

// Probed at the batch the stage runs: a model that gives one row whatever the batch serves one
// crop per run, but not CLS_BATCH's several.
TEST(ClassifierContract, ProbedAtTheBatchTheStageRuns) {
  for (const char* batch : {"0", "1"}) {
    EXPECT_EXIT(norva_test::in_child([batch] {
                  setenv("CLS_BATCH", batch, 1);
                  const bool batched = batch[0] == '1';
                  OrtPaddleCls cls;
                  bool loaded = false;
                  const std::string log = load_logged(cls, test_model("cls_one_row.onnx"), loaded);
                  if (loaded == batched) return std::string(loaded ? "loaded" : "refused") + ": " + log;
                  if (!batched) return std::string();
                  const auto line = testing_support::find_log_line(log, std::string(kClsRefusal));
                  if (!line || line->fields["input"] != "[2, 3, 80, 160]" || line->fields["output"] != "[1, 2]")
                    return "refused otherwise: " + log;
                  return std::string();
                }),
                ::testing::ExitedWithCode(0), "")
        << "CLS_BATCH=" << batch;
  }
}

}  // namespace
}  // namespace norva_ocr::classification
