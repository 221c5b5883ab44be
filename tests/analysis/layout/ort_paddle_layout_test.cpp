#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "analysis/layout/layout_postprocess.hpp"
#include "analysis/layout/ort_paddle_layout.hpp"
#include "support/child.hpp"
#include "support/paths.hpp"

namespace norva_ocr::layout {
namespace {

using norva_test::test_model;

// The fixed-row models are written for a page of 1000 rows x 800 columns.
const cv::Mat kPortrait(1000, 800, CV_8UC3, cv::Scalar(255, 255, 255));

OrtPaddleLayout loaded(const std::string& model) {
  OrtPaddleLayout layout;
  EXPECT_TRUE(layout.load_model(test_model(model)));
  return layout;
}

struct Expect {
  int32_t label;
  int32_t x1, y1;
  int32_t parent;
};

std::string describe(const std::vector<LayoutBox>& got) {
  std::string s;
  for (const auto& b : got)
    s += "{" + std::to_string(b.label) + " (" + std::to_string(b.box[0][0]) + "," +
         std::to_string(b.box[0][1]) + ") p" + std::to_string(b.parent_id) + "}";
  return s;
}

std::string check(const std::vector<LayoutBox>& got, const std::vector<Expect>& want) {
  bool ok = got.size() == want.size();
  for (size_t i = 0; ok && i < want.size(); ++i)
    ok = got[i].label == want[i].label && got[i].box[0][0] == want[i].x1 &&
         got[i].box[0][1] == want[i].y1 && got[i].parent_id == want[i].parent && got[i].id == -1;
  return ok ? std::string() : "got " + describe(got);
}

TEST(OrtPaddleLayout, FeedsImageShapeAndScaleInTheModelsInputOrder) {
  // layout_echo takes scale_factor, image, im_shape (in that order) and reports what it got.
  OrtPaddleLayout layout = loaded("layout_echo.onnx");
  const cv::Mat blue(1000, 500, CV_8UC3, cv::Scalar(255, 0, 0));
  auto out = layout.run(blue, 0.3f);
  ASSERT_EQ(out.size(), 2u) << describe(out);
  std::sort(out.begin(), out.end(), [](const LayoutBox& a, const LayoutBox& b) { return a.box[0][0] < b.box[0][0]; });
  // scale_factor {800/1000, 800/500} = {0.8, 1.6}; plane 0 is the blue channel over 255.
  EXPECT_EQ(out[0].box[2][0], 80);
  EXPECT_EQ(out[0].box[2][1], 160);
  EXPECT_EQ(out[0].order, 100);
  // im_shape {800, 800}; plane 2 (red) is empty.
  EXPECT_EQ(out[1].box[2][1], 400);
  EXPECT_EQ(out[1].order, 0);
}

TEST(OrtPaddleLayout, SuppressesOverlapsByLabel) {
  OrtPaddleLayout layout = loaded("layout_nms.onnx");
  // Text 0.8 overlaps text 0.9 at 0.65 and goes; the table overlapping a text region at 0.97 stays.
  // The text region at (300, 300) lies inside the table: its parent.
  EXPECT_EQ(check(layout.run(kPortrait, 0.3f), {{22, 300, 300, 2}, {22, 0, 0, -1}, {21, 300, 300, -1}}), "");
  // The threshold applies before suppression.
  EXPECT_EQ(check(layout.run(kPortrait, 0.85f), {{22, 300, 300, -1}, {22, 0, 0, -1}}), "");
}

TEST(OrtPaddleLayout, DropsAnImageCoveringNearlyAPortraitPage) {
  OrtPaddleLayout layout = loaded("layout_image.onnx");
  EXPECT_EQ(check(layout.run(kPortrait, 0.3f), {{14, 10, 10, -1}}), "");
  // Landscape: the limit is 0.93 of the page, so the large image stays.
  const cv::Mat landscape(800, 1000, CV_8UC3, cv::Scalar(255, 255, 255));
  EXPECT_EQ(check(layout.run(landscape, 0.3f), {{14, 0, 0, -1}, {14, 10, 10, 0}}), "");
}

TEST(OrtPaddleLayout, LinksRegionsToTheirNearestContainer) {
  OrtPaddleLayout layout = loaded("layout_nested.onnx");
  EXPECT_EQ(check(layout.run(kPortrait, 0.3f), {{22, 100, 100, -1},
                                                 {17, 120, 120, 0},
                                                 {15, 130, 130, 1},
                                                 {5, 600, 600, -1},
                                                 {22, 610, 610, 3},
                                                 {21, 10, 920, -1}}),
            "");
}

TEST(OrtPaddleLayout, MergeModesDropNestedRegions) {
  struct Case {
    const char* mode;
    std::vector<Expect> want;
  } cases[] = {
      // Outer: regions inside others go; an inline formula is inside formulas only, so it stays
      // and hangs from its nearest surviving ancestor.
      {"outer", {{22, 100, 100, -1}, {15, 130, 130, 0}, {5, 600, 600, -1}, {21, 10, 920, -1}}},
      {"large", {{22, 100, 100, -1}, {15, 130, 130, 0}, {5, 600, 600, -1}, {21, 10, 920, -1}}},
      // Inner: containers that are not inside anything go.
      {"inner", {{17, 120, 120, -1}, {15, 130, 130, 0}, {22, 610, 610, -1}, {21, 10, 920, -1}}},
      {"Inner", {{22, 100, 100, -1}, {17, 120, 120, 0}, {15, 130, 130, 1}, {5, 600, 600, -1},
                 {22, 610, 610, 3}, {21, 10, 920, -1}}},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(norva_test::in_child([&c] {
                  setenv("LAYOUT_MERGE_MODE", c.mode, 1);
                  OrtPaddleLayout layout = loaded("layout_nested.onnx");
                  return check(layout.run(kPortrait, 0.3f), c.want);
                }),
                ::testing::ExitedWithCode(0), "")
        << c.mode;
  }
}

TEST(LayoutMerge, RegionsContainingEachOtherBothGoWhenKeepingOuter) {
  LayoutBox a;
  a.label = 22;
  a.box = Box{Point{0, 0}, Point{100, 0}, Point{100, 100}, Point{0, 100}};
  std::vector<LayoutBox> twins{a, a};
  EXPECT_TRUE(detail::merge_nested(twins, detail::nearest_parents(twins), kMergeKeepOuter).empty());
  const auto kept = detail::merge_nested(twins, detail::nearest_parents(twins), kMergeNone);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[1].parent_id, 0);  // equal areas: the lower index is the larger
  EXPECT_EQ(kept[0].parent_id, -1);
  EXPECT_EQ(detail::parse_merge_mode("small"), kMergeKeepInner);
  EXPECT_EQ(detail::parse_merge_mode("all"), kMergeNone);
}

TEST(OrtPaddleLayout, UnexpectedModelsGiveNoRegions) {
  OrtPaddleLayout x_input;
  std::string out = norva_test::capture_stderr([&] { EXPECT_TRUE(x_input.load_model(test_model("layout_input_x.onnx"))); });
  EXPECT_NE(out.find("has unexpected input names; run() will report a mismatch"), std::string::npos) << out;
  std::vector<LayoutBox> regions{LayoutBox{}};
  out = norva_test::capture_stderr([&] { regions = x_input.run(kPortrait, 0.3f); });
  EXPECT_TRUE(regions.empty());
  EXPECT_NE(out.find("[cpu_layout] Input name mismatch"), std::string::npos);

  OrtPaddleLayout six = loaded("layout_six_wide.onnx");
  out = norva_test::capture_stderr([&] { regions = six.run(kPortrait, 0.3f); });
  EXPECT_TRUE(regions.empty());
  EXPECT_NE(out.find("model produced no (N,7) detection output"), std::string::npos);

  OrtPaddleLayout broken;
  out = norva_test::capture_stderr([&] { EXPECT_FALSE(broken.load_model(test_model("garbage.onnx"))); });
  EXPECT_NE(out.find("[cpu_layout] Failed to load " + test_model("garbage.onnx") + ": "), std::string::npos);
  EXPECT_TRUE(broken.run(kPortrait, 0.3f).empty());
  EXPECT_TRUE(OrtPaddleLayout().run(kPortrait, 0.3f).empty());
}

}  // namespace
}  // namespace norva_ocr::layout
