#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "analysis/detection/det_params.hpp"
#include "cpu/host_device.hpp"
#include "cpu/stage_adapters.hpp"
#include "pipeline/unified/stage_batcher.hpp"
#include "support/paths.hpp"

namespace norva_ocr::cpu {
namespace {

using norva_test::real_model;
using norva_test::test_model;

// A page with one line of text, held inside a wider buffer so the view's stride is not
// cols * 3.
struct TextPage {
  cv::Mat buffer{260, 760, CV_8UC3, cv::Scalar::all(255)};
  cv::Mat page = buffer(cv::Rect(30, 20, 700, 220));

  explicit TextPage(const std::string& text, bool upside_down = false) {
    cv::Mat line(90, 700, CV_8UC3, cv::Scalar::all(255));
    cv::putText(line, text, cv::Point(30, 65), cv::FONT_HERSHEY_SIMPLEX, 1.8, cv::Scalar::all(0), 4,
                cv::LINE_AA);
    if (upside_down) cv::rotate(line, line, cv::ROTATE_180);
    line.copyTo(page(cv::Rect(0, 60, 700, 90)));
  }
  backend::ImageView view() const { return image_view_from_mat(page); }
};

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

class CpuStagesTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::internal::CaptureStdout();
    ASSERT_TRUE(det_.load(real_model(norva_test::kRealDet)));
    ASSERT_TRUE(rec_.load(real_model(norva_test::kRealRec)));
    ASSERT_TRUE(rec_.load_dict(real_model(norva_test::kRealDict)));
    testing::internal::GetCapturedStdout();
  }
  static CpuDetector det_;
  static CpuRecognizer rec_;
  HostDeviceQueue q_;
};
CpuDetector CpuStagesTest::det_;
CpuRecognizer CpuStagesTest::rec_;

TEST_F(CpuStagesTest, DetectAndRecognizeThroughStridedViews) {
  TextPage page("NORVA 2048");
  ASSERT_NE(page.view().row_bytes, static_cast<size_t>(page.view().cols) * 3);
  EXPECT_TRUE(det_.loaded());
  EXPECT_FALSE(det_.supports_async());
  std::vector<Box> boxes = det_.run(page.view(), 0, 0, q_);  // sizes come from the view
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_GE(boxes[0][0][1], 50);  // the line sits at rows 60..150 of the page
  EXPECT_LE(boxes[0][2][1], 160);

  auto future = det_.enqueue(page.view(), page.page.rows, page.page.cols, q_);
  EXPECT_EQ(future.get(), boxes);

  std::vector<backend::RecResult> texts = rec_.run(page.view(), boxes, q_);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(upper(texts[0].first), "NORVA 2048");
  EXPECT_GT(texts[0].second, 0.5f);
  EXPECT_EQ(rec_.dropped_count(), 0);

  auto multi = rec_.run_multi({{page.view(), boxes}, {page.view(), {}}}, q_);
  ASSERT_EQ(multi.size(), 2u);
  EXPECT_EQ(multi[0].size(), 1u);
  EXPECT_TRUE(multi[1].empty());
}

// The synthetic classifier calls a crop upside down when it holds full red: only the box over
// the red patch turns, which also shows the strided view is read where it should be.
TEST(CpuClassifierAdapter, TurnsOnlyTheBoxesTheModelFlags) {
  CpuClassifier cls;
  EXPECT_FALSE(cls.loaded());
  testing::internal::CaptureStdout();
  ASSERT_TRUE(cls.load(test_model("cls_red.onnx")));
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(cls.loaded());
  cv::Mat buffer(200, 400, CV_8UC3, cv::Scalar::all(90));
  cv::Mat page = buffer(cv::Rect(100, 0, 300, 200));
  page(cv::Rect(200, 100, 100, 100)).setTo(cv::Scalar(0, 0, 255));
  const Box grey{Point{10, 10}, Point{150, 10}, Point{150, 40}, Point{10, 40}};
  const Box red{Point{210, 140}, Point{290, 140}, Point{290, 170}, Point{210, 170}};
  std::vector<Box> boxes{grey, red};
  HostDeviceQueue q;
  cls.run(image_view_from_mat(page), boxes, q);
  EXPECT_EQ(boxes[0], grey);
  EXPECT_EQ(boxes[1], rotate_box_180(red));
}

TEST(CpuLayoutAdapter, ForwardsTheViewAndThreshold) {
  CpuLayout layout;
  EXPECT_FALSE(layout.loaded());
  testing::internal::CaptureStdout();
  ASSERT_TRUE(layout.load(test_model("cpu_layout_fixed.onnx")));
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(layout.loaded());
  EXPECT_FALSE(layout.supports_async());
  TextPage page("x");
  HostDeviceQueue q;
  auto regions = layout.run(page.view(), 0, 0, 0.3f, q);
  ASSERT_EQ(regions.size(), 1u);
  EXPECT_EQ(regions[0].label, 22);
  EXPECT_EQ(regions[0].box[0], (Point{10, 10}));
  EXPECT_EQ(regions[0].box[2], (Point{100, 50}));
  EXPECT_TRUE(layout.run(page.view(), 0, 0, 0.95f, q).empty());
}

