#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "analysis/classification/ort_paddle_cls.hpp"
#include "support/child.hpp"
#include "support/paths.hpp"

namespace norva_ocr::classification {
namespace {

using norva_test::test_model;

Box rect_box(int x, int y, int w, int h) { return Box{Point{x, y}, Point{x + w, y}, Point{x + w, y + h}, Point{x, y + h}}; }

TEST(ClsDecision, TurnsOnlyConfidentUpsideDownScores) {
  EXPECT_TRUE(detail::cls_says_turned(0.05f, 0.95f));
  EXPECT_FALSE(detail::cls_says_turned(0.1f, 0.9f));  // 0.9 is not above 0.9
  EXPECT_TRUE(detail::cls_says_turned(0.96f, 0.97f));
  EXPECT_FALSE(detail::cls_says_turned(0.98f, 0.97f));
}

TEST(ClsCrop, TallBoxIsReadFromItsLowerLeftCornerAndCapped) {
  cv::Mat page(300, 100, CV_8UC3, cv::Scalar(255, 255, 255));
  cv::rectangle(page, cv::Rect(20, 207, 4, 4), cv::Scalar(0, 0, 255), cv::FILLED);  // red at p3
  std::vector<float> slot(kClsSlotFloats, 7.0f);
  prepare_cls_crop(page, rect_box(20, 10, 10, 200), slot.data());
  const size_t plane = 80 * 160;
  EXPECT_FLOAT_EQ(slot[0], 1.0f);           // R at p3
  EXPECT_FLOAT_EQ(slot[2 * plane], -1.0f);  // B at p3
  EXPECT_FLOAT_EQ(slot[159], 1.0f);         // 80 x 200 / 10 capped at 160: no padding
  // A wide, short box leaves padding after its crop width (80 x 20 / 20 = 80).
  prepare_cls_crop(page, rect_box(10, 100, 20, 20), slot.data());
  EXPECT_FLOAT_EQ(slot[79], 1.0f);
  EXPECT_FLOAT_EQ(slot[80], 0.0f);
}

// cls_red scores (0.5, the largest red value of the crop): red or white ink reads as upside
// down, blue and grey (240 is 0.88) do not.
cv::Mat swatch_page() {
  cv::Mat page(60, 400, CV_8UC3, cv::Scalar(255, 255, 255));
  cv::rectangle(page, cv::Rect(0, 0, 100, 60), cv::Scalar(0, 0, 255), cv::FILLED);
  cv::rectangle(page, cv::Rect(100, 0, 100, 60), cv::Scalar(255, 0, 0), cv::FILLED);
  cv::rectangle(page, cv::Rect(200, 0, 100, 60), cv::Scalar(240, 240, 240), cv::FILLED);
  return page;
}
const std::vector<Box> kSwatches = {rect_box(5, 5, 90, 50), rect_box(105, 5, 90, 50),
                                    rect_box(205, 5, 90, 50), rect_box(305, 5, 90, 50)};

std::vector<bool> turned(const std::vector<Box>& before, const std::vector<Box>& after) {
  std::vector<bool> t;
  for (size_t i = 0; i < before.size(); ++i) t.push_back(after[i] == rotate_box_180(before[i]));
  return t;
}

TEST(OrtPaddleCls, TurnsBoxesTheModelReadsUpsideDown) {
  for (const char* batch : {"0", "1"}) {
    EXPECT_EXIT(norva_test::in_child([batch] {
                  setenv("CLS_BATCH", batch, 1);
                  OrtPaddleCls cls;
                  if (!cls.load_model(test_model("cls_red.onnx"))) return std::string("load");
                  std::vector<Box> boxes = kSwatches;
                  cls.run(swatch_page(), boxes);
                  const auto t = turned(kSwatches, boxes);
                  const std::vector<bool> want{true, false, false, true};
                  return t == want ? std::string() : std::string("wrong boxes turned");
                }),
                ::testing::ExitedWithCode(0), "")
        << "CLS_BATCH=" << batch;
  }
}

// Tall boxes are classified; one standing longer than the warp's limit of 32767 pixels is
// cropped like any other: cls_red reads the red one as upside down, the blue one not.
TEST(OrtPaddleCls, BoxesPastTheWarpLimitAreClassified) {
  cv::Mat page(40100, 100, CV_8UC3, cv::Scalar(255, 0, 0));
  cv::rectangle(page, cv::Rect(0, 0, 50, 40100), cv::Scalar(0, 0, 255), cv::FILLED);
  const std::vector<Box> tall = {rect_box(10, 20, 30, 40000), rect_box(60, 20, 30, 40000)};
  OrtPaddleCls cls;
  ASSERT_TRUE(cls.load_model(test_model("cls_red.onnx")));
  std::vector<Box> boxes = tall;
  cls.run(page, boxes);
  EXPECT_EQ(turned(tall, boxes), (std::vector<bool>{true, false}));
}

TEST(OrtPaddleCls, ShortBatchOutputTurnsNothing) {
  EXPECT_EXIT(norva_test::in_child([] {
                setenv("CLS_BATCH", "1", 1);
                OrtPaddleCls cls;
                if (!cls.load_model(test_model("cls_four_rows.onnx"))) return std::string("load");
                std::vector<Box> boxes = kSwatches;
                boxes.push_back(rect_box(0, 0, 50, 20));
                const std::vector<Box> before = boxes;
                cls.run(swatch_page(), boxes);  // 8 floats for 5 boxes
                return boxes == before ? std::string() : std::string("a box was turned");
              }),
              ::testing::ExitedWithCode(0), "");
}

TEST(OrtPaddleCls, WithoutModelOrBoxesNothingHappens) {
  OrtPaddleCls cls;
  std::vector<Box> boxes = kSwatches;
  cls.run(swatch_page(), boxes);
  EXPECT_EQ(boxes, kSwatches);
  EXPECT_FALSE(cls.load_model(test_model("garbage.onnx")));
  std::vector<Box> none;
  cls.run(swatch_page(), none);
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace norva_ocr::classification
