/*
 * Tests UnifiedOcrPipeline through a Rig of fake detector, classifier, recognizer, layout model,
 * queue and backend, whose counters and recorded arguments show which stages ran and what each one
 * received. Each test builds its own Rig, sets the fakes' replies (boxes, regions, row counts that
 * fail), calls run, run_with_layout, run_batch or warmup, and then checks both the returned items
 * and the fakes' state. Tests that set an environment variable or the process-wide detection
 * batching run inside in_child under EXPECT_EXIT, so the change stays in the death-test child.
 * Each such lambda returns an empty string when its checks pass, and exit code 0 is expected.
 */
#include "pipeline/unified/unified_ocr_pipeline.hpp"

#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "norva_ocr/errors.hpp"
#include "pipeline/unified/pipeline_rig.hpp"
#include "support/child.hpp"

namespace norva_ocr::pipeline {
namespace {

using namespace norva_test;

// The three boxes arrive out of reading order. The box at y 52 comes out ahead of the one at y 50
// because both sit on one line and x 5 is left of x 100, so sorting goes by line and then by x,
// not by raw y.
TEST(UnifiedOcrPipeline, RunsDetectionSortingRecognitionAndAssembly) {
  Rig rig;
  rig.det->boxes = {rect_box(100, 50, 40, 10), rect_box(5, 52, 40, 10), rect_box(5, 10, 40, 10)};
  // Each text is named after the x of its box's first corner, so every item's text shows which box
  // it was read from, and it stays paired with that box after sorting.
  rig.rec->reply = [](const std::vector<Box>& boxes) {
    std::vector<backend::RecResult> out;
    for (const auto& b : boxes) out.emplace_back("x" + std::to_string(b[0][0]), 0.8f);
    return out;
  };
  const auto items = rig.pipeline->run(page());
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].text, "x5");   // y 10
  EXPECT_EQ(items[1].text, "x5");   // y 52, left of x 100 on the same line
  EXPECT_EQ(items[1].box, rect_box(5, 52, 40, 10));
  EXPECT_EQ(items[2].text, "x100");
  // The default page() is 40 rows by 60 columns, and the detector receives it at that size.
  EXPECT_EQ(rig.det->last_rows, 40);
  EXPECT_EQ(rig.det->last_cols, 60);
  // Every box here is 40 wide and 10 tall, so none is tall enough to reach the classifier.
  EXPECT_EQ(rig.cls->calls, 0);  // no tall boxes
}

// A default cv::Mat and a page with zero rows both return nothing, as does a layout-only request
// on an empty matrix, and none of them reaches detection or recognition.
TEST(UnifiedOcrPipeline, EmptyPagesCallNoStage) {
  Rig rig;
  EXPECT_TRUE(rig.pipeline->run(cv::Mat()).empty());
  EXPECT_TRUE(rig.pipeline->run(page(0, 10)).empty());
  RunFlags layout_only{.layout = true, .text = false};
  EXPECT_TRUE(rig.pipeline->run_with_layout(cv::Mat(), layout_only, {}, false).layout.empty());
  EXPECT_EQ(rig.det->calls, 0);
  EXPECT_EQ(rig.rec->calls, 0);
}

// On a host backend the detector reads the caller's ROI in place. Its view starts at the ROI's own
// data pointer and steps by the parent matrix's row pitch, with no staging allocation.
TEST(UnifiedOcrPipeline, HostViewPointsAtTheCallersPixelsWithItsStride) {
  Rig rig;
  cv::Mat big = page(50, 80);
  cv::Mat roi = big(cv::Rect(10, 5, 30, 20));
  roi.at<cv::Vec3b>(0, 0) = cv::Vec3b(42, 0, 0);
  rig.pipeline->run(roi);
  EXPECT_EQ(rig.det->last_view.data, roi.data);
  EXPECT_EQ(rig.det->last_view.row_bytes, big.step[0]);
  EXPECT_EQ(rig.det->last_view.rows, 20);
  EXPECT_EQ(rig.det->last_view.cols, 30);
  EXPECT_EQ(rig.det->last_view.kind, kHost);
  EXPECT_EQ(rig.backend.fake_allocator().host_allocations, 0);  // no ring on the host
}

