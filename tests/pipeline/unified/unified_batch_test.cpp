// Several pages through one pipeline: strategy choice, size-contract repairs, batch notes,
// the staging ring and the pipelined loop.
#include <gtest/gtest.h>

#include "norva_ocr/errors.hpp"
#include "pipeline/unified/pipeline_rig.hpp"
#include "support/child.hpp"

namespace norva_ocr::pipeline {
namespace {

using namespace norva_test;

// Pages told apart by their height, which the fakes record.
std::vector<cv::Mat> pages_of_heights(std::initializer_list<int> heights) {
  std::vector<cv::Mat> out;
  // A height of 0 gives an empty cv::Mat, so a batch can mix empty pages with real ones that are
  // known by their row count.
  for (int h : heights) out.push_back(h == 0 ? cv::Mat() : page(h, 60));
  return out;
}

TEST(UnifiedBatch, SmallBatchesAndLayoutOnlyRunPageByPage) {
  Rig rig(kHost, true, true);
  rig.det->boxes = {rect_box(0, 0, 30, 5)};
  rig.lay->regions = {region(22, rect_box(0, 0, 60, 40))};
  // An empty batch gives an empty result list.
  EXPECT_TRUE(rig.pipeline->run_batch({}).empty());

  // A one-page batch must match a single-page run and must not take the batched detection path.
  const auto one = rig.pipeline->run_batch_with_layout({page()}, RunFlags{.layout = true}, {});
  const auto single = rig.pipeline->run_with_layout(page(), RunFlags{.layout = true}, {}, false);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].items.size(), single.items.size());
  EXPECT_EQ(one[0].layout.size(), single.layout.size());
  EXPECT_EQ(rig.det->batch_calls, 0);

  // With text off only layout runs, page by page: regions come back, items stay empty, and batched
  // detection is never called.
  const auto layout_only =
      rig.pipeline->run_batch_with_layout({page(), page()}, RunFlags{.layout = true, .text = false}, {});
  ASSERT_EQ(layout_only.size(), 2u);
  EXPECT_EQ(layout_only[1].layout.size(), 1u);
  EXPECT_TRUE(layout_only[1].items.empty());
  EXPECT_EQ(rig.det->batch_calls, 0);
}

TEST(UnifiedBatch, FullyBatchedPathMakesOneDetectionAndOneRecognitionCall) {
  Rig rig(kHost, true, true);
  rig.det->boxes = {rect_box(30, 20, 20, 5), rect_box(0, 2, 20, 5)};
  rig.lay->regions = {region(22, rect_box(0, 0, 60, 40))};
  // Three pages of 40, 41 and 42 rows go through one batched detection call, recorded as (rows,
  // cols) pairs, and one multi-image recognition call, while layout still runs once per page.
  const auto results = rig.pipeline->run_batch_with_layout(
      pages_of_heights({40, 41, 42}), RunFlags{.layout = true, .reading_order = true}, {});
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(rig.det->batch_calls, 1);
  EXPECT_EQ(rig.rec->multi_calls, 1);
  EXPECT_EQ(rig.det->batch_sizes, (std::vector<std::pair<int, int>>{{40, 60}, {41, 60}, {42, 60}}));
  for (const auto& r : results) {
    ASSERT_EQ(r.items.size(), 2u);
    // Detection returned this box second, and sorting items into lines puts it first.
    EXPECT_EQ(r.items[0].box, rect_box(0, 2, 20, 5));  // sorted into lines
    EXPECT_EQ(r.layout.size(), 1u);
    EXPECT_EQ(r.reading_order, (std::vector<int32_t>{0, 1}));
    EXPECT_FALSE(r.text_degraded);
  }
  EXPECT_EQ(rig.lay->calls, 3);
}

