#include "apple/stages/mps_detector.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "apple/apple_test_util.hpp"
#include "apple/diagnostics/contention.hpp"
#include "apple/diagnostics/profiler.hpp"
#include "apple/platform/coreml.hpp"
#include "apple/tiny_exports.hpp"
#include "support/paths.hpp"
#include "support/child.hpp"
#include "support/scoped_env.hpp"

namespace norva_ocr::apple {
namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

using norva_test::ScopedEnv;

// A white page with black text lines: a line every 80 rows, 40 high and half the page wide.
struct InkPage {
  cv::Mat bgr;
  std::vector<cv::Rect> lines;
};

InkPage ink_page(int rows, int cols) {
  InkPage page{cv::Mat(rows, cols, CV_8UC3, cv::Scalar(255, 255, 255)), {}};
  for (int y = 60; y + 40 < rows - 20; y += 80) {
    page.lines.push_back(cv::Rect(cols / 8, y, cols / 2, 40));
    cv::rectangle(page.bgr, page.lines.back(), cv::Scalar(0, 0, 0), cv::FILLED);
  }
  return page;
}

// One box per line, each centred on its line (the unclip grows boxes evenly) to within a few
// pixels of the page.
void expect_boxes_on_lines(const std::vector<Box>& boxes, const std::vector<cv::Rect>& lines, double tolerance) {
  ASSERT_EQ(boxes.size(), lines.size());
  for (const cv::Rect& line : lines) {
    const double cx = line.x + line.width / 2.0, cy = line.y + line.height / 2.0;
    bool found = false;
    for (const Box& b : boxes) {
      const double bx = (b[0][0] + b[1][0] + b[2][0] + b[3][0]) / 4.0;
      const double by = (b[0][1] + b[1][1] + b[2][1] + b[3][1]) / 4.0;
      found = found || (std::fabs(bx - cx) <= tolerance && std::fabs(by - cy) <= tolerance);
    }
    EXPECT_TRUE(found) << "no box centred on the line at y " << line.y;
  }
}

class AppleMpsDetector : public ::testing::Test {
 protected:
  // A detector export directory with one det_c<H>x<W> canvas per size.
  std::string exports(const std::vector<CanvasSize>& sizes) {
    const std::string root = dir.sub("det" + std::to_string(next_++));
    for (const CanvasSize& s : sizes)
      test::write_ink_detector_export(root + "/det_c" + std::to_string(s.height) + "x" + std::to_string(s.width),
                                      s.height, s.width);
    return root;
  }

  std::vector<Box> detect(MpsDetector& det, const cv::Mat& page) { return detect_page(det, page).boxes; }
  backend::PageDetection detect_page(MpsDetector& det, const cv::Mat& page) {
    test::DevicePage device = test::upload(page, queue);
    return det.run_page(device.view, page.rows, page.cols, queue);
  }

  test::ScratchDir dir{"mps_det"};
  MetalDeviceQueue queue;
  int next_ = 0;
};

TEST_F(AppleMpsDetector, JustInTimeCanvasesSnapToTheGridAndFindTheLines) {
  MpsDetector det(shared_allocator());
  ASSERT_TRUE(det.load(exports({{256, 256}})));
  EXPECT_TRUE(det.just_in_time());
  EXPECT_EQ(det.canvas_cache_cap(), 6u);
  EXPECT_TRUE(det.canvas_sizes().empty());  // none made before the first page

  struct Case {
    int rows, cols;
    CanvasSize canvas, content;
  };
  for (const Case& c : {Case{720, 1280, {768, 1280}, {736, 1280}}, Case{3000, 1000, {1280, 512}, {1280, 416}}}) {
    SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.cols));
    const InkPage page = ink_page(c.rows, c.cols);
    const std::vector<Box> boxes = detect(det, page.bgr);
    EXPECT_EQ(det.current_canvas(), c.canvas);
    EXPECT_EQ(det.content_size(), c.content);
    expect_boxes_on_lines(boxes, page.lines, 4.0 * c.rows / c.content.height);
  }
  // A page under 128 on a side keeps the current canvas and fills it whole.
  const InkPage strip = ink_page(100, 2000);
  detect(det, strip.bgr);
  EXPECT_EQ(det.current_canvas(), (CanvasSize{1280, 512}));
  EXPECT_EQ(det.content_size(), (CanvasSize{1280, 512}));
}