// On a device backend the 30 x 20 ROI is uploaded in a single transfer of 20 * 30 * 3 = 1800
// bytes. The copy is packed to a pitch of 30 * 3 = 90 bytes, and the marker written at the ROI's
// (0, 0) is the first byte the detector sees.
TEST(UnifiedOcrPipeline, DeviceUploadCopiesThroughTheRing) {
  Rig rig(kAppleShared);
  cv::Mat big = page(50, 80, 1);
  cv::Mat roi = big(cv::Rect(10, 5, 30, 20));  // not continuous: copied row by row
  roi.at<cv::Vec3b>(0, 0) = cv::Vec3b(42, 0, 0);
  rig.pipeline->run(roi);
  auto& alloc = rig.backend.fake_allocator();
  ASSERT_EQ(alloc.h2d_bytes.size(), 1u);
  EXPECT_EQ(alloc.h2d_bytes[0], 20u * 30u * 3u);
  EXPECT_EQ(rig.queue->calls, std::vector<std::string>{"copy_h2d"});
  EXPECT_NE(rig.det->last_view.data, roi.data);
  EXPECT_EQ(rig.det->last_view.row_bytes, 90u);
  EXPECT_EQ(rig.det->last_view.kind, kAppleShared);
  EXPECT_EQ(rig.det->first_pixel, 42);
  // The view must point into a device allocation that is still alive when the detector reads it.
  EXPECT_EQ(alloc.live_device.count(const_cast<uint8_t*>(rig.det->last_view.data)), 1u);
}

// `run` returns items only, so a page it could not read raises with the text stage's note
// instead of passing for a blank page; the pipeline stays usable. A page on which detection
// ran and found nothing is still an empty list.
TEST(UnifiedOcrPipeline, RunRaisesForAPageItCouldNotRead) {
  // Passes only on a PageNotReadError whose message equals the note. Any other exception type
  // escapes and fails the test, and a call that does not throw is reported as a failure.
  const auto raises = [](const std::function<void()>& f, const std::string& note) {
    try {
      f();
    } catch (const PageNotReadError& e) {
      EXPECT_EQ(std::string(e.what()), note);
      return;
    }
    ADD_FAILURE() << "no PageNotReadError";
  };
  Rig rig(kAppleShared);
  rig.det->boxes = {rect_box(0, 0, 20, 5)};
  // With device allocation failing, the page is never uploaded, so run raises the upload note
  // before the detector is called. The stderr capture keeps the logged error out of the test
  // output.
  rig.backend.fake_allocator().fail_device = true;
  capture_stderr([&] { raises([&] { rig.pipeline->run(page()); }, kNotUploadedNote); });
  EXPECT_EQ(rig.det->calls, 0);
  rig.backend.fake_allocator().fail_device = false;
  // Once allocation works again, the same pipeline object reads the page normally.
  EXPECT_EQ(rig.pipeline->run(page()).size(), 1u);

  // fail_rows makes the fake detector fail on 40-row pages. After it is cleared and the box list
  // emptied, the same page returns an empty list instead of raising.
  rig.det->fail_rows = {40};
  raises([&] { rig.pipeline->run(page(40)); }, kDetectionFailedNote);
  rig.det->fail_rows.clear();
  rig.det->boxes.clear();
  EXPECT_TRUE(rig.pipeline->run(page(40)).empty());
  // Warm-up only loads lazy state: it does not raise for a page its detector cannot read.
  rig.det->fail_rows = {100};
  EXPECT_NO_THROW(rig.pipeline->warmup());
}

// Per the inline figures, a box is tall when its height is at least 1.5 times its width, compared
// in squares: 15² = 225 ≥ 2.25 · 10² = 225, while 14² = 196 falls short. A zero-width box meets
// this with any height.
TEST(UnifiedOcrPipeline, ClassifiesOnlyTallBoxesAndWritesThemBack) {
  Rig rig;
  const Box tall = rect_box(0, 0, 10, 15);     // 225 >= 225
  const Box short_ = rect_box(50, 0, 10, 14);  // 196 < 225
  const Box zero_width = rect_box(90, 0, 0, 3);
  rig.det->boxes = {tall, short_, zero_width};
  rig.pipeline->run(page());
  ASSERT_EQ(rig.cls->calls, 1);
  // Only the tall boxes go to the classifier, in one call and in page order. The fake turns every
  // box it is given.
  EXPECT_EQ(rig.cls->seen, (std::vector<Box>{tall, zero_width}));
  // The recognizer reads the turned boxes in their original slots.
  ASSERT_EQ(rig.rec->seen.size(), 3u);
  EXPECT_EQ(rig.rec->seen[0], rotate_box_180(tall));
  EXPECT_EQ(rig.rec->seen[1], short_);
  EXPECT_EQ(rig.rec->seen[2], rotate_box_180(zero_width));
}