TEST(UnifiedBatch, SizeContractViolationsAreLoggedAndRepaired) {
  Rig rig;
  rig.det->boxes = {rect_box(0, 0, 30, 5)};
  // The detector returns 2 results for 3 pages and the recognizer 5 for 3. Each mismatch is logged
  // as JSON with the expected and returned counts, and the batch still completes.
  rig.det->batch_returns = 2;
  rig.rec->multi_returns = 5;
  std::vector<OcrPipelineResult> results;
  const std::string log = capture_stderr(
      [&] { results = rig.pipeline->run_batch_with_layout(pages_of_heights({40, 41, 42}), RunFlags{}, {}); });
  EXPECT_NE(log.find(R"("msg":"IDetector::run_batch violated its size contract","expected":3,"returned":2)"),
            std::string::npos) << log;
  EXPECT_NE(log.find(R"("msg":"IRecognizer::run_multi violated its size contract","expected":3,"returned":5)"),
            std::string::npos) << log;
  ASSERT_EQ(results.size(), 3u);
  // The 42-row page, left without a detection result, is detected on its own and still gets its
  // item.
  EXPECT_EQ(rig.det->last_rows, 42);  // the missing page detected alone
  EXPECT_EQ(results[2].items.size(), 1u);
}

TEST(UnifiedBatch, DroppedCropsAreNotedOnEveryPage) {
  Rig rig;
  rig.det->boxes = {rect_box(0, 0, 30, 5)};
  // Three crops dropped in a two-page batch cannot be traced to a page, so the same batch-wide
  // note goes on both pages.
  rig.rec->multi_dropped = 3;
  const auto results = rig.pipeline->run_batch_with_layout(pages_of_heights({40, 41}), RunFlags{}, {});
  for (const auto& r : results) {
    EXPECT_TRUE(r.text_degraded);
    EXPECT_EQ(r.text_warning,
              "text stage degraded: recognition dropped 3 crop(s) somewhere in this 2-image batch "
              "(per-page attribution is not available; they are not blank)");
  }
}

TEST(UnifiedBatch, RingHoldsOneEntryPerPageAndShrinksBack) {
  Rig rig(kAppleShared);
  // Four non-empty pages take four device allocations, one ring entry each, and the empty fifth
  // page takes none. After the batch, two entries remain alive.
  rig.det->boxes = {rect_box(0, 0, 30, 5)};
  auto& alloc = rig.backend.fake_allocator();
  const auto lists = rig.pipeline->run_batch(pages_of_heights({40, 41, 42, 43, 0}));
  ASSERT_EQ(lists.size(), 5u);
  EXPECT_EQ(lists[3].size(), 1u);
  EXPECT_TRUE(lists[4].empty());
  EXPECT_EQ(alloc.device_allocations, 4);
  EXPECT_EQ(alloc.live_device.size(), 2u);  // trimmed back to two entries
  EXPECT_EQ(alloc.live_host.size(), 2u);
}

// `run_batch` returns items only: a page it could not read raises, naming the page, instead
// of coming back as a blank one.
std::string run_batch_error(Rig& rig, const std::vector<cv::Mat>& images) {
  try {
    // Log output is captured and discarded. Only PageNotReadError is caught, and its message names
    // the page.
    capture_stderr([&] { rig.pipeline->run_batch(images); });
  } catch (const PageNotReadError& e) {
    return e.what();
  }
  return "no PageNotReadError";
}

TEST(UnifiedBatch, FailedUploadsRaiseFromRunBatch) {
  Rig rig(kAppleShared);
  rig.det->boxes = {rect_box(0, 0, 30, 5)};
  // The threshold is the size of a 400-row, 60-column, three-channel page, so only that page fails
  // to upload, and run_batch raises for it with its index, 1.
  rig.backend.fake_allocator().fail_device_from = 400 * 60 * 3;
  EXPECT_EQ(run_batch_error(rig, pages_of_heights({40, 400, 41})),
            std::string("page 1: ") + kNotUploadedNote);
  // SIZE_MAX lifts the threshold, so uploads succeed again. An empty page then gives an empty list
  // and no exception.
  rig.backend.fake_allocator().fail_device_from = SIZE_MAX;
  const auto lists = rig.pipeline->run_batch(pages_of_heights({40, 0, 41}));
  ASSERT_EQ(lists.size(), 3u);
  EXPECT_EQ(lists[0].size(), 1u);
  EXPECT_TRUE(lists[1].empty());  // an empty image is not an unread page
  EXPECT_EQ(lists[2].size(), 1u);
}

