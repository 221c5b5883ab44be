/*
 * Tests for MpsClassifier, which crops each box from a page in Metal memory, classifies the crops
 * in batches on a MetalDeviceQueue and turns a box 180 degrees when class 1 scores above 0.9.
 * Synthetic pages come from line_page, and exports written by test helpers make dark crops class
 * 1. The tests also cover batching by the size ladder, failed and timed-out batches that raise
 * OcrError, refusal of exports whose output is not two scores per crop, and the MpsLayout stage
 * that never loads.
 */
#include "apple/stages/mps_classifier.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "analysis/classification/score_rows.hpp"
#include "apple/apple_test_util.hpp"
#include "apple/queue/metal_device_queue.hpp"
#include "apple/stages/mps_layout.hpp"
#include "apple/tiny_exports.hpp"
#include "norva_ocr/errors.hpp"
#include "support/child.hpp"
#include "support/log_lines.hpp"

namespace norva_ocr::apple {
namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A white page with `dark` black lines and `light` lines left white, each 120 x 20, in rows of
// four; the boxes come dark first.
struct LinePage {
  cv::Mat bgr;
  std::vector<Box> boxes;
};

// Rows hold four lines each, rounded up. So seven lines give 2 rows, a 100 x 580 image, and line i
// at x = 20 + (i % 4) x 140, y = 20 + (i / 4) x 30.
LinePage line_page(int dark, int light) {
  const int total = dark + light;
  const int rows = (total + 3) / 4;
  LinePage page{cv::Mat(40 + rows * 30, 4 * 140 + 20, CV_8UC3, cv::Scalar(255, 255, 255)), {}};
  for (int i = 0; i < total; ++i) {
    const int x = 20 + (i % 4) * 140, y = 20 + (i / 4) * 30;
    page.boxes.push_back(box_from_bounds(x, y, x + 120, y + 20));
    // The black fill starts 2 px before the box and ends 3 px past it, so the whole crop is dark.
    if (i < dark) cv::rectangle(page.bgr, cv::Rect(x - 2, y - 2, 125, 25), cv::Scalar(0, 0, 0), cv::FILLED);
  }
  return page;
}

// Expected result: the boxes from index `from` up to but not including `to` rotated 180 degrees,
// the rest as given.
std::vector<Box> turned(std::vector<Box> boxes, int from, int to) {
  for (int i = from; i < to; ++i) boxes[static_cast<size_t>(i)] = rotate_box_180(boxes[static_cast<size_t>(i)]);
  return boxes;
}

class AppleMpsClassifier : public ::testing::Test {
 protected:
  // Dark crops are class 1 with a score near 1, light ones class 0.
  std::string dark_is_upside_down() {
    const std::string d = dir.sub("dark");
    test::write_classifier_export(d, 10.0f, -10.0f, 0.0f, 0.0f, true);
    return d;
  }