TEST_F(AppleMpsDetector, DetMaxSideIsReadAtLoadAndAgainOnEveryPage) {
  const std::string root = exports({{256, 256}});
  const InkPage page = ink_page(720, 1280);
  {
    ScopedEnv env("DET_MAX_SIDE", "640");
    MpsDetector det(shared_allocator());
    ASSERT_TRUE(det.load(root));
    detect(det, page.bgr);
    EXPECT_EQ(det.current_canvas(), (CanvasSize{384, 640}));
    EXPECT_EQ(det.content_size(), (CanvasSize{384, 640}));
  }
  MpsDetector det(shared_allocator());
  ASSERT_TRUE(det.load(root));
  ScopedEnv env("DET_MAX_SIDE", "640");
  const std::vector<Box> boxes = detect(det, page.bgr);
  EXPECT_EQ(det.current_canvas(), (CanvasSize{640, 640}));
  EXPECT_EQ(det.content_size(), (CanvasSize{640, 640}));  // the target 736 x 1280 no longer fits
  expect_boxes_on_lines(boxes, page.lines, 6.0);
}

TEST_F(AppleMpsDetector, CanvasCacheEvictsTheLeastRecentlyUsedButNeverTheCurrent) {
  const std::string root = exports({{256, 256}});
  ScopedEnv cap("NORVA_APPLE_DET_CANVAS_CACHE", "2");
  MpsDetector det(shared_allocator());
  ASSERT_TRUE(det.load(root));
  EXPECT_EQ(det.canvas_cache_cap(), 2u);
  std::string log = norva_test::capture_stderr([&] {
    detect(det, ink_page(256, 256).bgr);   // 256 x 256
    detect(det, ink_page(256, 512).bgr);   // 256 x 512
    detect(det, ink_page(256, 256).bgr);   // reused: now the most recent
    detect(det, ink_page(512, 256).bgr);   // a third size: 256 x 512 goes
  });
  EXPECT_EQ(det.canvas_sizes(), (std::vector<CanvasSize>{{256, 256}, {512, 256}}));
  EXPECT_EQ(count_of(log, "specialized in"), 3u) << log;
  EXPECT_TRUE(contains(log, "[apple] det canvas cache full (2/2): evicting 256x512 (NORVA_APPLE_DET_CANVAS_CACHE "
                            "raises the cap)"))
      << log;
  // The current canvas stays even when it is the least recently used one.
  log = norva_test::capture_stderr([&] { detect(det, ink_page(100, 100).bgr); });
  EXPECT_EQ(det.current_canvas(), (CanvasSize{512, 256}));
  log = norva_test::capture_stderr([&] { detect(det, ink_page(384, 384).bgr); });
  EXPECT_TRUE(contains(log, "evicting 256x256")) << log;
  EXPECT_EQ(det.canvas_sizes(), (std::vector<CanvasSize>{{512, 256}, {384, 384}}));
}

TEST_F(AppleMpsDetector, CanvasCacheCapIsClamped) {
  const std::string root = exports({{256, 256}});
  struct Case {
    const char* value;
    size_t cap;
  };
  for (const Case& c : {Case{"1", 2}, Case{"99", 32}, Case{"x", 6}, Case{"7", 7}}) {
    SCOPED_TRACE(c.value);
    ScopedEnv cap("NORVA_APPLE_DET_CANVAS_CACHE", c.value);
    MpsDetector det(shared_allocator());
    ASSERT_TRUE(det.load(root));
    EXPECT_EQ(det.canvas_cache_cap(), c.cap);
  }
}