// Words asked of a page or a batch reach every item on each path (single page, fully batched,
// pipelined) and are asked of the recognizer for that call only; without them no item has any.
TEST(UnifiedBatch, WordsReachTheItemsOnEveryPath) {
  // An async detector makes the batch run pipelined, otherwise it runs fully batched, as the
  // empty-page test asserts; both paths are checked.
  for (const bool pipelined : {false, true}) {
    SCOPED_TRACE(pipelined ? "pipelined" : "fully batched");
    Rig rig;
    rig.det->async = pipelined;
    rig.det->boxes = {rect_box(0, 0, 30, 5), rect_box(0, 20, 40, 5)};
    // The third argument asks for words on these two pages and on the single-page run that
    // follows.
    std::vector<std::vector<OCRResultItem>> pages = rig.pipeline->run_batch(pages_of_heights({40, 41}), {}, true);
    pages.push_back(rig.pipeline->run(page(), {}, true));
    ASSERT_EQ(pages.size(), 3u);
    for (const auto& items : pages) {
      ASSERT_EQ(items.size(), 2u);
      for (const OCRResultItem& item : items) {
        ASSERT_EQ(item.words.size(), 1u);
        EXPECT_EQ(item.words[0].text, "word");
        // Each item's single word has its second corner's x at the midpoint of the item's first
        // two corner x values.
        EXPECT_EQ(item.words[0].box[1][0], (item.box[0][0] + item.box[1][0]) / 2);
      }
    }
    for (const auto& items : rig.pipeline->run_batch(pages_of_heights({40, 41})))
      for (const OCRResultItem& item : items) EXPECT_TRUE(item.words.empty());
    // The recognizer records a request for words on the first three entries and none on the last
    // two. words_on being false afterwards shows the request did not outlast its call.
    EXPECT_EQ(rig.rec->words_asked, (std::vector<bool>{true, true, true, false, false}));
    EXPECT_FALSE(rig.rec->words_on());
  }
}

// Pages of 0 rows or 0 columns never reach a stage and come back empty and not degraded; the
// others run normally, whichever strategy the batch takes.
TEST(UnifiedBatch, EmptyPagesGetEmptyResultsAndReachNoStage) {
  for (const bool pipelined : {false, true}) {
    SCOPED_TRACE(pipelined ? "pipelined" : "fully batched");
    Rig rig(kHost, true, true);
    rig.det->async = pipelined;
    rig.det->boxes = {rect_box(0, 0, 30, 5)};
    rig.lay->regions = {region(22, rect_box(0, 0, 60, 40))};
    ASSERT_EQ(rig.pipeline->supports_stage_pipelining(), pipelined);
    // A 0-row image and a 0-column image sit between two real pages.
    const std::vector<cv::Mat> images{page(40, 60), cv::Mat(0, 5, CV_8UC3), page(41, 60),
                                      cv::Mat(5, 0, CV_8UC3)};
    const auto results = rig.pipeline->run_batch_with_layout(images, RunFlags{.layout = true}, {});
    ASSERT_EQ(results.size(), 4u);
    for (size_t i : {1u, 3u}) {
      EXPECT_TRUE(results[i].items.empty() && results[i].layout.empty()) << i;
      EXPECT_FALSE(results[i].text_degraded) << i;
    }
    for (size_t i : {0u, 2u}) {
      EXPECT_EQ(results[i].items.size(), 1u) << i;
      EXPECT_EQ(results[i].layout.size(), 1u) << i;
    }
    // Only the 40- and 41-row pages reach detection, recognition and layout, two calls each. In
    // the fully batched run, the detection batch holds just those two pages.
    EXPECT_EQ(rig.det->seen_rows, (std::vector<int>{40, 41}));
    EXPECT_EQ(rig.rec->calls, 2);
    EXPECT_EQ(rig.lay->calls, 2);
    if (!pipelined) {
      EXPECT_EQ(rig.det->batch_sizes, (std::vector<std::pair<int, int>>{{40, 60}, {41, 60}}));
    }
  }
  Rig rig;
  // A batch of only empty images still returns one list per image and calls no detector or
  // recognizer method.
  const auto none = rig.pipeline->run_batch({cv::Mat(), cv::Mat(0, 3, CV_8UC3)});
  EXPECT_EQ(none.size(), 2u);
  EXPECT_EQ(rig.det->calls + rig.det->batch_calls + rig.rec->calls + rig.rec->multi_calls, 0);
}

