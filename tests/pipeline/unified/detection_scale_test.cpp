// A page the detector sees too small for text of ordinary height is said: one warning line per
// page and a note on the text stage, on every road through the pipeline.
#include "pipeline/unified/detection_scale.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "analysis/detection/ort_paddle_det.hpp"
#include "pipeline/unified/pipeline_rig.hpp"
#include "support/child.hpp"
#include "support/log_lines.hpp"

namespace norva_ocr::pipeline {
namespace {

using namespace norva_test;

// What the fake detector's pages say to do: its limit is the default cap.
constexpr const char* kRaiseCap =
    "raise DET_MAX_SIDE_LIMIT (now 1280, at most 4096) or cut the page into overlapping pieces";

std::string note(const std::string& size, const std::string& scale, int smallest, const std::string& hint = kRaiseCap) {
  return "text stage: detection saw this " + size + " page at scale " + scale + ", so text on it shorter than " +
         std::to_string(smallest) + " px is too small to find; " + hint;
}

std::string warning_row(int width, int height, const std::string& scale, int smallest,
                        const std::string& hint = kRaiseCap) {
  return "warn: detection: the page is shrunk to fit the detector's input, so text on it shorter than "
         "min_text_px is too small to find; " +
         hint + " width=" + std::to_string(width) + " height=" + std::to_string(height) + " scale=" + scale +
         " min_text_px=" + std::to_string(smallest);
}

// The scale warnings among the lines logged.
std::vector<std::string> warning_rows(const std::string& captured) {
  std::vector<std::string> rows;
  for (std::string& row : testing_support::log_rows(captured, {"width", "height", "scale", "min_text_px"}))
    if (row.rfind("warn: detection: the page is shrunk", 0) == 0) rows.push_back(std::move(row));
  return rows;
}

// Pages as the detector's resize rule sees them. Receipts (576 wide) in thin 14-pixel text
// read whole up to 3,000 pixels at the defaults and lose words from about 3,250 on; with the
// cap at 4096, to 10,000. Long pages of any width do not read; document pages at any
// resolution do (their text grows with their width). Text height goes with the rows: a page
// one pixel tall is enlarged along them, not shrunk.
TEST(DetectionScale, OrdinaryTextIsTooSmallOnlyOnPagesShrunkPastReading) {
  struct Case {
    const char* page;
    int rows, cols, cap;
    bool too_small;
  };
  for (const Case& c : {Case{"receipt 2500", 2500, 576, 1280, false}, Case{"receipt 3000", 3000, 576, 1280, false},
                        Case{"receipt 3250", 3250, 576, 1280, true}, Case{"receipt 4000", 4000, 576, 1280, true},
                        Case{"receipt 8000", 8000, 576, 1280, true}, Case{"receipt 16000", 16000, 576, 1280, true},
                        Case{"receipt 10000, cap 4096", 10000, 576, 4096, false},
                        Case{"receipt 16000, cap 4096", 16000, 576, 4096, true},
                        Case{"600 x 20000", 20000, 600, 1280, true}, Case{"600 x 65000", 65000, 600, 1280, true},
                        Case{"panorama 60000 x 1000", 1000, 60000, 1280, true},
                        Case{"one row 60000 long", 1, 60000, 1280, false},
                        Case{"web capture 1280 x 15000", 15000, 1280, 1280, true},
                        Case{"A4 at 72 dpi", 842, 595, 1280, false}, Case{"A4 at 150 dpi", 1754, 1240, 1280, false},
                        Case{"A4 at 300 dpi", 3508, 2480, 1280, false}, Case{"A4 at 600 dpi", 7016, 4960, 1280, false},
                        Case{"A4 landscape at 600 dpi", 4960, 7016, 1280, false}}) {
    SCOPED_TRACE(c.page);
    const cv::Size input = detection::detail::det_target_size(c.rows, c.cols, {"min", 64, c.cap});
    const float scale = static_cast<float>(input.height) / static_cast<float>(c.rows);
    EXPECT_EQ(shrinks_ordinary_text(c.rows, c.cols, scale), c.too_small) << "scale " << scale;
  }
  // A detector that does not say its scale, or says nonsense, is taken at its word.
  EXPECT_FALSE(shrinks_ordinary_text(20000, 600, 0.0f));
  EXPECT_FALSE(shrinks_ordinary_text(20000, 600, std::numeric_limits<float>::quiet_NaN()));
}

// Pages told apart by their height: the fake detector sees 41 rows at scale 0.1 (text under
// 56 pixels lost), 42 at 0.5 (nothing ordinary lost), the rest without a scale.
TEST(DetectionScale, EachPageSeenTooSmallIsWarnedOnceAndNotedOnTheTextStage) {
  struct Road {
    const char* name;
    bool batch, pipelined;
  };
  for (const Road& road : {Road{"one page", false, false}, Road{"batched", true, false},
                           Road{"pipelined", true, true}}) {
    SCOPED_TRACE(road.name);
    Rig rig(kAppleShared);
    rig.det->async = road.pipelined;
    rig.det->boxes = {rect_box(0, 0, 30, 5)};
    rig.det->scales = {{41, 0.1f}, {42, 0.5f}};
    std::vector<OcrPipelineResult> results;
    const std::string log = capture_stderr([&] {
      if (road.batch) {
        results = rig.pipeline->run_batch_with_layout({page(40), page(41), page(42)}, RunFlags{}, {});
        return;
      }
      for (const int rows : {40, 41, 42}) results.push_back(rig.pipeline->run_with_layout(page(rows), {}, {}, false));
    });
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(warning_rows(log), std::vector<std::string>{warning_row(60, 41, "0.1", 56)});
    for (size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(results[i].text_warning, i == 1 ? note("60 x 41", "0.1", 56) : "");
      // The stage lost nothing it knows of: its items stand, and the flag stays clear.
      EXPECT_FALSE(results[i].text_degraded);
      EXPECT_EQ(results[i].items.size(), 1u);
    }
  }
}

// The hint names the limit that shrank the page, the one to raise; a limit at its largest, or
// none (the backend's own page-size limit), leaves cutting the page.
TEST(DetectionScale, TheHintNamesTheLimitThatShrankThePage) {
  struct Case {
    const char* limit;
    int32_t value;
    const char* hint;
  };
  for (const Case& c : {
           Case{"DET_MAX_SIDE_LIMIT", 1280, kRaiseCap},
           Case{"DET_MAX_SIDE_LIMIT", 4096,
                "cut the page into overlapping pieces (DET_MAX_SIDE_LIMIT is at its largest, 4096)"},
           Case{"DET_MAX_SIDE", 640,
                "raise DET_MAX_SIDE (now 640; it can only lower DET_MAX_SIDE_LIMIT, both at most 4096) or cut the "
                "page into overlapping pieces"},
           Case{"DET_LIMIT_SIDE_LEN", 960,
                "raise DET_LIMIT_SIDE_LEN (now 960; DET_LIMIT_TYPE=max shrinks the longer side to it, "
                "DET_MAX_SIDE_LIMIT bounds it) or cut the page into overlapping pieces"},
           Case{nullptr, 0, "cut the page into overlapping pieces"},
       }) {
    EXPECT_EQ(shrink_hint(c.limit, c.value), c.hint) << (c.limit ? c.limit : "none") << " " << c.value;
  }
}

// A burst of long pages keeps a line for each, one by one or in one batch: the warning is not
// rate-limited away.
TEST(DetectionScale, EveryPageOfABurstIsSaid) {
  for (const bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "run_batch" : "run");
    Rig rig;
    rig.det->boxes = {rect_box(0, 0, 30, 5)};
    rig.det->scales = {{40, 0.1f}};
    rig.det->limit = "DET_MAX_SIDE";
    rig.det->limit_value = 640;
    const std::string log = capture_stderr([&] {
      if (batch) {
        rig.pipeline->run_batch_with_layout(std::vector<cv::Mat>(15, page(40)), RunFlags{}, {});
        return;
      }
      for (int i = 0; i < 15; ++i) rig.pipeline->run(page(40));
    });
    const std::string row = warning_row(60, 40, "0.1", 56, shrink_hint("DET_MAX_SIDE", 640));
    EXPECT_EQ(warning_rows(log), std::vector<std::string>(15, row));
  }
}

// `run` returns items only: it warns and reads on.
TEST(DetectionScale, RunWarnsAndReturnsTheItemsFound) {
  Rig rig;
  rig.det->boxes = {rect_box(0, 0, 30, 5)};
  rig.det->scales = {{40, 0.1f}};
  std::vector<OCRResultItem> items;
  const std::string log = capture_stderr([&] { items = rig.pipeline->run(page(40)); });
  EXPECT_EQ(items.size(), 1u);
  EXPECT_EQ(warning_rows(log), std::vector<std::string>{warning_row(60, 40, "0.1", 56)});
}

// A page over the backend's side limit is scaled down before the detector sees it (400 x 60 to
// 100 x 15): the warning counts both scalings and names the caller's page.
TEST(DetectionScale, ThePipelinesOwnScalingCountsToo) {
  Rig rig(kAppleShared);
  rig.backend.max_page_side = 100;
  rig.rebuild();
  rig.det->boxes = {rect_box(0, 0, 30, 5)};
  rig.det->scales = {{15, 0.5f}};
  OcrPipelineResult result;
  const std::string log =
      capture_stderr([&] { result = rig.pipeline->run_with_layout(page(60, 400), {}, {}, false); });
  EXPECT_EQ(warning_rows(log), std::vector<std::string>{warning_row(400, 60, "0.125", 45)});
  EXPECT_EQ(result.text_warning, note("400 x 60", "0.125", 45));

  // Scaled by two thirds (150 x 60 to 100 x 40) and seen whole, ordinary text stays 9 pixels.
  rig.det->scales = {{40, 1.0f}};
  const std::string quiet =
      capture_stderr([&] { result = rig.pipeline->run_with_layout(page(60, 150), {}, {}, false); });
  EXPECT_TRUE(warning_rows(quiet).empty()) << quiet;
  EXPECT_EQ(result.text_warning, "");
}

}  // namespace
}  // namespace norva_ocr::pipeline