TEST_F(AppleMpsDetector, FixedCanvasesArePickedByAspectAndThePageIsStretched) {
  const std::string root = exports({{640, 640}, {960, 960}, {640, 1280}});
  ScopedEnv fixed("NORVA_APPLE_DET_JIT", "0");
  MpsDetector det(shared_allocator());
  std::string log = norva_test::capture_stderr([&] { ASSERT_TRUE(det.load(root)); });
  EXPECT_FALSE(det.just_in_time());
  // Listed in path order: det_c640x1280 sorts before det_c640x640.
  EXPECT_TRUE(contains(log, "[apple] det canvases: 640x1280 640x640 960x960 (picked per page by the shared aspect "
                            "policy)"))
      << log;
  struct Case {
    int rows, cols;
    CanvasSize canvas;
  };
  for (const Case& c : {Case{1000, 1000, {960, 960}}, Case{700, 1400, {640, 1280}}, Case{100, 3000, {640, 1280}}}) {
    SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.cols));
    const InkPage page = ink_page(c.rows, c.cols);
    const std::vector<Box> boxes = detect(det, page.bgr);
    EXPECT_EQ(det.current_canvas(), c.canvas);
    EXPECT_EQ(det.content_size(), c.canvas);
    expect_boxes_on_lines(boxes, page.lines, 6.0);
  }
}

// Each page says the scale at which its canvas held its text height: the filled part's rows
// over the page's (a fixed canvas stretches the page, so its axes differ), on the synchronous
// and the asynchronous road alike.
TEST_F(AppleMpsDetector, SaysTheScaleAtWhichItsCanvasHeldThePage) {
  struct Case {
    const char* road;
    bool jit;
    int rows, cols;
    float scale;
  };
  const std::string jit_root = exports({{256, 256}});
  const std::string fixed_root = exports({{640, 640}, {640, 1280}});
  for (const Case& c : {Case{"just in time", true, 720, 1280, 736.0f / 720.0f},
                        Case{"just in time", true, 3000, 1000, 1280.0f / 3000.0f},
                        Case{"just in time", true, 20000, 600, 1280.0f / 20000.0f},
                        Case{"fixed", false, 100, 3000, 640.0f / 100.0f}, Case{"fixed", false, 640, 700, 1.0f}}) {
    SCOPED_TRACE(std::string(c.road) + " " + std::to_string(c.rows) + "x" + std::to_string(c.cols));
    ScopedEnv fixed("NORVA_APPLE_DET_JIT", c.jit ? "1" : "0");
    MpsDetector det(shared_allocator());
    ASSERT_TRUE(det.load(c.jit ? jit_root : fixed_root));
    const cv::Mat page = ink_page(c.rows, c.cols).bgr;
    EXPECT_FLOAT_EQ(detect_page(det, page).scale, c.scale);
    test::DevicePage device = test::upload(page, queue);
    EXPECT_FLOAT_EQ(det.enqueue_page(device.view, c.rows, c.cols, queue).get().scale, c.scale);
  }
}

TEST_F(AppleMpsDetector, StretchWarningIsGivenOncePerProcessForFixedCanvasesOnly) {
  const std::string fixed_root = exports({{640, 640}});
  const std::string jit_root = exports({{256, 256}});
  EXPECT_EXIT(norva_test::in_child([&] {
                MetalDeviceQueue q;
                MpsDetector jit(shared_allocator());
                if (!jit.load(jit_root)) return std::string("jit load failed");
                setenv("NORVA_APPLE_DET_JIT", "0", 1);
                MpsDetector det(shared_allocator());
                if (!det.load(fixed_root)) return std::string("fixed load failed");
                const cv::Mat wide = ink_page(300, 1800).bgr;
                const std::string log = norva_test::capture_stderr([&] {
                  test::DevicePage page = test::upload(wide, q);
                  jit.run(page.view, wide.rows, wide.cols, q);
                  jit.run(page.view, wide.rows, wide.cols, q);
                  det.run(page.view, wide.rows, wide.cols, q);
                  det.run(page.view, wide.rows, wide.cols, q);
                });
                // Target 192 x 1280 against the square canvas: |ln(1 / 6.67)| = 190%.
                const std::string line =
                    "[apple] nearest det canvas 640x640 is 190% off the shared resize policy's 192x1280 for this "
                    "page shape (loaded canvases: 1).";
                return count_of(log, "nearest det canvas") == 1 && contains(log, line) ? std::string() : log;
              }),
              testing::ExitedWithCode(0), "");
}