// A page whose upload failed is not a blank page: its text stage says it was not read, single
// page or batch, and the rest of the batch runs normally.
TEST(UnifiedBatch, FailedUploadsAreNotedAsNotRead) {
  for (const bool pipelined : {false, true}) {
    SCOPED_TRACE(pipelined ? "pipelined" : "fully batched");
    Rig rig(kAppleShared);
    rig.det->async = pipelined;
    rig.det->boxes = {rect_box(0, 0, 30, 5)};
    // The 400-row page in the middle of the batch fails to upload under the same threshold.
    rig.backend.fake_allocator().fail_device_from = 400 * 60 * 3;
    std::vector<OcrPipelineResult> results;
    capture_stderr([&] {
      results = rig.pipeline->run_batch_with_layout(pages_of_heights({40, 400, 41}), RunFlags{}, {});
    });
    ASSERT_EQ(results.size(), 3u);
    EXPECT_TRUE(results[1].items.empty());
    EXPECT_TRUE(results[1].text_degraded);
    // The failed page carries kNotUploadedNote as its text warning, and detection never sees its
    // 400 rows, while its neighbours are read normally.
    EXPECT_EQ(results[1].text_warning, kNotUploadedNote);
    for (size_t i : {0u, 2u}) {
      EXPECT_EQ(results[i].items.size(), 1u) << i;
      EXPECT_FALSE(results[i].text_degraded) << i;
    }
    EXPECT_EQ(rig.det->seen_rows, (std::vector<int>{40, 41}));

    OcrPipelineResult single;
    // The same page run alone gets the same note.
    capture_stderr([&] { single = rig.pipeline->run_with_layout(page(400, 60), RunFlags{}, {}, false); });
    EXPECT_TRUE(single.items.empty());
    EXPECT_TRUE(single.text_degraded);
    EXPECT_EQ(single.text_warning, kNotUploadedNote);
  }
}

TEST(UnifiedBatch, PipelinedLoopDetectsTheNextPageBeforeRecognizingThisOne) {
  Rig rig(kAppleShared);
  rig.det->async = true;
  rig.det->boxes = {rect_box(0, 0, 30, 5)};
  // Recognition appends to the detector's event list, so a single list shows how detection and
  // recognition steps interleave.
  rig.rec->reply = [&rig](const std::vector<Box>& boxes) {
    rig.det->events.push_back("recognize " + std::to_string(rig.det->last_rows));
    return std::vector<backend::RecResult>(boxes.size(), {"a", 0.9f});
  };
  ASSERT_TRUE(rig.pipeline->supports_stage_pipelining());
  const auto results =
      rig.pipeline->run_batch_with_layout(pages_of_heights({0, 40, 0, 41, 42, 0}), RunFlags{}, {});
  ASSERT_EQ(results.size(), 6u);
  for (size_t i : {0u, 2u, 5u}) EXPECT_TRUE(results[i].items.empty()) << i;
  for (size_t i : {1u, 3u, 4u}) EXPECT_EQ(results[i].items.size(), 1u) << i;
  // Empty pages never enter the queue. After "get 40", page 41's detection is enqueued before page
  // 40 is recognized, and the pattern repeats until the last page is recognized with nothing left
  // to enqueue.
  EXPECT_EQ(rig.det->events,
            (std::vector<std::string>{"enqueue 40", "get 40", "enqueue 41", "recognize 40", "get 41",
                                      "enqueue 42", "recognize 41", "get 42", "recognize 42"}));
  EXPECT_EQ(rig.det->batch_calls, 0);
  EXPECT_EQ(rig.backend.fake_allocator().live_device.size(), 2u);  // two uploads alive at a time
}