// Setting CLS_ALL_BOXES to "Yes" sends the wide 40 x 10 box to the classifier too. It comes back
// turned and is read that way.
TEST(UnifiedOcrPipeline, ClsAllBoxesClassifiesEveryBox) {
  EXPECT_EXIT(in_child([] {
                setenv("CLS_ALL_BOXES", "Yes", 1);
                Rig rig;
                rig.det->boxes = {rect_box(0, 0, 40, 10), rect_box(0, 30, 10, 40)};
                rig.pipeline->run(page());
                if (rig.cls->calls != 1 || rig.cls->seen.size() != 2)
                  return std::string("not every box was classified");
                if (rig.rec->seen[0] != rotate_box_180(rect_box(0, 0, 40, 10)))
                  return std::string("turned box not read");
                return std::string();
              }),
              ::testing::ExitedWithCode(0), "");
}

// A single page stops between its stages: the stage after the one that asked never runs,
// nothing is returned, and the next run reads the page.
TEST(UnifiedOcrPipeline, StopEndsARunBetweenItsStages) {
  // Each case names the stage whose fake counter makes the stop callback return true, along with
  // the classifier and recognizer call counts expected once RunStopped is thrown.
  struct Case {
    const char* after;
    std::function<bool(const Rig&)> stop;
    int classified, recognized;
  };
  const Case cases[] = {
      {"detection", [](const Rig& r) { return r.det->calls >= 1; }, 0, 0},
      {"classification", [](const Rig& r) { return r.cls->calls >= 1; }, 1, 0},
      {"recognition", [](const Rig& r) { return r.rec->calls >= 1; }, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after);
    Rig rig;
    rig.det->boxes = {rect_box(0, 0, 10, 15)};  // tall, so the classifier runs
    // Stop is checked after each stage, including after recognition, so even a run whose stages
    // have all finished returns nothing once stop turns true.
    EXPECT_THROW(rig.pipeline->run(page(), [&] { return c.stop(rig); }), RunStopped);
    EXPECT_EQ(rig.det->calls, 1);
    EXPECT_EQ(rig.cls->calls, c.classified);
    EXPECT_EQ(rig.rec->calls, c.recognized);
    // The stop applied only to that one call; a fresh run without a callback reads the single box.
    EXPECT_EQ(rig.pipeline->run(page()).size(), 1u);
  }
}

// A layout request stops the same way, and also right after its layout run; the stop covers
// the call it was handed to only.
TEST(UnifiedOcrPipeline, StopEndsALayoutRequestBetweenItsStages) {
  struct Case {
    const char* after;
    std::function<bool(const Rig&)> stop;
    int laid_out, classified, recognized;
  };
  const Case cases[] = {
      {"detection", [](const Rig& r) { return r.det->calls >= 1; }, 0, 0, 0},
      {"layout", [](const Rig& r) { return r.lay->calls >= 1; }, 1, 0, 0},
      {"classification", [](const Rig& r) { return r.cls->calls >= 1; }, 1, 1, 0},
      {"recognition", [](const Rig& r) { return r.rec->calls >= 1; }, 1, 1, 1},
  };
  // In a layout request the counts show the stages running in this order: detection, layout,
  // classification, recognition.
  const RunFlags flags{.layout = true, .reading_order = true};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after);
    Rig rig(kHost, /*with_cls=*/true, /*with_layout=*/true);
    rig.det->boxes = {rect_box(0, 0, 10, 15)};  // tall, so the classifier runs
    // Region label 22 is the label the other layout tests here also use for a plain region.
    rig.lay->regions = {region(22, rect_box(0, 0, 30, 30))};
    EXPECT_THROW(rig.pipeline->run_with_layout(page(), flags, {}, false, [&] { return c.stop(rig); }),
                 RunStopped);
    EXPECT_EQ(rig.det->calls, 1);
    EXPECT_EQ(rig.lay->calls, c.laid_out);
    EXPECT_EQ(rig.cls->calls, c.classified);
    EXPECT_EQ(rig.rec->calls, c.recognized);
    const OcrPipelineResult next = rig.pipeline->run_with_layout(page(), flags, {}, false);
    EXPECT_EQ(next.items.size(), 1u);
    EXPECT_EQ(next.layout.size(), 1u);
  }
  // Warm-up runs the same stages.
  Rig rig(kHost, true, true);
  // Warm-up checks the same stop callback, so it throws after detection and never reaches
  // recognition.
  EXPECT_THROW(rig.pipeline->warmup([&] { return rig.det->calls >= 1; }), RunStopped);
  EXPECT_EQ(rig.rec->calls, 0);
}

