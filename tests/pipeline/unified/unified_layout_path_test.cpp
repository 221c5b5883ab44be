// The layout step of a page request: synchronous and asynchronous layout, item-to-region
// assignment and the reading order.
#include <gtest/gtest.h>

#include "pipeline/unified/layout_assignment.hpp"
#include "pipeline/unified/pipeline_rig.hpp"
#include "pipeline/unified/reading_order.hpp"

namespace norva_ocr::pipeline {
namespace {

using namespace norva_test;

// Two columns of two lines each and one line outside every region.
void two_columns(Rig& rig) {
  rig.lay->regions = {region(22, rect_box(0, 0, 40, 40)), region(22, rect_box(50, 0, 40, 40))};
  rig.det->boxes = {rect_box(2, 2, 30, 5),  rect_box(52, 2, 30, 5), rect_box(2, 20, 30, 5),
                    rect_box(52, 20, 30, 5), rect_box(2, 55, 30, 5)};
}

TEST(UnifiedLayoutPath, ReadingOrderAssignsItemsAndOrdersThem) {
  Rig rig(kHost, true, /*with_layout=*/true);
  two_columns(rig);
  const auto result =
      rig.pipeline->run_with_layout(page(80, 100), RunFlags{.layout = true, .reading_order = true}, {}, false);
  ASSERT_EQ(result.items.size(), 5u);
  ASSERT_EQ(result.layout.size(), 3u);  // the outside line gathered into a supplementary region
  EXPECT_EQ(result.layout[2].label, -1);
  // Items in line order: (2,2) (52,2) (2,20) (52,20) (2,55); the left column, with the
  // outside line under it, is read before the right one.
  EXPECT_EQ(result.reading_order, (std::vector<int32_t>{0, 2, 4, 1, 3}));
  for (size_t j = 0; j < result.items.size(); ++j) EXPECT_EQ(result.items[j].id, static_cast<int32_t>(j));
  EXPECT_EQ(result.items[1].layout_id, 1);
  EXPECT_EQ(result.items[4].layout_id, 2);

  // The same as assigning and ordering by hand.
  OcrPipelineResult manual;
  manual.items = result.items;
  for (auto& item : manual.items) item.id = item.layout_id = -1;
  std::vector<layout::LayoutBox> regions = rig.lay->regions;
  assign_items_to_layout(manual, regions);
  EXPECT_EQ(layout::assign_reading_order_for_results(manual.items, regions, 1), result.reading_order);
}

TEST(UnifiedLayoutPath, WithoutReadingOrderNothingIsAssigned) {
  Rig rig(kHost, true, true);
  two_columns(rig);
  const auto result = rig.pipeline->run_with_layout(page(80, 100), RunFlags{.layout = true}, {}, false);
  EXPECT_EQ(result.layout.size(), 2u);
  EXPECT_TRUE(result.reading_order.empty());
  EXPECT_EQ(result.items[0].layout_id, -1);
  EXPECT_EQ(result.layout[0].id, -1);

  // Reading order on a page where the model finds no region: no line is lost from the
  // order; the lines form the supplementary region and are read row by row.
  rig.lay->regions.clear();
  const auto bare = rig.pipeline->run_with_layout(page(80, 100),
                                                  RunFlags{.layout = true, .reading_order = true}, {}, false);
  ASSERT_EQ(bare.items.size(), 5u);
  EXPECT_EQ(bare.reading_order, (std::vector<int32_t>{0, 1, 2, 3, 4}));
  ASSERT_EQ(bare.layout.size(), 1u);
  EXPECT_EQ(bare.layout[0].label, -1);
  EXPECT_EQ(bare.layout[0].box, rect_box(2, 2, 80, 58));
  for (size_t j = 0; j < bare.items.size(); ++j) {
    EXPECT_EQ(bare.items[j].id, static_cast<int32_t>(j));
    EXPECT_EQ(bare.items[j].layout_id, 0);
  }
  // Without reading order, the layout stays as the model gave it.
  EXPECT_TRUE(rig.pipeline->run_with_layout(page(80, 100), RunFlags{.layout = true}, {}, false).layout.empty());
}

// A failed layout run is told from a page without regions on the layout stage's own fields;
// the text stage's note stays about text.
TEST(UnifiedLayoutPath, FailedLayoutRunIsNotedOnTheLayoutStage) {
  struct Case {
    const char* name;
    bool async;
    RunFlags flags;
  } cases[] = {
      {"with text", false, RunFlags{.layout = true, .reading_order = true}},
      {"asynchronous", true, RunFlags{.layout = true}},
      {"layout only", false, RunFlags{.layout = true, .text = false}},
  };
  for (const Case& c : cases) {
    Rig rig(kHost, true, true);
    two_columns(rig);
    rig.lay->async = c.async;
    rig.lay->failing_rows = {80};
    const auto failed = rig.pipeline->run_with_layout(page(80, 100), c.flags, {}, false);
    EXPECT_TRUE(failed.layout.empty()) << c.name;
    EXPECT_TRUE(failed.layout_degraded) << c.name;
    EXPECT_EQ(failed.layout_warning, "layout stage degraded: the model run failed on page 80") << c.name;
    EXPECT_FALSE(failed.text_degraded) << c.name;
    EXPECT_EQ(failed.text_warning, "") << c.name;

    const auto fine = rig.pipeline->run_with_layout(page(81, 100), c.flags, {}, false);
    EXPECT_FALSE(fine.layout.empty()) << c.name;
    EXPECT_FALSE(fine.layout_degraded) << c.name;
    EXPECT_EQ(fine.layout_warning, "") << c.name;
  }
}

TEST(UnifiedLayoutPath, SynchronousLayoutRunsOnTheMainQueueBeforeRecognition) {
  Rig rig(kHost, true, true);
  two_columns(rig);
  rig.rec->reply = [&rig](const std::vector<Box>& boxes) {
    rig.lay->events.push_back("recognize");
    return std::vector<backend::RecResult>(boxes.size(), {"a", 0.9f});
  };
  rig.pipeline->run_with_layout(page(80, 100), RunFlags{.layout = true}, {}, false);
  EXPECT_EQ(rig.lay->events, (std::vector<std::string>{"layout 80", "recognize"}));
  EXPECT_EQ(rig.lay->last_queue, rig.queue);
  EXPECT_EQ(rig.backend.queues_made, 0);
}

TEST(UnifiedLayoutPath, AsynchronousLayoutRunsOnASecondQueueAfterTheUpload) {
  Rig rig(kAppleShared, true, true, /*queue_async=*/true);
  rig.backend.queues_async = true;
  rig.lay->async = true;
  two_columns(rig);
  rig.rec->reply = [&rig](const std::vector<Box>& boxes) {
    rig.lay->events.push_back("recognize");
    return std::vector<backend::RecResult>(boxes.size(), {"a", 0.9f});
  };
  auto first = rig.pipeline->run_with_layout(page(80, 100), RunFlags{.layout = true}, {}, false);
  EXPECT_EQ(first.layout.size(), 2u);
  // Enqueued before recognition, collected after it.
  EXPECT_EQ(rig.lay->events, (std::vector<std::string>{"enqueue 80", "recognize", "layout 80"}));
  ASSERT_EQ(rig.backend.made_queues.size(), 1u);
  FakeQueue* layout_queue = rig.backend.made_queues[0];
  EXPECT_EQ(rig.lay->last_queue, layout_queue);
  EXPECT_FLOAT_EQ(rig.lay->last_threshold, 0.3f);
  EXPECT_EQ(rig.queue->calls, (std::vector<std::string>{"copy_h2d", "record"}));
  EXPECT_EQ(layout_queue->calls, std::vector<std::string>{"wait"});

  // The queue and the event are kept for later requests.
  rig.pipeline->run_with_layout(page(80, 100), RunFlags{.layout = true}, {}, false);
  EXPECT_EQ(rig.backend.queues_made, 1);
  EXPECT_EQ(layout_queue->calls, (std::vector<std::string>{"wait", "wait"}));
}

TEST(UnifiedLayoutPath, AsynchronousLayoutOnSynchronousQueuesNeedsNoEvent) {
  Rig rig(kHost, true, true);
  rig.lay->async = true;
  two_columns(rig);
  const auto result = rig.pipeline->run_with_layout(page(80, 100), RunFlags{.layout = true}, {}, false);
  EXPECT_EQ(result.layout.size(), 2u);
  EXPECT_EQ(rig.lay->enqueues, 1);
  EXPECT_TRUE(rig.queue->calls.empty());
  EXPECT_TRUE(rig.backend.made_queues[0]->calls.empty());
}

TEST(UnifiedLayoutPath, NoSecondQueueMeansLayoutRunsAtOnce) {
  Rig rig(kHost, true, true);
  rig.lay->async = true;
  rig.backend.no_queue = true;
  two_columns(rig);
  const auto result = rig.pipeline->run_with_layout(page(80, 100), RunFlags{.layout = true}, {}, false);
  EXPECT_EQ(result.layout.size(), 2u);
  EXPECT_EQ(rig.lay->enqueues, 0);
  EXPECT_EQ(rig.lay->last_queue, rig.queue);
}

}  // namespace
}  // namespace norva_ocr::pipeline