// A failed detection is noted on its own page only, whichever way the batch runs: pipelined
// (the failure comes with the future's value), batched, or a page the batch left out and that
// was detected alone.
TEST(UnifiedBatch, FailedDetectionIsNotedOnItsOwnPage) {
  struct Case {
    const char* road;
    bool pipelined;
    std::optional<size_t> batch_returns;
    int failing;
  };
  // In the third case the detector returns results for only 2 of 3 pages, so the 42-row page is
  // left out and detected alone, and that lone detection fails.
  for (const Case& c : {Case{"pipelined", true, std::nullopt, 41},
                        Case{"batched", false, std::nullopt, 41},
                        Case{"left out of the batch", false, 2, 42}}) {
    SCOPED_TRACE(c.road);
    Rig rig(kAppleShared);
    rig.det->async = c.pipelined;
    rig.det->batch_returns = c.batch_returns;
    rig.det->boxes = {rect_box(0, 0, 30, 5)};
    rig.det->fail_rows = {c.failing};
    std::vector<OcrPipelineResult> results;
    capture_stderr([&] {
      results = rig.pipeline->run_batch_with_layout(pages_of_heights({40, 41, 42}), RunFlags{}, {});
    });
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(rig.det->batch_calls, c.pipelined ? 0 : 1);
    for (size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      // Pages have 40 + i rows, so the failing row count picks the failing page index.
      const bool failing = static_cast<int>(40 + i) == c.failing;
      EXPECT_EQ(results[i].items.size(), failing ? 0u : 1u);
      EXPECT_EQ(results[i].text_degraded, failing);
      EXPECT_EQ(results[i].text_warning, failing ? kDetectionFailedNote : "");
    }
    // run_batch returns items only, so the same failure raises PageNotReadError naming page
    // failing - 40.
    EXPECT_EQ(run_batch_error(rig, pages_of_heights({40, 41, 42})),
              "page " + std::to_string(c.failing - 40) + ": " + kDetectionFailedNote);
  }
}

TEST(UnifiedBatch, PipelinedLoopWithLayoutAndReadingOrder) {
  Rig rig(kHost, true, true);
  rig.det->async = true;
  // Detection and layout are both async. Layout is enqueued once per page, and each item falls in
  // region 0, so its layout_id is 0.
  rig.lay->async = true;
  rig.det->boxes = {rect_box(0, 0, 30, 5)};
  rig.lay->regions = {region(22, rect_box(0, 0, 60, 40))};
  const auto results = rig.pipeline->run_batch_with_layout(
      pages_of_heights({40, 41}), RunFlags{.layout = true, .reading_order = true}, {});
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) {
    EXPECT_EQ(r.layout.size(), 1u);
    EXPECT_EQ(r.reading_order, std::vector<int32_t>{0});
    EXPECT_EQ(r.items[0].layout_id, 0);
  }
  EXPECT_EQ(rig.lay->enqueues, 2);
}

TEST(UnifiedBatch, FailedLayoutRunIsNotedOnItsOwnPage) {
  for (bool pipelined : {false, true}) {
    Rig rig(kHost, true, true);
    rig.det->async = rig.lay->async = pipelined;
    rig.det->boxes = {rect_box(0, 0, 30, 5)};
    rig.lay->regions = {region(22, rect_box(0, 0, 60, 40))};
    // Layout fails on the 41-row page only: that page loses its regions and gets a layout warning
    // naming page 41, and no page gets a text warning.
    rig.lay->failing_rows = {41};
    const auto results = rig.pipeline->run_batch_with_layout(pages_of_heights({40, 41, 42}),
                                                             RunFlags{.layout = true}, {});
    ASSERT_EQ(results.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      const bool failed = i == 1;
      EXPECT_EQ(results[i].layout.size(), failed ? 0u : 1u) << pipelined << " page " << i;
      EXPECT_EQ(results[i].layout_degraded, failed) << pipelined << " page " << i;
      EXPECT_EQ(results[i].layout_warning,
                failed ? "layout stage degraded: the model run failed on page 41" : "")
          << pipelined << " page " << i;
      EXPECT_EQ(results[i].text_warning, "") << pipelined << " page " << i;
    }
  }
}