TEST(IsTallBox, UsesTheLongerOfOppositeSides) {
  EXPECT_TRUE(is_tall_box(rect_box(0, 0, 10, 15)));
  EXPECT_FALSE(is_tall_box(rect_box(0, 0, 10, 14)));
  // Skewed quadrilateral: width from the wider bottom edge (20), height from the right edge (30).
  const Box skewed{Point{0, 0}, Point{10, 0}, Point{20, 30}, Point{0, 25}};
  EXPECT_TRUE(is_tall_box(skewed));
  // Extreme coordinates must not overflow.
  const Box huge{Point{-2000000000, 0}, Point{2000000000, 0}, Point{2000000000, 1},
                 Point{-2000000000, 1}};
  EXPECT_FALSE(is_tall_box(huge));
}

TEST(UnifiedOcrPipeline, WithoutAClassifierNothingIsTurned) {
  // Without a classifier, even a box four times taller than it is wide reaches the recognizer
  // unturned.
  Rig rig(kHost, /*with_cls=*/false);
  rig.det->boxes = {rect_box(0, 0, 10, 40)};
  rig.pipeline->run(page());
  EXPECT_EQ(rig.rec->seen[0], rect_box(0, 0, 10, 40));
  EXPECT_FALSE(rig.pipeline->uses_angle_classifier());
}

TEST(UnifiedOcrPipeline, TextNotesReachTheLayoutResult) {
  Rig rig;
  rig.det->boxes = {rect_box(0, 0, 30, 5), rect_box(0, 20, 30, 5)};
  // A single empty result for two detected boxes produces three notes. They are joined with "; "
  // in a fixed order: the under-return, the lack of usable text, then the dropped crop reported by
  // the recognizer.
  rig.rec->reply = [](const std::vector<Box>&) {
    return std::vector<backend::RecResult>{{"", 0.0f}};
  };
  rig.rec->dropped = 1;
  const auto result = rig.pipeline->run_with_layout(page(), RunFlags{}, {}, false);
  EXPECT_TRUE(result.items.empty());
  EXPECT_TRUE(result.text_degraded);
  EXPECT_EQ(result.text_warning,
            "text stage degraded: 1 of 2 region(s) were not recognized (recognizer under-returned: "
            "it produced fewer results than detection found boxes); text stage degraded: detection "
            "found 2 text region(s) but recognition produced no usable text (all crops decoded "
            "empty/blank; not a genuinely blank page); text stage degraded: recognition dropped 1 "
            "crop(s) (the recognizer failed on them; they are not blank)");
}

// A failed detection leaves a page unread, which its result says; a page on which detection
// ran and found nothing is not degraded. Either way the other stages still run. The same with
// the shared batcher in between, measuring or coalescing.
TEST(UnifiedOcrPipeline, FailedDetectionIsNotedButAPageWithoutTextIsNot) {
  // The check reports failure as a string rather than through EXPECT, so the same code can run
  // both in-process and inside a child that has detection batching configured.
  const auto check = [] {
    Rig rig(kHost, true, /*with_layout=*/true);
    rig.lay->regions = {region(22, rect_box(0, 0, 60, 40))};
    rig.det->boxes = {rect_box(0, 0, 30, 5)};
    // Only 40-row pages fail detection, so the 41-row pages below are read. The layout region is
    // still returned on the failed page.
    rig.det->fail_rows = {40};
    const auto failed =
        rig.pipeline->run_with_layout(page(40), RunFlags{.layout = true}, {}, false);
    if (!failed.items.empty() || !failed.text_degraded) return std::string("failure not noted");
    if (failed.text_warning != kDetectionFailedNote) return "note: " + failed.text_warning;
    if (failed.layout.size() != 1) return std::string("layout did not run");
    const auto read = rig.pipeline->run_with_layout(page(41), RunFlags{}, {}, false);
    if (read.items.size() != 1 || read.text_degraded) return std::string("read page degraded");
    rig.det->boxes.clear();
    const auto blank = rig.pipeline->run_with_layout(page(41), RunFlags{}, {}, false);
    if (blank.text_degraded || !blank.text_warning.empty())
      return std::string("blank page degraded");
    return std::string();
  };
  const std::string direct = check();
  EXPECT_EQ(direct, "");
  // Each preferred value sets the process-wide batcher, so each runs in its own child.
  for (int32_t preferred : {1, 2}) {
    SCOPED_TRACE(preferred);
    EXPECT_EXIT(in_child([&] {
                  configure_detection_batching(DetBatchConfig{preferred, 0, true});
                  return check();
                }),
                ::testing::ExitedWithCode(0), "");
  }
}