TEST_F(AppleMpsDetector, AsynchronousDetectionGivesTheSynchronousBoxes) {
  MpsDetector det(shared_allocator());
  ASSERT_TRUE(det.load(exports({{256, 256}})));
  ASSERT_TRUE(det.supports_async());
  std::vector<InkPage> pages = {ink_page(720, 1280), ink_page(1000, 700), ink_page(720, 1280)};
  std::vector<std::vector<Box>> sync;
  for (const InkPage& p : pages) sync.push_back(detect(det, p.bgr));

  // Pipelined as the batch run does it: each page's future is got before the next is enqueued.
  std::vector<test::DevicePage> device;
  for (const InkPage& p : pages) device.push_back(test::upload(p.bgr, queue));
  for (size_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE(i);
    auto future = det.enqueue(device[i].view, pages[i].bgr.rows, pages[i].bgr.cols, queue);
    EXPECT_EQ(future.get(), sync[i]);
  }
  // A future dropped unread still finishes its work before the detector moves on.
  { auto dropped = det.enqueue(device[0].view, pages[0].bgr.rows, pages[0].bgr.cols, queue); }
  EXPECT_EQ(detect(det, pages[1].bgr), sync[1]);
}

TEST_F(AppleMpsDetector, FailedCommandBufferDropsThePageWithTheFailedLine) {
  MpsDetector det(shared_allocator());
  ASSERT_TRUE(det.load(exports({{256, 256}})));
  const InkPage page = ink_page(720, 1280);
  const std::vector<Box> good = detect(det, page.bgr);
  ASSERT_FALSE(good.empty());
  queue.command_queue().fail_next_command_buffer("injected fault");
  backend::PageDetection failed;
  const std::string log = norva_test::capture_stderr([&] { failed = detect_page(det, page.bgr); });
  EXPECT_TRUE(failed.boxes.empty());
  EXPECT_TRUE(failed.failed);  // not a page without text
  EXPECT_TRUE(contains(log, "[apple] det forward FAILED — returning no boxes for this page")) << log;
  const backend::PageDetection next = detect_page(det, page.bgr);  // the next page reads normally
  EXPECT_EQ(next.boxes, good);
  EXPECT_FALSE(next.failed);
  EXPECT_FALSE(detect_page(det, cv::Mat(720, 1280, CV_8UC3, cv::Scalar::all(255))).failed);  // read, no text
}