// A stop asked between pages ends the batch there, whichever way it runs: no later page is
// detected or recognized, no detection is left queued, the ring is back to its two entries,
// and the next batch on the same pipeline reads every page.
TEST(UnifiedBatch, StopEndsTheBatchBetweenPagesAndLeavesThePipelineUsable) {
  struct Case {
    const char* name;
    DeviceKind kind;
    bool pipelined;
    int recognized_before_stop;  // pages recognized when the second detection asks to stop
  };
  for (const Case& c : {Case{"fully batched", kHost, false, 0}, Case{"fully batched, ring", kAppleShared, false, 0},
                        Case{"pipelined", kHost, true, 1}, Case{"pipelined, ring", kAppleShared, true, 1}}) {
    SCOPED_TRACE(c.name);
    Rig rig(c.kind);
    rig.det->async = c.pipelined;
    rig.det->boxes = {rect_box(0, 0, 30, 5)};
    ASSERT_EQ(rig.pipeline->supports_stage_pipelining(), c.pipelined);
    int asked = 0;
    // The check counts its calls and asks to stop once two pages have been detected.
    const StopCheck stop = [&] {
      ++asked;
      return rig.det->seen_rows.size() >= 2;
    };
    // The stop raises RunStopped instead of returning partial results.
    EXPECT_THROW(rig.pipeline->run_batch(pages_of_heights({40, 41, 42, 43, 44}), stop), RunStopped);
    EXPECT_GT(asked, 0);
    EXPECT_EQ(rig.det->seen_rows, (std::vector<int>{40, 41}));
    // Fully batched runs have recognized nothing when the stop comes, while pipelined runs have
    // already recognized the first page.
    EXPECT_EQ(rig.rec->calls, c.recognized_before_stop);
    EXPECT_EQ(rig.det->enqueues, c.pipelined ? 2 : 0);  // each one collected before the stop
    if (c.kind == kAppleShared) {
      EXPECT_EQ(rig.backend.fake_allocator().live_device.size(), 2u);
    }

    // seen_rows is cleared so the second batch's pages can be checked on their own.
    rig.det->seen_rows.clear();
    const StopCheck never = [] { return false; };
    const auto lists = rig.pipeline->run_batch(pages_of_heights({50, 51, 52}), never);
    ASSERT_EQ(lists.size(), 3u);
    for (const auto& items : lists) EXPECT_EQ(items.size(), 1u);
    EXPECT_EQ(rig.det->seen_rows, (std::vector<int>{50, 51, 52}));
  }
}

// Page by page (a layout-only batch) the check is asked before each page.
TEST(UnifiedBatch, StopEndsALayoutOnlyBatchBeforeTheNextPage) {
  Rig rig(kHost, true, true);
  rig.lay->regions = {region(22, rect_box(0, 0, 60, 40))};
  // The check before the second page sees one layout call and stops, so layout runs once.
  const StopCheck stop = [&] { return rig.lay->calls >= 1; };
  EXPECT_THROW(rig.pipeline->run_batch_with_layout(pages_of_heights({40, 41, 42}),
                                                   RunFlags{.layout = true, .text = false}, {}, stop),
               RunStopped);
  EXPECT_EQ(rig.lay->calls, 1);
}

TEST(UnifiedBatch, CoalescingBatcherTurnsPipeliningOff) {
  // Runs in a child so the detection-batching configuration does not carry into other tests. With
  // it in place, an async detector no longer makes the pipeline report stage pipelining.
  EXPECT_EXIT(in_child([] {
                configure_detection_batching(DetBatchConfig{2, 0, true});
                Rig rig;
                rig.det->async = true;
                if (rig.pipeline->supports_stage_pipelining()) return std::string("still pipelined");
                return std::string();
              }),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace norva_ocr::pipeline