TEST(UnifiedOcrPipeline, LayoutFlags) {
  Rig with(kHost, true, /*with_layout=*/true);
  layout::LayoutBox region;
  region.label = 22;
  region.box = rect_box(0, 0, 60, 40);
  with.lay->regions = {region};
  with.det->boxes = {rect_box(0, 0, 30, 5)};

  // A layout-only request skips detection entirely. With no request routing, the layout model is
  // handed a threshold of 0.3.
  RunFlags layout_only{.layout = true, .text = false};
  auto only = with.pipeline->run_with_layout(page(), layout_only, {}, false);
  EXPECT_EQ(only.layout.size(), 1u);
  EXPECT_TRUE(only.items.empty());
  EXPECT_EQ(with.det->calls, 0);
  EXPECT_FLOAT_EQ(with.lay->last_threshold, 0.3f);

  auto both = with.pipeline->run_with_layout(page(), RunFlags{.layout = true}, {}, false);
  EXPECT_EQ(both.layout.size(), 1u);
  EXPECT_EQ(both.items.size(), 1u);
  // Layout boxes come back with id -1; ids are assigned later by region assignment, not by this
  // call.
  EXPECT_EQ(both.layout[0].id, -1);  // numbering belongs to region assignment

  // With both text and layout off, no layout is produced.
  RunFlags nothing{.text = false};
  EXPECT_TRUE(with.pipeline->run_with_layout(page(), nothing, {}, false).layout.empty());

  Rig without;
  // A rig built without a layout model returns no layout even when asked, and does not fall back
  // to detection.
  EXPECT_TRUE(without.pipeline->run_with_layout(page(), layout_only, {}, false).layout.empty());
  EXPECT_EQ(without.det->calls, 0);
}

// A page with a side over the backend's limit is read scaled down to fit (here 60 x 400 at
// 15 x 100), on the host and through the ring alike, by every entry point; what the stages
// find comes back in the page's own pixels. A page within the limit is read as it is.
TEST(UnifiedOcrPipeline, PagesOverTheBackendsSideLimitAreReadScaledDown) {
  // With a limit of 100, the 60 x 400 page is scaled by 0.25 to 15 x 100. The detected box (10, 5,
  // 20, 5) maps back ×4 to (40, 20, 80, 20), and the layout region (0, 0, 50, 10) maps back to (0,
  // 0, 200, 40).
  const Box found = rect_box(10, 5, 20, 5), on_page = rect_box(40, 20, 80, 20);
  for (const DeviceKind kind : {kHost, kAppleShared}) {
    SCOPED_TRACE(kind);
    Rig rig(kind, /*with_cls=*/false, /*with_layout=*/true);
    rig.backend.max_page_side = 100;
    // The Rig is rebuilt after the limit changes, so the pipeline under test is made against the
    // new limit.
    rig.rebuild();
    rig.det->boxes = {found};
    rig.lay->regions = {region(22, rect_box(0, 0, 50, 10))};
    const cv::Mat wide = page(60, 400, 9);

    const OcrPipelineResult one = rig.pipeline->run_with_layout(wide, RunFlags{.layout = true}, {}, false);
    EXPECT_EQ(rig.det->last_rows, 15);
    EXPECT_EQ(rig.det->last_cols, 100);
    EXPECT_EQ(rig.det->last_view.rows, 15);
    EXPECT_EQ(rig.det->first_pixel, 9);
    EXPECT_EQ(rig.rec->seen, std::vector<Box>{found});
    ASSERT_EQ(one.items.size(), 1u);
    EXPECT_EQ(one.items[0].box, on_page);
    ASSERT_EQ(one.layout.size(), 1u);
    EXPECT_EQ(one.layout[0].box, rect_box(0, 0, 200, 40));
    EXPECT_FALSE(one.text_degraded);

    const std::vector<OCRResultItem> items = rig.pipeline->run(wide);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].box, on_page);
    for (const bool pipelined : {false, true}) {
      // run_batch is checked with the fake detector both synchronous and asynchronous. The second
      // page, 60 x 100, is within the limit, so its box comes back unscaled.
      rig.det->async = pipelined;
      const auto pages = rig.pipeline->run_batch({wide, page(60, 100)});
      ASSERT_EQ(pages.size(), 2u);
      EXPECT_EQ(pages[0].at(0).box, on_page) << pipelined;
      EXPECT_EQ(pages[1].at(0).box, found) << pipelined;
    }

    const cv::Mat fits = page(60, 100);
    rig.pipeline->run(fits);
    EXPECT_EQ(rig.det->last_rows, 60);
    // On the host, a page within the limit is passed in place with no scaled copy.
    if (kind == kHost) {
      EXPECT_EQ(rig.det->last_view.data, fits.data);
    }
  }
}

