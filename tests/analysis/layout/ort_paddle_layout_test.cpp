#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "analysis/layout/layout_postprocess.hpp"
#include "analysis/layout/ort_paddle_layout.hpp"
#include "support/child.hpp"
#include "support/log_lines.hpp"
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

// A model the stage cannot feed or decode is refused when it loads, so the backend switches
// layout off instead of keeping a stage that fails every page.
TEST(OrtPaddleLayout, ModelsThatDoNotFitTheContractAreRefusedAtLoad) {
  const std::pair<const char*, std::string> cases[] = {
      {"layout_input_x.onnx", "input 'x' is none of \"image\", \"im_shape\" and \"scale_factor\""},
      {"layout_no_image.onnx", "no input is the page image"},
      {"layout_image_640.onnx", "input 'image' has shape [1, 3, 640, 640], not [1, 3, 800, 800]"},
      {"layout_int_im_shape.onnx", "input 'im_shape' is not a float32 tensor"},
      {"layout_six_wide.onnx", "no output can be the (N, 7) float32 detection rows"},
      {"garbage.onnx", ""},  // not a model at all: a failed load, not a refusal
  };
  for (const auto& [model, reason] : cases) {
    OrtPaddleLayout layout;
    bool ok = true;
    const std::string err = norva_test::capture_stderr([&] { ok = layout.load_model(test_model(model)); });
    EXPECT_FALSE(ok) << model;
    const auto lines = norva_ocr::testing_support::parse_log_lines(err);
    ASSERT_EQ(lines.size(), 1u) << model << ": " << err;
    EXPECT_EQ(lines[0].level, "error");
    EXPECT_EQ(lines[0].fields.value("model", ""), test_model(model));
    if (reason.empty()) {
      EXPECT_EQ(lines[0].msg, "layout: failed to load the model") << err;
    } else {
      EXPECT_EQ(lines[0].msg, "layout: model REFUSED, it does not fit the layout model contract") << err;
      EXPECT_EQ(lines[0].fields.value("mismatch", ""), reason) << err;
    }
    EXPECT_TRUE(layout.run(kPortrait, 0.3f).empty()) << model;
    EXPECT_EQ(layout.failure(), "the layout model is not loaded; no regions were computed") << model;
  }
}

// A run that fails or drops unusable rows says why; a page without regions does not.
TEST(OrtPaddleLayout, FailedRunsAreToldFromPagesWithoutRegions) {
  struct Case {
    const char* model;
    float threshold;
    size_t regions;
    std::string failure;  // a prefix of it
  } cases[] = {
      {"layout_run_fails.onnx", 0.3f, 0, "the layout model run failed ("},
      {"layout_six_wide_at_run.onnx", 0.3f, 0,
       "the layout model gave no (N,7) detection output; no regions were computed"},
      {"layout_nan_row.onnx", 0.3f, 1,
       "1 of 2 model row(s) were not finite and were dropped (the execution provider produced garbage)"},
      {"layout_nms.onnx", 0.99f, 0, ""},
      {"layout_zero_rows.onnx", 0.3f, 0, ""},  // the model found nothing
  };
  OrtPaddleLayout layout;  // one stage for all: each run states only its own failure
  for (const Case& c : cases) {
    ASSERT_TRUE(layout.load_model(test_model(c.model))) << c.model;
    std::vector<LayoutBox> regions;
    norva_test::capture_stderr([&] { regions = layout.run(kPortrait, c.threshold); });
    EXPECT_EQ(regions.size(), c.regions) << c.model;
    EXPECT_EQ(layout.failure().substr(0, c.failure.size()), c.failure) << c.model << ": " << layout.failure();
    EXPECT_EQ(layout.failure().empty(), c.failure.empty()) << c.model;
  }
}

}  // namespace
}  // namespace norva_ocr::layout