// With a 1 ms GPU time-out a 1280 x 1280 canvas cannot be resized and run in time: each road
// into the detector reports its pages failed. Each road has its own detector and queue; the
// work that timed out still runs, so the queue goes first, then the detector (draining its
// private queue), then the page they read.
TEST_F(AppleMpsDetector, GpuTimeOutFailsThePageOnEveryRoad) {
  const std::string root = exports({{256, 256}});
  const InkPage page = ink_page(2000, 2000);
  using Road = std::function<std::vector<backend::PageDetection>(MpsDetector&, const backend::ImageView&,
                                                                 MetalDeviceQueue&)>;
  struct Case {
    const char* name;
    Road road;
    const char* line;
  };
  const int rows = page.bgr.rows, cols = page.bgr.cols;
  const Case cases[] = {
      {"run", [&](MpsDetector& d, const backend::ImageView& v, MetalDeviceQueue& q) {
         return std::vector<backend::PageDetection>{d.run_page(v, rows, cols, q)};
       }, "[apple] det forward FAILED — returning no boxes for this page"},
      {"enqueue", [&](MpsDetector& d, const backend::ImageView& v, MetalDeviceQueue& q) {
         return std::vector<backend::PageDetection>{d.enqueue_page(v, rows, cols, q).get()};
       }, "[apple] det forward FAILED (async) — returning no boxes"},
      {"run_batch", [&](MpsDetector& d, const backend::ImageView& v, MetalDeviceQueue& q) {
         return d.run_batch_pages({v, v}, {{rows, cols}, {rows, cols}}, q);
       }, "[apple] det forward FAILED — returning no boxes for this page"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(norva_test::in_child([&] {
                  setenv("NORVA_APPLE_GPU_TIMEOUT_MS", "1", 1);
                  const test::DevicePage device = test::upload(page.bgr, queue);
                  MpsDetector det(shared_allocator());
                  if (!det.load(root)) return std::string("load failed");
                  auto q = std::make_unique<MetalDeviceQueue>();
                  std::vector<backend::PageDetection> pages;
                  const std::string log =
                      norva_test::capture_stderr([&] { pages = c.road(det, device.view, *q); });
                  q.reset();
                  if (pages.empty()) return std::string("no result");
                  for (const backend::PageDetection& p : pages)
                    if (!p.failed || !p.boxes.empty()) return std::string("a timed-out page passed for read");
                  if (!contains(log, c.line)) return "no FAILED line: " + log;
                  return std::string();
                }),
                testing::ExitedWithCode(0), "");
  }
}

// A page whose wait timed out keeps its canvas until its work has run: the next page, another
// one, detected on the detector's own queue meanwhile, resizes into new canvas buffers and is
// read only after the late work has run, so a canvas shared with that work would give it the
// first page's map (ThreadSanitizer sees the overlap too). The page after reads as before.
TEST_F(AppleMpsDetector, TimedOutPageKeepsItsCanvasFromTheNextPage) {
  const std::string root = exports({{256, 256}});
  const InkPage page = ink_page(256, 256);
  cv::Mat other;
  cv::flip(page.bgr, other, 0);  // its lines where the first page has none
  EXPECT_EXIT(norva_test::in_child([&] {
                test::short_gpu_timeout();
                MpsDetector det(shared_allocator());
                if (!det.load(root)) return std::string("load");
                const std::vector<Box> good = detect(det, page.bgr), good_other = detect(det, other);
                if (good.empty() || good_other.empty() || good == good_other) return std::string("pages alike");
                queue.command_queue().stall_next_command_buffer(test::kSlowBufferMs);
                if (!detect(det, page.bgr).empty()) return std::string("the timed-out page has boxes");
                test::DevicePage device = test::upload(other, queue);
                backend::StageFuture<std::vector<Box>> next = det.enqueue(device.view, other.rows, other.cols, queue);
                if (!test::eventually([&] { return !queue.work_outstanding(); })) return std::string("hung");
                const std::vector<Box> boxes = next.get();
                if (boxes == good) return std::string("the next page got the timed-out page's map");
                if (boxes != good_other) return std::string("the next page's boxes");
                return detect(det, page.bgr) == good ? std::string() : std::string("the page after");
              }),
              testing::ExitedWithCode(0), "");
}

TEST_F(AppleMpsDetector, LoadFailuresAndUnusablePagesGiveNoBoxes) {
  MpsDetector det(shared_allocator());
  std::string log = norva_test::capture_stderr([&] { EXPECT_FALSE(det.load(dir.sub("empty"))); });
  EXPECT_TRUE(contains(log, "[apple] det: no export (graph.json or det_c<H>x<W>/) under " + dir.sub("empty"))) << log;
  EXPECT_TRUE(detect_page(det, ink_page(300, 300).bgr).failed);  // not loaded: not read
  EXPECT_FALSE(det.supports_async());

  // A canvas whose graph.json does not parse: the template fails, then the fixed set.
  const std::string broken = dir.sub("broken/det_c256x256");
  test::fs::create_directories(broken);
  std::ofstream(broken + "/graph.json") << "{";
  std::ofstream(broken + "/weights.bin") << "";
  log = norva_test::capture_stderr([&] { EXPECT_FALSE(det.load(dir.sub("broken"))); });
  EXPECT_TRUE(contains(log, "[apple] det: JIT source " + broken + " failed to load — falling back")) << log;
  EXPECT_TRUE(contains(log, "[apple] det canvas failed to load, skipping: " + broken)) << log;

  // A template whose graph cannot be built leaves no usable canvas.
  const std::string unbuildable = dir.sub("unbuildable/det_c256x256");
  test::ExportBuilder({1, 3, 256, 256}, "nowhere").node("Relu", {"x"}, "y").write(unbuildable);
  ASSERT_TRUE(det.load(dir.sub("unbuildable")));
  log = norva_test::capture_stderr([&] { EXPECT_TRUE(detect_page(det, ink_page(300, 300).bgr).failed); });
  EXPECT_TRUE(contains(log, "[apple] det canvas 384x384 failed to specialize")) << log;
  EXPECT_TRUE(contains(log, "[apple] det: no usable canvas for 300x300 — returning no boxes")) << log;

  ASSERT_TRUE(det.load(exports({{256, 256}})));
  const cv::Mat bgr = ink_page(300, 300).bgr;
  const backend::ImageView host{bgr.data, bgr.step, bgr.rows, bgr.cols, backend::kHost};
  log = norva_test::capture_stderr([&] {
    EXPECT_TRUE(det.run(host, 300, 300, queue).empty());
    EXPECT_TRUE(det.enqueue(host, 300, 300, queue).get().empty());
    EXPECT_TRUE(det.run_page(host, 300, 300, queue).failed);  // the page was never read
    EXPECT_TRUE(det.enqueue_page(host, 300, 300, queue).get().failed);
  });
  EXPECT_EQ(count_of(log, "[apple] det: the page is not in Metal memory — returning no boxes"), 4u) << log;
  test::DevicePage page = test::upload(bgr, queue);
  EXPECT_TRUE(det.run(backend::ImageView{}, 300, 300, queue).empty());
  EXPECT_TRUE(det.run(page.view, 0, 300, queue).empty());
  EXPECT_TRUE(det.enqueue(page.view, 300, 0, queue).get().empty());
  EXPECT_FALSE(det.run_page(page.view, 0, 300, queue).failed);  // nothing to read is no failure
}

// A fixed canvas allocates its buffers straight from the export's input shape, before any
// graph is built: a shape beyond the graph's tensor limit is skipped without allocating (the
// child's address space is capped so that a regression fails instead of filling the machine),
// also one whose height only a 64-bit reading sees (2^32 + 640 read through 32 bits is 640,
// a canvas that would load and then fail every page).
TEST_F(AppleMpsDetector, FixedCanvasBeyondTheTensorLimitIsSkippedBeforeAllocating) {
  const struct {
    const char* dir;
    std::vector<int64_t> input_shape;
    const char* said;
  } cases[] = {
      {"det_c30000x30000", {1, 3, 30000, 30000}, "[3,30000,30000]"},
      {"det_c640x1280", {1, 3, (int64_t{1} << 32) + 640, 1280}, "[3,4294967936,1280]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    const std::string root = exports({{256, 256}});
    test::ExportBuilder(c.input_shape).node("Relu", {"x"}, "y").write(root + "/" + c.dir);
    EXPECT_EXIT(norva_test::in_child([&] {
                  setenv("NORVA_APPLE_DET_JIT", "0", 1);
#if !defined(__SANITIZE_ADDRESS__)  // the address sanitizer reserves more than any such limit
                  norva_test::limit_address_space_to_current_plus(size_t{1} << 30);
#endif
                  MpsDetector det(shared_allocator());
                  bool loaded = false;
                  const std::string log = norva_test::capture_stderr([&] { loaded = det.load(root); });
                  if (!loaded) return "not loaded: " + log;
                  if (det.canvas_sizes() != std::vector<CanvasSize>{{256, 256}}) return "other canvases: " + log;
                  if (!contains(log, std::string("[apple] det canvas input ") + c.said +
                                         " is empty or exceeds 268435456 elements — skipping it"))
                    return "not said: " + log;
                  return std::string();
                }),
                ::testing::ExitedWithCode(0), "");
  }
}

TEST_F(AppleMpsDetector, AsynchronousDetectionCanBeSwitchedOff) {
  const std::string root = exports({{256, 256}});
  EXPECT_EXIT(norva_test::in_child([&] {
                setenv("NORVA_APPLE_DET_ASYNC", "0", 1);
                MpsDetector det(shared_allocator());
                if (!det.load(root)) return std::string("load failed");
                if (det.supports_async()) return std::string("async still on");
                MetalDeviceQueue q;
                const InkPage page = ink_page(400, 400);
                test::DevicePage p = test::upload(page.bgr, q);
                auto boxes = det.enqueue(p.view, 400, 400, q).get();
                return boxes.size() == page.lines.size() ? std::string() : std::string("wrong boxes");
              }),
              testing::ExitedWithCode(0), "");
}

// The ink detector as a model package for a 256 x 256 canvas: the same map as the canvas's
// graph, so the same boxes.
const std::string kInkPackage = norva_test::test_model("coreml/det_ink_256.mlpackage");

TEST_F(AppleMpsDetector, CoremlPackageRunsTheCanvasItMatches) {
  const std::string root = exports({{256, 256}, {256, 512}});
  std::vector<std::vector<Box>> want;
  const std::vector<InkPage> pages = {ink_page(300, 300), ink_page(300, 600), ink_page(500, 520)};
  {
    ScopedEnv fixed("NORVA_APPLE_DET_JIT", "0");
    MpsDetector graphs(shared_allocator());
    ASSERT_TRUE(graphs.load(root));
    for (const InkPage& p : pages) want.push_back(detect(graphs, p.bgr));
  }
  ScopedEnv package("NORVA_APPLE_DET_COREML", kInkPackage.c_str());
  MpsDetector det(shared_allocator());
  const std::string log = norva_test::capture_stderr([&] { ASSERT_TRUE(det.load(root)); });
  EXPECT_TRUE(contains(log, "[apple] det forward on CoreML(GPU) for canvas 256x256: " + kInkPackage)) << log;
  EXPECT_FALSE(det.just_in_time());  // a package serves a fixed canvas
  EXPECT_EQ(det.coreml_canvas(), (CanvasSize{256, 256}));
  for (size_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(want[i].size(), pages[i].lines.size());
    EXPECT_EQ(detect(det, pages[i].bgr), want[i]);
  }
  EXPECT_EQ(det.current_canvas(), (CanvasSize{256, 256}));

  // The package, not the graph, reads the square pages: its failure drops them.
  struct Case {
    const char* what;
    bool fail_prediction;
    const char* line;
  };
  for (const Case& c : {Case{"prediction", true, "[apple] det CoreML predict failed: injected"},
                        Case{"command buffer", false, "injected fault"}}) {
    SCOPED_TRACE(c.what);
    if (c.fail_prediction) platform::testing::fail_next_predictions(1, "injected");
    else queue.command_queue().fail_next_command_buffer("injected fault");
    backend::PageDetection page{want[0], false};
    const std::string failed = norva_test::capture_stderr([&] { page = detect_page(det, pages[0].bgr); });
    EXPECT_TRUE(page.boxes.empty());
    EXPECT_TRUE(page.failed);
    EXPECT_TRUE(contains(failed, c.line)) << failed;
    EXPECT_TRUE(contains(failed, "[apple] det CoreML forward FAILED — returning no boxes for this page")) << failed;
    EXPECT_EQ(detect(det, pages[0].bgr), want[0]);
  }
}

TEST_F(AppleMpsDetector, CoremlDetectionRunsAsynchronouslyThroughThePackagesQueue) {
  const std::string root = exports({{256, 256}, {256, 512}});
  ScopedEnv package("NORVA_APPLE_DET_COREML", kInkPackage.c_str());
  MpsDetector det(shared_allocator());
  ASSERT_TRUE(det.load(root));
  ASSERT_TRUE(det.supports_async());
  // Square pages on the package, the wide one on its graph canvas, in turn.
  const std::vector<InkPage> pages = {ink_page(300, 300), ink_page(300, 600), ink_page(400, 420), ink_page(300, 300)};
  std::vector<std::vector<Box>> sync;
  for (const InkPage& p : pages) sync.push_back(detect(det, p.bgr));
  std::vector<test::DevicePage> device;
  for (const InkPage& p : pages) device.push_back(test::upload(p.bgr, queue));
  for (size_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE(i);
    auto future = det.enqueue(device[i].view, pages[i].bgr.rows, pages[i].bgr.cols, queue);
    EXPECT_EQ(future.get(), sync[i]);
  }
  platform::testing::fail_next_predictions(1, "injected");
  backend::PageDetection failed{sync[0], false};
  const std::string log = norva_test::capture_stderr(
      [&] { failed = det.enqueue_page(device[0].view, pages[0].bgr.rows, pages[0].bgr.cols, queue).get(); });
  EXPECT_TRUE(failed.boxes.empty());
  EXPECT_TRUE(failed.failed);
  EXPECT_TRUE(contains(log, "[apple] det CoreML forward FAILED (async) — returning no boxes")) << log;
  // A future dropped unread still hands its prediction over before the detector moves on.
  { auto dropped = det.enqueue(device[3].view, pages[3].bgr.rows, pages[3].bgr.cols, queue); }
  EXPECT_EQ(det.enqueue(device[2].view, pages[2].bgr.rows, pages[2].bgr.cols, queue).get(), sync[2]);
}

// The package's work has its own profiler scopes and statistic. Both settings are read once
// per process, so the child sets them before this test's detector ran.
TEST_F(AppleMpsDetector, CoremlDetectionIsTimedUnderItsOwnNames) {
  const std::string root = exports({{256, 256}});
  const InkPage page = ink_page(300, 300);
  EXPECT_EXIT(norva_test::in_child([&] {
                setenv("NORVA_APPLE_PROFILE", "1", 1);
                setenv("NORVA_APPLE_CONTENTION", "1", 1);
                setenv("NORVA_APPLE_DET_COREML", kInkPackage.c_str(), 1);
                MpsDetector det(shared_allocator());
                if (!det.load(root)) return std::string("load failed");
                MetalDeviceQueue q;
                test::DevicePage device = test::upload(page.bgr, q);
                const std::vector<Box> sync = det.run(device.view, page.bgr.rows, page.bgr.cols, q);
                if (sync.empty() || det.enqueue(device.view, page.bgr.rows, page.bgr.cols, q).get() != sync)
                  return std::string("boxes");
                const std::string table = norva_test::capture_stderr([] {
                  Profiler::get().dump();
                  contention_dump();
                });
                for (const char* name : {"det.coreml(resize+sync)", "det.coreml(predict)", "det.coreml(wait)",
                                         "det.dbpost(host)", "  det_coreml ", "  det_dbpost "})
                  if (!contains(table, name)) return std::string("no ") + name + " in " + table;
                return std::string();
              }),
              testing::ExitedWithCode(0), "");
}

TEST_F(AppleMpsDetector, CoremlPackageThatFitsNoCanvasLeavesTheGraphs) {
  const std::string root = exports({{320, 320}});
  const InkPage page = ink_page(300, 300);
  for (const std::string& path : {kInkPackage, dir.sub("absent.mlpackage")}) {
    SCOPED_TRACE(path);
    ScopedEnv package("NORVA_APPLE_DET_COREML", path.c_str());
    MpsDetector det(shared_allocator());
    const std::string log = norva_test::capture_stderr([&] { ASSERT_TRUE(det.load(root)); });
    EXPECT_TRUE(contains(log, path == kInkPackage ? "[apple] det CoreML input [3,256,256] does not match the det canvas "
                                                    "[3,320,320] — using MPSGraph"
                                                  : "[apple] det CoreML package not found: " + path))
        << log;
    EXPECT_EQ(det.coreml_canvas(), CanvasSize{});
    EXPECT_FALSE(det.just_in_time());
    expect_boxes_on_lines(detect(det, page.bgr), page.lines, 6.0);
  }
}

}  // namespace
}  // namespace norva_ocr::apple