// Only 8-bit, three-channel matrices are accepted. Single-channel and float input is refused with
// invalid_argument before detection runs.
TEST(UnifiedOcrPipeline, RefusesMatricesThatAreNotEightBitBgr) {
  Rig rig;
  EXPECT_THROW(rig.pipeline->run(cv::Mat(10, 10, CV_8UC1, cv::Scalar(0))), std::invalid_argument);
  EXPECT_THROW(rig.pipeline->run(cv::Mat(10, 10, CV_32FC3, cv::Scalar(0))), std::invalid_argument);
  EXPECT_EQ(rig.det->calls, 0);
}

// A stage set holding only a detector is refused at construction.
TEST(UnifiedOcrPipeline, ConstructionNeedsDetectorRecognizerAndQueue) {
  FakeBackend backend;
  StageSet stages;
  stages.detector = std::make_unique<FakeDetector>();
  EXPECT_THROW(UnifiedOcrPipeline(backend, std::move(stages), std::make_unique<FakeQueue>()),
               std::invalid_argument);
}

// With the coalescing batcher and an asynchronous queue, the upload must be flushed and
// synchronized before detection reads the page. The queue's call log pins that exact order.
TEST(UnifiedOcrPipeline, CoalescingBatcherWaitsForTheUploadBeforeDetecting) {
  EXPECT_EXIT(in_child([] {
                configure_detection_batching(DetBatchConfig{2, 0, true});
                Rig rig(kAppleShared, true, false, /*queue_async=*/true);
                rig.det->boxes = {rect_box(0, 0, 30, 8)};
                const auto items = rig.pipeline->run(page());
                const std::vector<std::string> want{"copy_h2d", "flush", "synchronize"};
                if (rig.queue->calls != want) return std::string("queue calls out of order");
                if (items.size() != 1 || rig.det->calls != 1) return std::string("no detection");
                return std::string();
              }),
              ::testing::ExitedWithCode(0), "");
}

// has_orientation reflects whether the backend supplies an orientation function. Table and formula
// recognizers stay absent until their loaders are called.
TEST(UnifiedOcrPipeline, TakesTheBackendsOrientationFunction) {
  Rig plain;
  EXPECT_FALSE(plain.pipeline->has_orientation());

  FakeBackend backend;
  backend.orient = [](const cv::Mat&) { return 180; };
  StageSet stages;
  stages.detector = std::make_unique<FakeDetector>();
  stages.recognizer = std::make_unique<FakeRecognizer>();
  UnifiedOcrPipeline with(backend, std::move(stages), std::make_unique<FakeQueue>());
  EXPECT_TRUE(with.has_orientation());
  EXPECT_FALSE(with.has_default_table_recognizer());
  EXPECT_FALSE(with.has_default_formula_recognizer());
}

}  // namespace
}  // namespace norva_ocr::pipeline
