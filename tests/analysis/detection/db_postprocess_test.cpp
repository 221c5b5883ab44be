/*
 * Tests the DB post-processing that turns a float probability map and its binary bitmap into
 * four-corner boxes on a destination page. The thin extract wrapper thresholds the map at 0.3
 * unless a bitmap is given, so each test controls only the map, the page size and the parameters.
 * Tests follow the pipeline's pieces: corner ordering, minimum boxes, polygon scoring and unclip
 * growth. Full extraction is then checked for scaling, rejection thresholds, the contour cap,
 * clamping to the page, non-finite values, and scratch reuse across calls and threads.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "analysis/detection/db_postprocess.hpp"
#include "support/child.hpp"
#include "support/log_lines.hpp"

namespace norva_ocr::detection {
namespace {

// The four buffers extract_boxes_from_bitmap takes by reference; passing one Scratch to several
// calls lets a test check the buffers are reused rather than reallocated.
struct Scratch {
  std::vector<cv::Point> points;
  cv::Mat mask;
  std::vector<std::vector<cv::Point>> contours;
  std::vector<cv::Vec4i> hierarchy;
};

// Defaults used unless a test overrides one: box_thresh is the lowest mean score a box keeps,
// unclip_ratio sets how far a contour grows, and min_size and min_size_after are the size limits
// before and after growing.
struct Params {
  float box_thresh = 0.6f;
  float unclip_ratio = 1.5f;
  float min_size = 3.0f;
  float min_size_after = 5.0f;
};

// Boxes of a map whose bitmap marks every pixel of `prob` above 0.3 (or `bitmap` when given).
std::vector<Box> extract(const cv::Mat& prob, int dest_h, int dest_w, const Params& p = {},
                         Scratch* scratch = nullptr, cv::Mat bitmap = cv::Mat()) {
  // With no caller scratch, a local one serves just this call and is dropped with it.
  Scratch local;
  Scratch& s = scratch != nullptr ? *scratch : local;
  // `prob > 0.3f` yields a CV_8U mask of 255 where the map exceeds 0.3, so a blob of 0.3 or less
  // never reaches contour finding; NaN compares false and is never marked.
  if (bitmap.empty()) bitmap = prob > 0.3f;
  // The map's own rows and cols are passed as the map size, so dest_h and dest_w alone set the
  // scale: a destination equal to the map leaves coordinates unscaled.
  return extract_boxes_from_bitmap(prob, bitmap, dest_h, dest_w, prob.rows, prob.cols, p.box_thresh,
                                   p.unclip_ratio, p.min_size, p.min_size_after, s.points, s.mask,
                                   s.contours, s.hierarchy);
}

// Every pixel starts at zero, below the bitmap threshold, until fill lights a rectangle.
cv::Mat blank_map(int h, int w) { return cv::Mat::zeros(h, w, CV_32F); }

void fill(cv::Mat& prob, cv::Rect r, float v) { prob(r).setTo(v); }

// Unclip and rounding move corners by a pixel or so, so each corner's x and y is compared within a
// tolerance and the failing corner is named.
void expect_box_near(const Box& got, const Box& want, int tolerance, const std::string& what) {
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 2; ++k)
      EXPECT_NEAR(got[i][k], want[i][k], tolerance) << what << ": corner " << i << " coord " << k;
}

// Each corner must lie on the page: x in [0, dest_w - 1], y in [0, dest_h - 1].
void expect_inside(const Box& b, int dest_h, int dest_w) {
  for (const Point& p : b) {
    EXPECT_GE(p[0], 0);
    EXPECT_LE(p[0], dest_w - 1);
    EXPECT_GE(p[1], 0);
    EXPECT_LE(p[1], dest_h - 1);
  }
}

TEST(OrderQuad, SortsByXThenSplitsPairsByY) {
  struct Case {
    const char* name;
    float xs[4], ys[4];
    float want_xs[4], want_ys[4];
  };
  // Points are sorted by x and each left and right pair is split by y, the smaller y on top; equal
  // x keep their input order. Lower middle first: (5,10),(10,5),(5,0),(0,5) sorts to
  // (0,5),(5,10),(5,0),(10,5), giving TL (0,5), BL (5,10), TR (5,0), BR (10,5).
  const Case cases[] = {
      {"rectangle given out of order", {10, 0, 0, 10}, {0, 0, 5, 5}, {0, 10, 10, 0}, {0, 0, 5, 5}},
      {"diamond, upper middle point first", {5, 10, 5, 0}, {0, 5, 10, 5}, {5, 10, 5, 0}, {0, 5, 10, 5}},
      {"diamond, lower middle point first", {5, 10, 5, 0}, {10, 5, 0, 5}, {0, 5, 10, 5}, {5, 0, 5, 10}},
      {"equal y: the second of each pair is on top", {0, 2, 4, 6}, {0, 0, 0, 0}, {2, 6, 4, 0}, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    // order_quad_tl_tr_br_bl reorders in place, so each case works on copies of its constant
    // arrays.
    float xs[4], ys[4];
    std::copy(c.xs, c.xs + 4, xs);
    std::copy(c.ys, c.ys + 4, ys);
    order_quad_tl_tr_br_bl(xs, ys);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(xs[i], c.want_xs[i]) << c.name << " x" << i;
      EXPECT_EQ(ys[i], c.want_ys[i]) << c.name << " y" << i;
    }
  }
}

// Pixel centres from (10,20) to (59,29) span 49 x 9, so the short side is 9.
TEST(GetMiniBoxes, UprightPolygonGivesItsCornersAndShortSide) {
  const std::vector<cv::Point> poly = {{10, 20}, {10, 29}, {59, 29}, {59, 20}};
  float short_side = 0.0f;
  const Box b = get_mini_boxes(poly, short_side);
  EXPECT_FLOAT_EQ(short_side, 9.0f);
  EXPECT_EQ(b, (Box{{{10, 20}, {59, 20}, {59, 29}, {10, 29}}}));
}

// The left ten columns of the 20 x 20 map are 1, the rest 0. Columns 5..14 are half lit, giving
// 0.5; a square hanging off the top-left is clipped to 0..4, all lit, giving 1; polygons off the
// map, without area or empty score 0.
TEST(BoxScoreFast, MeanInsidePolygonClippedToMap) {
  cv::Mat prob = blank_map(20, 20);
  fill(prob, cv::Rect(0, 0, 10, 20), 1.0f);
  std::vector<cv::Point> scratch;
  cv::Mat mask;
  struct Case {
    const char* name;
    std::vector<cv::Point> poly;
    float expected;
  };
  const Case cases[] = {
      {"half on the lit side", {{5, 5}, {14, 5}, {14, 14}, {5, 14}}, 0.5f},
      {"all lit", {{0, 0}, {9, 0}, {9, 9}, {0, 9}}, 1.0f},
      {"partly outside the map", {{-5, -5}, {4, -5}, {4, 4}, {-5, 4}}, 1.0f},
      {"entirely outside", {{30, 30}, {40, 30}, {40, 40}}, 0.0f},
      {"a vertical line has no area", {{3, 2}, {3, 9}, {3, 12}}, 0.0f},
      {"empty polygon", {}, 0.0f},
  };
  for (const auto& c : cases) EXPECT_FLOAT_EQ(box_score_fast(prob, c.poly, scratch, mask), c.expected) << c.name;
}

// The first polygon spans 41 x 31; the later, smaller ones fit in the mask it left, so its data
// pointer stays the same. The map is a constant 0.25, so every shape scores 0.25.
TEST(BoxScoreFast, MaskGrowsButIsNotReallocatedForSmallerPolygons) {
  const cv::Mat prob = cv::Mat(64, 64, CV_32F, cv::Scalar(0.25f));
  std::vector<cv::Point> scratch;
  cv::Mat mask;
  EXPECT_FLOAT_EQ(box_score_fast(prob, {{0, 0}, {40, 0}, {40, 30}, {0, 30}}, scratch, mask), 0.25f);
  const uchar* data = mask.data;
  EXPECT_FLOAT_EQ(box_score_fast(prob, {{2, 3}, {12, 3}, {12, 8}, {2, 8}}, scratch, mask), 0.25f);
  EXPECT_FLOAT_EQ(box_score_fast(prob, {{5, 5}, {30, 5}, {30, 25}}, scratch, mask), 0.25f);
  EXPECT_EQ(mask.data, data);
}

TEST(Unclip, GrowsBySquareAreaTimesRatioOverPerimeter) {
  const std::vector<cv::Point> square = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  // A 10 x 10 square has area 100 and perimeter 40; at ratio 2 each side moves out by 5, to span
  // -5..15 within a pixel.
  const cv::Rect r = cv::boundingRect(unclip(square, 2.0f));  // distance 100 x 2 / 40 = 5
  EXPECT_NEAR(r.x, -5, 1);
  EXPECT_NEAR(r.y, -5, 1);
  EXPECT_NEAR(r.x + r.width - 1, 15, 1);
  EXPECT_NEAR(r.y + r.height - 1, 15, 1);
}

TEST(Unclip, DegenerateAndExtremeInput) {
  // Three equal points have zero perimeter, so unclip returns them unchanged.
  const std::vector<cv::Point> point = {{4, 4}, {4, 4}, {4, 4}};
  EXPECT_EQ(unclip(point, 1.5f), point);  // zero perimeter: a copy
  const std::vector<cv::Point> square = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  // A NaN ratio yields no polygon at all, while huge or infinite ratios below still give at least
  // three points, pushed past -100000 but no farther than -2^21.
  EXPECT_TRUE(unclip(square, std::numeric_limits<float>::quiet_NaN()).empty());
  for (float ratio : {1e30f, std::numeric_limits<float>::infinity()}) {
    const auto grown = unclip(square, ratio);
    ASSERT_GE(grown.size(), 3u) << ratio;
    const cv::Rect r = cv::boundingRect(grown);
    EXPECT_LT(r.x, -100000) << ratio;  // grown far, but bounded and finite
    EXPECT_GE(r.x, -(1 << 21)) << ratio;
  }
}

// Rows 20..29 and columns 10..59 give a 49 x 9 contour: area 441, perimeter 116, distance 5.7, so
// 10 - 5.7 is about 4, 59 + 5.7 about 65, 20 - 5.7 about 14 and 29 + 5.7 about 35. A page twice
// the map doubles every coordinate exactly.
TEST(ExtractBoxes, UprightBlobAtMapScaleAndDoubled) {
  cv::Mat prob = blank_map(80, 100);
  fill(prob, cv::Rect(10, 20, 50, 10), 0.9f);
  // Contour 49 x 9; unclip distance 441 x 1.5 / 116 = 5.7.
  const Box want{{{4, 14}, {65, 14}, {65, 35}, {4, 35}}};
  const auto same = extract(prob, 80, 100);
  ASSERT_EQ(same.size(), 1u);
  expect_box_near(same[0], want, 1, "dest = map");
  const auto doubled = extract(prob, 160, 200);
  ASSERT_EQ(doubled.size(), 1u);
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 2; ++k) EXPECT_EQ(doubled[0][i][k], 2 * same[0][i][k]);
}

TEST(ExtractBoxes, RotatedBlobKeepsCornerOrder) {
  cv::Mat prob = blank_map(150, 200);
  const cv::RotatedRect line({100.0f, 75.0f}, {120.0f, 20.0f}, 20.0f);
  cv::Point2f pts[4];
  line.points(pts);
  std::vector<cv::Point> poly(pts, pts + 4);
  cv::fillConvexPoly(prob, poly, cv::Scalar(0.9));
  const auto boxes = extract(prob, 150, 200);
  ASSERT_EQ(boxes.size(), 1u);
  // Expected: the same rectangle grown on every side by about area x 1.5 / perimeter.
  const float d = 120.0f * 20.0f * 1.5f / 280.0f;
  cv::RotatedRect grown = line;
  grown.size += cv::Size2f(2 * d, 2 * d);
  grown.points(pts);
  float xs[4], ys[4];
  for (int i = 0; i < 4; ++i) xs[i] = pts[i].x, ys[i] = pts[i].y;
  order_quad_tl_tr_br_bl(xs, ys);
  Box want;
  for (int i = 0; i < 4; ++i) want[i] = {static_cast<int32_t>(std::lround(xs[i])), static_cast<int32_t>(std::lround(ys[i]))};
  expect_box_near(boxes[0], want, 3, "rotated");
  EXPECT_LT(boxes[0][0][1], boxes[0][1][1]) << "text rising to the right: top-right is above top-left";
}

TEST(ExtractBoxes, RejectionRules) {
  cv::Mat prob = blank_map(100, 200);
  // All three blobs exceed 0.3, so all are in the bitmap; the 2-pixel strip is dropped by size
  // whatever its score.
  fill(prob, cv::Rect(10, 10, 50, 2), 0.9f);    // 2 pixels high: rejected by its bounding rectangle
  fill(prob, cv::Rect(10, 40, 50, 10), 0.5f);   // mean exactly 0.5
  fill(prob, cv::Rect(100, 40, 50, 10), 0.4f);  // below the box threshold
  Params p;
  p.box_thresh = 0.5f;
  // At box_thresh 0.5 only the 0.5 blob stays; its top, grown by about 5.7, lies near y 34.
  const auto at_bound = extract(prob, 100, 200, p);
  ASSERT_EQ(at_bound.size(), 1u);  // a score equal to the threshold passes
  EXPECT_NEAR(at_bound[0][0][1], 40 - 6, 1);
  // One ulp above 0.5 drops the blob whose mean is exactly 0.5.
  p.box_thresh = std::nextafter(0.5f, 1.0f);
  EXPECT_TRUE(extract(prob, 100, 200, p).empty());
  // With the score bar low, the 0.4 and 0.5 blobs pass on score but their grown boxes are far
  // under min_size_after of 1000.
  p.box_thresh = 0.1f;
  p.min_size_after = 1000.0f;
  EXPECT_TRUE(extract(prob, 100, 200, p).empty());
}

TEST(ExtractBoxes, AllZeroBitmapIsSilentAndEmpty) {
  // Starting non-empty proves the result was assigned; with no contours nothing is logged.
  std::vector<Box> boxes{Box{}};
  const std::string err = norva_test::capture_stderr([&] { boxes = extract(blank_map(64, 64), 64, 64); });
  EXPECT_TRUE(boxes.empty());
  EXPECT_EQ(err, "");
}

// 70 rows of 50 blobs make 3500 contours; 3000 are kept and one warn line reports both counts.
TEST(ExtractBoxes, TruncatesAtThreeThousandContoursWithOneWarning) {
  // 3,500 separate 4 x 4 blobs on a 6-pixel pitch; each passes every test on its own.
  cv::Mat prob = blank_map(70 * 6, 50 * 6);
  for (int r = 0; r < 70; ++r)
    for (int c = 0; c < 50; ++c) fill(prob, cv::Rect(c * 6 + 1, r * 6 + 1, 4, 4), 1.0f);
  std::vector<Box> boxes;
  const std::string err = norva_test::capture_stderr([&] { boxes = extract(prob, prob.rows, prob.cols); });
  EXPECT_EQ(norva_ocr::testing_support::log_rows(err, {"kept", "found"}),
            std::vector<std::string>{"warn: detection: contours truncated kept=3000 found=3500"});
  EXPECT_EQ(boxes.size(), 3000u);
}

// The blob touches the top-left edge, so unclip pushes its corners below zero and clamping brings
// the first to (0,0).
TEST(ExtractBoxes, CornersAreClampedToThePage) {
  cv::Mat prob = blank_map(60, 80);
  fill(prob, cv::Rect(0, 0, 30, 10), 0.9f);
  const auto boxes = extract(prob, 60, 80);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0][0], (Point{0, 0}));
  expect_inside(boxes[0], 60, 80);
}

TEST(ExtractBoxes, BoxesNarrowerThanFourPagePixelsAreDropped) {
  // A 100 x 100 blob grown to about 173 map pixels on a 200 x 200 map: on a 5 x 5 page its
  // edges are 4 pixels long, on a 4 x 4 page (after clamping) 3.
  cv::Mat prob = blank_map(200, 200);
  // The contour is 99 x 99, growing by 99 x 99 x 1.5 / 396, about 37, per side to roughly 173 map
  // pixels; scaled by 5/200 that is about 4.3 page pixels.
  fill(prob, cv::Rect(50, 50, 100, 100), 0.9f);
  const auto five = extract(prob, 5, 5);
  ASSERT_EQ(five.size(), 1u);
  EXPECT_EQ(five[0], (Box{{{0, 0}, {4, 0}, {4, 4}, {0, 4}}}));
  EXPECT_TRUE(extract(prob, 4, 4).empty());
}

// Non-finite or huge values must never reach an integer conversion (run under UBSan too).
TEST(ExtractBoxes, NonFiniteAndHugeValuesStayDefined) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  cv::Mat prob = blank_map(80, 100);
  fill(prob, cv::Rect(10, 10, 30, 10), kNaN);
  fill(prob, cv::Rect(10, 40, 30, 10), 1e30f);
  fill(prob, cv::Rect(60, 40, 30, 10), kInf);
  // The bitmap is built by hand because `prob > 0.3` is false for NaN, which would keep the NaN
  // blob from extraction.
  cv::Mat bitmap = cv::Mat::zeros(prob.size(), CV_8U);
  for (const cv::Rect& r : {cv::Rect(10, 10, 30, 10), cv::Rect(10, 40, 30, 10), cv::Rect(60, 40, 30, 10)})
    bitmap(r).setTo(255);

  // A NaN blob is not text; 1e30 and infinity are confident text.
  const auto boxes = extract(prob, 80, 100, {}, nullptr, bitmap);
  // Only the 1e30 and infinite blobs, whose tops are at y 40, give boxes; the NaN blob at y 10
  // does not.
  ASSERT_EQ(boxes.size(), 2u);
  for (const Box& b : boxes) {
    EXPECT_GT(b[0][1], 30);
    expect_inside(b, 80, 100);
  }

  Params p;
  for (float ratio : {1e30f, kInf}) {  // grown past the page: every box becomes the whole page
    p.unclip_ratio = ratio;
    for (const Box& b : extract(prob, 80, 100, p, nullptr, bitmap))
      EXPECT_EQ(b, (Box{{{0, 0}, {99, 0}, {99, 79}, {0, 79}}})) << ratio;
  }
  // Scaled to the largest page, the grown corners lie far beyond int range before clamping.
  constexpr int kMax = std::numeric_limits<int>::max();
  // With a page of INT_MAX per side the scale is huge, yet every corner clamps to the page's last
  // pixel.
  const auto huge_page = extract(prob, kMax, kMax, p, nullptr, bitmap);
  ASSERT_EQ(huge_page.size(), 2u);
  for (const Box& b : huge_page) EXPECT_EQ(b, (Box{{{0, 0}, {kMax - 1, 0}, {kMax - 1, kMax - 1}, {0, kMax - 1}}}));
  // A NaN ratio makes unclip return nothing, so no box survives.
  p.unclip_ratio = kNaN;
  EXPECT_TRUE(extract(prob, 80, 100, p, nullptr, bitmap).empty());
}

TEST(ExtractBoxes, EmptyPageOrMapGivesNoBoxes) {
  cv::Mat prob = blank_map(40, 40);
  fill(prob, cv::Rect(5, 5, 20, 10), 0.9f);
  EXPECT_EQ(extract(prob, 40, 40).size(), 1u);
  // Zero or negative page sizes give no boxes, although the same map gives one on a 40 x 40 page.
  for (auto [h, w] : {std::pair{0, 40}, std::pair{40, 0}, std::pair{-5, -5}}) EXPECT_TRUE(extract(prob, h, w).empty()) << h << "x" << w;
}

TEST(ExtractBoxes, ScratchIsReusedAndThreadsDoNotShareState) {
  cv::Mat prob = blank_map(120, 160);
  // Five overlapping bars with scores from 0.8 to 0.88 give five boxes.
  for (int i = 0; i < 5; ++i) fill(prob, cv::Rect(10 + i * 5, 10 + i * 20, 100, 12), 0.8f + 0.02f * i);
  Scratch scratch;
  const auto first = extract(prob, 240, 320, {}, &scratch);
  ASSERT_EQ(first.size(), 5u);
  const uchar* mask = scratch.mask.data;
  // The same scratch reused gives equal boxes without reallocating its mask.
  EXPECT_EQ(extract(prob, 240, 320, {}, &scratch), first);
  EXPECT_EQ(scratch.mask.data, mask);

  std::vector<std::vector<Box>> results(4);
  std::vector<std::thread> threads;
  // Four threads read the shared map, each with its own Scratch for 20 runs; every result must
  // equal the single-threaded one.
  for (auto& r : results)
    threads.emplace_back([&prob, &r] {
      Scratch own;
      for (int k = 0; k < 20; ++k) r = extract(prob, 240, 320, {}, &own);
    });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, first);
}

}  // namespace
}  // namespace norva_ocr::detection