  test::ScratchDir dir{"mps_cls"};
  MetalDeviceQueue queue;
  MpsClassifier cls{shared_allocator()};
};

TEST_F(AppleMpsClassifier, TurnsTheCropsItJudgesUpsideDown) {
  ASSERT_TRUE(cls.load(dark_is_upside_down()));
  EXPECT_EQ(cls.input_height(), 80);
  EXPECT_EQ(cls.input_width(), 160);
  // These are the batch sizes for an 80 x 160 crop; the 48 x 192 export below adds 256.
  EXPECT_EQ(cls.batch_sizes(), (std::vector<int32_t>{4, 8, 16, 32, 64, 128}));
  const LinePage page = line_page(3, 4);
  test::DevicePage device = test::upload(page.bgr, queue);
  std::vector<Box> boxes = page.boxes;
  cls.run(device.view, boxes, queue);
  // Only the first three boxes are dark, so only they are turned.
  EXPECT_EQ(boxes, turned(page.boxes, 0, 3));
}

// Turned strictly above 0.9 and only for class 1: the export's scores are exactly its offsets.
TEST_F(AppleMpsClassifier, TurnsOnlyClassOneAboveNinetyPercent) {
  struct Case {
    const char* name;
    float score0, score1;
    bool turned;
  };
  // The smallest float above 0.9, which shows that the threshold is strict.
  const float above = std::nextafter(0.9f, 1.0f);
  for (const Case& c : {Case{"exactly 0.9", 0.1f, 0.9f, false}, Case{"next float up", 0.1f, above, true},
                        Case{"class 0", 0.99f, 0.98f, false}, Case{"class 1 low", 0.2f, 0.5f, false}}) {
    SCOPED_TRACE(c.name);
    const std::string d = dir.sub(c.name);
    test::write_classifier_export(d, 0.0f, 0.0f, c.score0, c.score1, false);
    MpsClassifier constant(shared_allocator());
    ASSERT_TRUE(constant.load(d));
    const LinePage page = line_page(0, 2);
    test::DevicePage device = test::upload(page.bgr, queue);
    std::vector<Box> boxes = page.boxes;
    constant.run(device.view, boxes, queue);
    EXPECT_EQ(boxes, c.turned ? turned(page.boxes, 0, 2) : page.boxes);
  }
}

// 130 boxes run as a batch of 128 and a batch of 2 padded to 4; the padded slots change
// nothing.
TEST_F(AppleMpsClassifier, RunsBoxesInLadderBatches) {
  ASSERT_TRUE(cls.load(dark_is_upside_down()));
  // 130 boxes, 129 of them dark, so the last, light box stays as it is.
  const LinePage page = line_page(129, 1);
  test::DevicePage device = test::upload(page.bgr, queue);
  std::vector<Box> boxes = page.boxes;
  cls.run(device.view, boxes, queue);
  EXPECT_EQ(boxes, turned(page.boxes, 0, 129));
}

// A failed forward raises, as the host classifier's runtime does: lines left unturned would be
// read as confident garbage. The next page is classified again.
TEST_F(AppleMpsClassifier, FailedBatchRaisesAndTheNextPageIsClassified) {
  ASSERT_TRUE(cls.load(dark_is_upside_down()));
  const LinePage page = line_page(130, 0);
  test::DevicePage device = test::upload(page.bgr, queue);
  std::vector<Box> boxes = page.boxes;
  // Index 1 fails the second command buffer, which is the batch of 2 after the 128, hence "2 of
  // 130" in the message.
  queue.command_queue().fail_next_command_buffer("injected fault", 1);  // the second batch
  std::string what;
  norva_test::capture_stderr([&] {
    try {
      cls.run(device.view, boxes, queue);
    } catch (const OcrError& e) {
      what = e.what();
    }
  });
  EXPECT_EQ(what, "[apple] cls: forward FAILED on 2 of 130 line(s) — the page's upside-down lines cannot be "
                  "turned, so it is not read");
  // The boxes are reset, and the same classifier then turns all 130, since the fault was injected
  // only once.
  boxes = page.boxes;
  cls.run(device.view, boxes, queue);
  EXPECT_EQ(boxes, turned(page.boxes, 0, 130));
}

// A batch whose wait timed out keeps its buffers until its work has run: the next page's
// crops are placed in new ones, not under the warp still to read the old (ThreadSanitizer
// sees any overlap), and the page that work reads stays marked in use by it until then, so
// that its owner puts the next page elsewhere. Pages after it are classified again, each as
// itself.
TEST_F(AppleMpsClassifier, TimedOutBatchKeepsItsBuffersFromTheNextPage) {
  const std::string exports = dark_is_upside_down();
  const LinePage page = line_page(3, 4), other = line_page(1, 6);
  // The short timeout and the stall are set only in this child process, so they reach no other
  // test.
  EXPECT_EXIT(norva_test::in_child([&] {
                test::short_gpu_timeout();
                if (!cls.load(exports)) return std::string("load");
                auto alloc = shared_allocator();
                queue.command_queue().stall_next_command_buffer(test::kSlowBufferMs);
                // Both pages time out, the second behind the first, and raise.
                std::vector<test::DevicePage> timed_out;
                for (const LinePage* p : {&page, &other}) {
                  timed_out.push_back(test::upload(p->bgr, queue));
                  std::vector<Box> boxes = p->boxes;
                  try {
                    cls.run(timed_out.back().view, boxes, queue);
                    return "page " + std::to_string(timed_out.size()) + " did not raise";
                  } catch (const OcrError&) {
                  }
                  // After the raise, the allocator must still mark the page as in use, so its
                  // memory is not handed to the next page.
                  if (!alloc->in_use(timed_out.back().view.data)) return "page " + std::to_string(timed_out.size()) + " not kept";
                }
                // Polls until the stalled buffer finishes, after which every page held by a
                // timed-out batch must be released.
                if (!test::eventually([&] { return !queue.work_outstanding(); })) return std::string("hung");
                for (const test::DevicePage& d : timed_out)
                  if (!test::eventually([&] { return !alloc->in_use(d.view.data); })) return std::string("kept for good");
                // In reverse order, so a stale crop from the other page would show: the first page
                // has 3 dark lines, the other 1.
                for (const LinePage* p : {&other, &page}) {
                  test::DevicePage device = test::upload(p->bgr, queue);
                  std::vector<Box> boxes = p->boxes;
                  cls.run(device.view, boxes, queue);
                  if (boxes != turned(p->boxes, 0, p == &page ? 3 : 1)) return std::string("a page after is not turned");
                }
                return std::string();
              }),
              testing::ExitedWithCode(0), "");
}

TEST_F(AppleMpsClassifier, SaysHowManyItTurnedOnlyWithTheProfilerOn) {
  ASSERT_TRUE(cls.load(dark_is_upside_down()));
  const LinePage page = line_page(2, 1);
  test::DevicePage device = test::upload(page.bgr, queue);
  std::vector<Box> boxes = page.boxes;
  const std::string log = norva_test::capture_stderr([&] { cls.run(device.view, boxes, queue); });
  EXPECT_EQ(boxes, turned(page.boxes, 0, 2));
  // Without NORVA_APPLE_PROFILE no count is logged; the child below sets it and expects the count
  // of 2 turned out of 3.
  EXPECT_FALSE(contains(log, "cls flipped")) << log;

  const std::string d = dir.sub("dark");
  EXPECT_EXIT(norva_test::in_child([&] {
                setenv("NORVA_APPLE_PROFILE", "1", 1);
                MetalDeviceQueue q;
                MpsClassifier profiled(shared_allocator());
                if (!profiled.load(d)) return std::string("load failed");
                test::DevicePage p = test::upload(page.bgr, q);
                std::vector<Box> b = page.boxes;
                const std::string out = norva_test::capture_stderr([&] { profiled.run(p.view, b, q); });
                return contains(out, "[apple] cls flipped 2 of 3 box(es) 180") ? std::string() : out;
              }),
              testing::ExitedWithCode(0), "");
}

TEST_F(AppleMpsClassifier, DoesNothingUnloadedOrWithoutAPage) {
  const LinePage page = line_page(2, 0);
  test::DevicePage device = test::upload(page.bgr, queue);
  std::vector<Box> boxes = page.boxes;
  // An unloaded classifier leaves the boxes as they are. So do an empty view, a view with zero
  // rows and an empty box list after loading.
  cls.run(device.view, boxes, queue);  // not loaded
  EXPECT_EQ(boxes, page.boxes);
  EXPECT_FALSE(cls.loaded());
  EXPECT_FALSE(cls.load(dir.sub("absent")));
  ASSERT_TRUE(cls.load(dark_is_upside_down()));
  cls.run(backend::ImageView{}, boxes, queue);
  backend::ImageView no_rows = device.view;
  no_rows.rows = 0;
  cls.run(no_rows, boxes, queue);
  EXPECT_EQ(boxes, page.boxes);
  std::vector<Box> none;
  cls.run(device.view, none, queue);
  EXPECT_TRUE(none.empty());
}

TEST_F(AppleMpsClassifier, HostPagesAndHostileBoxesLeaveTheBoxesSafe) {
  ASSERT_TRUE(cls.load(dark_is_upside_down()));
  const LinePage page = line_page(2, 0);
  std::vector<Box> boxes = page.boxes;
  const backend::ImageView host{page.bgr.data, page.bgr.step, page.bgr.rows, page.bgr.cols, backend::kHost};
  const std::string log = norva_test::capture_stderr([&] { cls.run(host, boxes, queue); });
  // A page in host memory is refused with a log line, and its boxes are left as given.
  EXPECT_TRUE(contains(log, "[apple] cls: the page is not in Metal memory")) << log;
  EXPECT_EQ(boxes, page.boxes);

  // Corners far off the page, degenerate and inverted quads: warped and classified without
  // harm, each box kept or turned whole.
  constexpr int32_t kFar = 2147483647;
  // Corners at plus or minus INT32_MAX, four equal points, and a quad given in reversed corner
  // order; each must come back either as given or turned whole.
  const std::vector<Box> hostile = {
      Box{Point{-kFar, -kFar}, Point{kFar, -kFar}, Point{kFar, kFar}, Point{-kFar, kFar}},
      Box{Point{5, 5}, Point{5, 5}, Point{5, 5}, Point{5, 5}},
      Box{Point{300, 40}, Point{10, 40}, Point{10, 10}, Point{300, 10}},
      Box{Point{0, 0}, Point{kFar, 0}, Point{kFar, 1}, Point{0, 1}},
  };
  test::DevicePage device = test::upload(page.bgr, queue);
  std::vector<Box> out = hostile;
  cls.run(device.view, out, queue);
  ASSERT_EQ(out.size(), hostile.size());
  for (size_t i = 0; i < out.size(); ++i) EXPECT_TRUE(out[i] == hostile[i] || out[i] == rotate_box_180(hostile[i])) << i;
}

TEST_F(AppleMpsClassifier, TakesItsCropSizeFromTheExport) {
  const std::string d = dir.sub("small");
  // The last two arguments set the crop height and width, which load reads back from the export.
  test::write_classifier_export(d, 10.0f, -10.0f, 0.0f, 0.0f, true, 48, 192);
  ASSERT_TRUE(cls.load(d));
  EXPECT_EQ(cls.input_height(), 48);
  EXPECT_EQ(cls.input_width(), 192);
  EXPECT_EQ(cls.batch_sizes(), (std::vector<int32_t>{4, 8, 16, 32, 64, 128, 256}));
  const LinePage page = line_page(1, 1);
  test::DevicePage device = test::upload(page.bgr, queue);
  std::vector<Box> boxes = page.boxes;
  cls.run(device.view, boxes, queue);
  EXPECT_EQ(boxes, turned(page.boxes, 0, 1));
}

// An export of another kind builds and compiles with the argmax head, but its forward could
// only fail: refused at load, naming the export and what it gives for the first batch size.
TEST_F(AppleMpsClassifier, RefusesAnExportThatGivesNoRowOfTwoScoresPerCrop) {
  struct Case {
    const char* name;
    void (*write)(const std::string& dir);
    const char* output;
  } cases[] = {
      {"detector", [](const std::string& d) { test::write_ink_detector_export(d, 80, 160); }, "[4, 1, 80, 160]"},
      {"same shape as the crops", [](const std::string& d) { test::write_affine_export(d, {1, 3, 80, 160}); },
       "[4, 3, 80, 160]"},
      {"three classes",
       [](const std::string& d) {
         // [4, 3, 80, 160] is averaged over axes 1 to 3 to [4], unsqueezed to [4, 1], then
         // multiplied by the [1, 3] constant to give [4, 3].
         test::ExportBuilder({1, 3, 80, 160})
             .constant("signs", {1, 3}, {1.0f, 2.0f, 3.0f})
             .node("ReduceMean", {"x"}, "m", {{"axes", {1, 2, 3}}, {"keepdims", 0}})
             .node("Unsqueeze", {"m"}, "m1", {{"axes", {1}}})
             .node("Mul", {"m1", "signs"}, "y")
             .write(d);
       },
       "[4, 3]"},
      {"a sequence per crop",
       [](const std::string& d) {
         // Averaging [4, 3, 80, 160] over axis 2 alone leaves [4, 3, 160].
         test::ExportBuilder({1, 3, 80, 160}).node("ReduceMean", {"x"}, "y", {{"axes", {2}}, {"keepdims", 0}}).write(d);
       },
       "[4, 3, 160]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string d = dir.sub(c.name);
    c.write(d);
    MpsClassifier other(shared_allocator());
    bool loaded = true;
    const std::string log = norva_test::capture_stderr([&] { loaded = other.load(d); });
    EXPECT_FALSE(loaded);
    EXPECT_FALSE(other.loaded());
    // The refusal is an error-level line whose fields carry the export directory and the shapes
    // seen at batch 4.
    const auto line = testing_support::find_log_line(log, std::string(classification::kClsRefusal));
    ASSERT_TRUE(line) << log;
    EXPECT_EQ(line->level, "error");
    EXPECT_EQ(line->fields["model"], d);
    EXPECT_EQ(line->fields["input"], "[4, 3, 80, 160]");
    EXPECT_EQ(line->fields["output"], c.output);
  }
}

TEST(AppleMpsLayout, NeverLoadsAndFindsNoRegion) {
  MpsLayout layout(shared_allocator());
  for (int i = 0; i < 2; ++i) {
    // Each load call fails and logs again, not only the first, and run yields no region.
    const std::string log = norva_test::capture_stderr([&] { EXPECT_FALSE(layout.load("anything")); });
    EXPECT_TRUE(contains(log, "[apple] layout stage not implemented on Apple yet")) << log;
  }
  EXPECT_FALSE(layout.loaded());
  EXPECT_FALSE(layout.supports_async());
  MetalDeviceQueue queue;
  EXPECT_TRUE(layout.run(backend::ImageView{}, 10, 10, 0.3f, queue).empty());
}

}  // namespace
}  // namespace norva_ocr::apple
