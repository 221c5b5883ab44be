/*
 * Runs inside an exit test with stage profiling turned on, one detector pass and one recognizer
 * pass over three boxes, then checks each phase counter. Detector phases must count once and
 * recognizer phases three times, while the whole-stage detector and recognizer slots stay at zero;
 * the child returns an empty string or a message naming the stage and its count.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "analysis/detection/ort_paddle_det.hpp"
#include "analysis/recognition/ort_paddle_rec.hpp"
#include "norva_ocr/prof.hpp"
#include "support/child.hpp"
#include "support/paths.hpp"

namespace norva_ocr {
namespace {

using norva_test::test_model;

// Reads the atomic count of calls recorded for one stage.
uint64_t count_of(prof::StageId id) { return prof::accs()[id].count.load(); }

TEST(StageTimingPoints, DetectorAndRecognizerPhasesAreCounted) {
  EXPECT_EXIT(norva_test::in_child([] {
                setenv("PROFILE_STAGES", "1", 1);
                cv::Mat page(200, 320, CV_8UC3, cv::Scalar::all(255));
                // A filled black bar 160 by 21 on white gives the detector ink to find.
                cv::rectangle(page, cv::Rect(40, 50, 160, 21), cv::Scalar::all(0), cv::FILLED);
                detection::OrtPaddleDet det;
                if (!det.load_model(test_model("det_ink.onnx"), detection::kDetResizeDefault, detection::DbParams{}))
                  return std::string("det load");
                det.run(page);
                for (auto id : {prof::kDetPre, prof::kDetInfer, prof::kDetPost})
                  if (count_of(id) != 1) return "detector stage " + std::to_string(id) + " counted " + std::to_string(count_of(id));

                recognition::OrtPaddleRec rec;
                if (!rec.load_model(test_model("rec_colour.onnx"))) return std::string("rec load");
                const Box box{Point{0, 0}, Point{96, 0}, Point{96, 48}, Point{0, 48}};
                // The same box three times makes each recognizer phase expect a count of three.
                rec.run(page, {box, box, box});
                for (auto id : {prof::kRecPre, prof::kRecInfer, prof::kRecDecode})
                  if (count_of(id) != 3) return "recognizer stage " + std::to_string(id) + " counted " + std::to_string(count_of(id));
                if (count_of(prof::kDet) != 0 || count_of(prof::kRec) != 0) return std::string("unrecorded slots moved");
                return std::string();
              }),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace norva_ocr
