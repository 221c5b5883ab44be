/*
 * Checks the defaults the stage interfaces supply around a subclass's own run: run_batch looping
 * over pages, run_multi summing recognizer drops, and layout enqueue running at once without async
 * support. It also covers the ImageView stride rule, host accessibility of device kinds and
 * 180-degree box rotation. Small fakes record their calls so the order and count of each default's
 * work can be checked.
 */
#include <gtest/gtest.h>

#include <vector>

#include "norva_ocr/backend/stages.hpp"

namespace norva_ocr::backend {
namespace {

// A synchronous host queue whose operations do nothing; the stages only need a queue to pass
// along.
class NullQueue : public DeviceQueue {
 public:
  DeviceKind kind() const override { return kHost; }
  bool is_async() const override { return false; }
  void* native_handle() const override { return nullptr; }
  void record(DeviceEvent&) override {}
  void wait(const DeviceEvent&) override {}
  void synchronize() override {}
  std::unique_ptr<DeviceEvent> make_event() override { return nullptr; }
  void begin_batch() override {}
  void end_batch() override {}
  bool in_batch() const override { return false; }
  void flush() override {}
};

// An axis-aligned 10 x 5 box starting at x; box_at(3) has corners (3,0), (13,0), (13,5) and (3,5).
Box box_at(int x) { return Box{{{x, 0}, {x + 10, 0}, {x + 10, 5}, {x, 5}}}; }

// Records the order of runs; returns one box whose x is the page's row count.
class CountingDetector : public IDetector {
 public:
  bool load(const std::string&) override { return true; }
  std::vector<Box> run(const ImageView&, int rows, int, DeviceQueue&) override {
    calls.push_back(rows);
    return {box_at(rows)};
  }
  bool supports_async() const override { return false; }
  // Without async support, enqueue runs synchronously and wraps the result in an already-ready
  // future.
  StageFuture<std::vector<Box>> enqueue(const ImageView& v, int r, int c, DeviceQueue& q) override {
    return StageFuture<std::vector<Box>>::ready(run(v, r, c, q));
  }
  bool loaded() const override { return true; }
  std::vector<int> calls;
};

// Drops the first `drop_first` crops of every run.
class DroppingRecognizer : public IRecognizer {
 public:
  explicit DroppingRecognizer(std::vector<int> drops) : drops_(std::move(drops)) {}
  bool load(const std::string&) override { return true; }
  std::vector<RecResult> run(const ImageView&, const std::vector<Box>& boxes, DeviceQueue&) override {
    begin_run_();
    // last_ cycles through drops_ by run count: with {2, 1, 0}, runs one to four drop 2, 1, 0 and
    // 2.
    last_ = drops_.empty() ? 0 : drops_[run_++ % drops_.size()];
    return std::vector<RecResult>(boxes.size(), RecResult{"t", 0.9f});
  }
  int dropped_count() const override { return reported_dropped_(last_); }
  bool loaded() const override { return true; }

 private:
  std::vector<int> drops_;
  size_t run_ = 0;
  int last_ = 0;
};

class FixedLayout : public ILayout {
 public:
  bool load(const std::string&) override { return true; }
  std::vector<layout::LayoutBox> run(const ImageView&, int, int, float, DeviceQueue&) override {
    ++runs;
    return {layout::LayoutBox{}};
  }
  bool loaded() const override { return true; }
  int runs = 0;
};

TEST(StageDefaults, RunBatchCallsRunPerPageInOrder) {
  NullQueue q;
  CountingDetector det;
  EXPECT_TRUE(det.run_batch({}, {}, q).empty());
  EXPECT_TRUE(det.calls.empty());
  std::vector<ImageView> pages(3);
  // Each page's row count (the first value of its pair) reaches run in page order, so the third
  // output holds box_at(3).
  auto out = det.run_batch(pages, {{1, 9}, {2, 9}, {3, 9}}, q);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(det.calls, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(out[2][0], box_at(3));
  EXPECT_EQ(det.max_batch_size(), 1);
}

TEST(StageDefaults, RunMultiReportsDropsSummedOverTheCall) {
  NullQueue q;
  DroppingRecognizer rec({2, 1, 0});
  std::vector<ImageCrops> pages(3);
  pages[0].boxes.assign(5, box_at(0));
  pages[2].boxes.assign(2, box_at(0));
  // All three pages are run, the empty middle one included. Only then is the later plain run the
  // fourth, which draws 2 again from the cycle.
  auto out = rec.run_multi(pages, q);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].size(), 5u);
  EXPECT_EQ(out[1].size(), 0u);
  EXPECT_EQ(rec.dropped_count(), 3);  // 2 + 1 + 0, not just the last entry's 0
  rec.run(ImageView{}, {box_at(0)}, q);
  EXPECT_EQ(rec.dropped_count(), 2);  // a later plain run reports its own count
}

TEST(StageDefaults, LayoutEnqueueWithoutAsyncRunsImmediately) {
  NullQueue q;
  FixedLayout layout;
  EXPECT_FALSE(layout.supports_async());
  // runs is already 1 before get is called, showing that the default enqueue did the work on the
  // spot.
  auto fut = layout.enqueue(ImageView{}, 1, 1, 0.3f, q);
  EXPECT_EQ(layout.runs, 1);
  EXPECT_EQ(fut.get().size(), 1u);
}

TEST(ImageViewRecord, StrideDefaultsToThreeBytesPerColumn) {
  ImageView v;
  v.cols = 100;
  // A row_bytes of 0 means packed rows: 100 columns x 3 bytes = 300. A nonzero row_bytes is used
  // as given.
  EXPECT_EQ(v.stride(), 300u);
  v.row_bytes = 512;
  EXPECT_EQ(v.stride(), 512u);
  EXPECT_TRUE(v.empty());
}

TEST(DeviceKinds, HostAccessibility) {
  EXPECT_TRUE(is_host_accessible(kHost));
  EXPECT_TRUE(is_host_accessible(kAppleShared));
  EXPECT_FALSE(is_host_accessible(static_cast<DeviceKind>(1)));
  EXPECT_FALSE(is_host_accessible(static_cast<DeviceKind>(3)));
}

TEST(BoxRecord, RotatingBy180SwapsCornerPairs) {
  // Rotation maps corner i to corner (i + 2) mod 4, so applying it twice restores the box.
  Box b{{{0, 0}, {10, 0}, {10, 5}, {0, 5}}};
  Box r = rotate_box_180(b);
  EXPECT_EQ(r, (Box{{{10, 5}, {0, 5}, {0, 0}, {10, 0}}}));
  EXPECT_EQ(rotate_box_180(r), b);
}

}  // namespace
}  // namespace norva_ocr::backend