// A model whose output is no usable map fails the page on every road into the detector; a
// model that reads a blank page finds nothing and does not.
TEST(CpuDetectorAdapter, UnusableModelOutputFailsThePage) {
  struct Case {
    const char* model;
    bool failed;
  };
  const cv::Mat blank(200, 320, CV_8UC3, cv::Scalar::all(255));
  const backend::ImageView view = image_view_from_mat(blank);
  HostDeviceQueue q;
  for (const Case& c : {Case{"det_empty.onnx", true}, Case{"det_ink.onnx", false}}) {
    SCOPED_TRACE(c.model);
    CpuDetector det;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(det.load(test_model(c.model)));
    testing::internal::GetCapturedStdout();
    testing::internal::CaptureStderr();
    const backend::PageDetection one = det.run_page(view, blank.rows, blank.cols, q);
    const backend::PageDetection queued = det.enqueue_page(view, blank.rows, blank.cols, q).get();
    const std::vector<backend::PageDetection> batch =
        det.run_batch_pages({view, view}, {{blank.rows, blank.cols}, {blank.rows, blank.cols}}, q);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(one.failed, c.failed);
    EXPECT_TRUE(one.boxes.empty());
    EXPECT_EQ(queued.failed, c.failed);
    ASSERT_EQ(batch.size(), 2u);
    for (const auto& page : batch) EXPECT_EQ(page.failed, c.failed);
  }
}

// Each page says the scale at which the detector saw its text height, on every road into the
// detector: its input's rows over the page's; and the limit that shrank it. 200 x 320 is read
// at 192 x 320, shrunk by no limit; 40 x 3000 at 32 x 1280 (raised to 64 x 4800 by the shorter
// side, then capped); 20000 x 600 at 1280 x 32.
TEST(CpuDetectorAdapter, SaysTheScaleItSawEachPageAt) {
  struct Case {
    int rows, cols;
    float scale;
    const char* limit;
  };
  CpuDetector det;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(det.load(test_model("det_ink.onnx")));
  testing::internal::GetCapturedStdout();
  HostDeviceQueue q;
  for (const Case& c : {Case{200, 320, 0.96f, nullptr}, Case{40, 3000, 32.0f / 40.0f, "DET_MAX_SIDE_LIMIT"},
                        Case{20000, 600, 1280.0f / 20000.0f, "DET_MAX_SIDE_LIMIT"}}) {
    SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.cols));
    const cv::Mat blank(c.rows, c.cols, CV_8UC3, cv::Scalar::all(255));
    const backend::ImageView view = image_view_from_mat(blank);
    const auto expect = [&](const backend::PageDetection& page) {
      EXPECT_FLOAT_EQ(page.scale, c.scale);
      EXPECT_STREQ(page.limit, c.limit);
      EXPECT_EQ(page.limit_value, c.limit ? 1280 : 0);
    };
    expect(det.run_page(view, c.rows, c.cols, q));
    expect(det.enqueue_page(view, c.rows, c.cols, q).get());
    const std::vector<backend::PageDetection> batch = det.run_batch_pages({view}, {{c.rows, c.cols}}, q);
    ASSERT_EQ(batch.size(), 1u);
    expect(batch[0]);
  }
}

// Six pipelines in three settings share one detection batcher, as with NORVA_DET_BATCH: every
// caller still gets the boxes of its own settings, because only detectors with the same batch
// key run each other's pages.
TEST(CpuDetectorAdapter, SharedBatcherKeepsOtherSettingsApart) {
  struct Setting {
    float thresh, unclip;
  };
  const Setting settings[] = {{0.2f, 2.5f}, {0.2f, 1.2f}, {0.9f, 4.0f}};
  const detection::DetResizeParams saved = detection::detail::det_resize_base_slot();
  const detection::DbParams saved_db = detection::detail::det_db_base_slot();
  std::vector<std::unique_ptr<CpuDetector>> detectors;
  for (int copy = 0; copy < 2; ++copy) {
    for (const Setting& s : settings) {
      detection::set_det_config("min", 64, 1280, s.thresh, 0.45f, s.unclip);
      detectors.push_back(std::make_unique<CpuDetector>());
      ASSERT_TRUE(detectors.back()->load(test_model("det_ink.onnx")));
    }
  }
  detection::detail::det_resize_base_slot() = saved;
  detection::detail::det_db_base_slot() = saved_db;

  cv::Mat page(200, 320, CV_8UC3, cv::Scalar::all(255));
  cv::rectangle(page, cv::Rect(40, 50, 160, 21), cv::Scalar::all(0), cv::FILLED);
  cv::rectangle(page, cv::Rect(60, 120, 200, 30), cv::Scalar::all(0), cv::FILLED);
  const backend::ImageView view = image_view_from_mat(page);
  HostDeviceQueue direct;
  std::vector<std::vector<Box>> expected;
  for (size_t s = 0; s < 3; ++s) expected.push_back(detectors[s]->run(view, page.rows, page.cols, direct));
  ASSERT_FALSE(expected[0].empty());
  ASSERT_NE(expected[0], expected[1]);
  ASSERT_NE(expected[0], expected[2]);

  pipeline::DetectionBatcher batcher(4, 2000);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < detectors.size(); ++t) {
    threads.emplace_back([&, t] {
      HostDeviceQueue queue;
      for (int i = 0; i < 3; ++i)
        if (batcher.detect(*detectors[t], queue, view, page.rows, page.cols) != expected[t % 3])
          ++wrong;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(batcher.stats().images, 18u);
}

}  // namespace
}  // namespace norva_ocr::cpu
