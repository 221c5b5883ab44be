#include "analysis/detection/db_postprocess.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include <opencv2/imgproc.hpp>
#include <polyclipping/clipper.hpp>

#include "norva_ocr/log_ratelimit.hpp"

namespace norva_ocr::detection {

namespace {

constexpr size_t kMaxContours = 3000;
constexpr size_t kResultReserve = 256;
constexpr int kMinRectSide = 3;
constexpr int kMinEdge = 4;
constexpr double kMiterLimit = 2.0;
constexpr double kArcTolerance = 0.25;
// Far beyond any page, yet small enough that Clipper's integer coordinates and its round-join
// step count stay finite: a huge or infinite unclip ratio would otherwise overflow both.
constexpr double kMaxUnclipDistance = 1 << 20;
// Largest float that still converts to int32 without overflow.
constexpr float kInt32FloatLimit = 2147483520.0f;

// Kept per thread: the offsetter is not re-entrant, and its paths are reused box after box.
struct Offsetter {
  ClipperLib::ClipperOffset offset{kMiterLimit, kArcTolerance};
  ClipperLib::Path path;
  ClipperLib::Paths solution;
  std::vector<cv::Point> grown;  // unclip output of the extraction loop
};

Offsetter& thread_offsetter() {
  thread_local Offsetter o;
  return o;
}

// Half away from zero, saturated to int32; NaN gives 0.
int32_t round_to_int(float v) {
  if (std::isnan(v)) return 0;
  return static_cast<int32_t>(std::round(std::clamp(v, -kInt32FloatLimit, kInt32FloatLimit)));
}

int32_t saturate_int32(ClipperLib::cInt v) {
  return static_cast<int32_t>(std::clamp<ClipperLib::cInt>(
      v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

void unclip_into(const std::vector<cv::Point>& polygon, float ratio, std::vector<cv::Point>& out) {
  const double perimeter = cv::arcLength(polygon, true);
  if (perimeter == 0.0) {
    out.assign(polygon.begin(), polygon.end());
    return;
  }
  const double area = std::fabs(cv::contourArea(polygon));
  double distance = area * static_cast<double>(ratio) / perimeter;
  if (std::isnan(distance)) {  // a NaN ratio: nothing sensible to grow by, drop the polygon
    out.clear();
    return;
  }
  distance = std::clamp(distance, -kMaxUnclipDistance, kMaxUnclipDistance);

  Offsetter& o = thread_offsetter();
  o.offset.Clear();
  o.path.resize(polygon.size());
  for (size_t i = 0; i < polygon.size(); ++i) o.path[i] = ClipperLib::IntPoint(polygon[i].x, polygon[i].y);
  o.offset.AddPath(o.path, ClipperLib::jtRound, ClipperLib::etClosedPolygon);
  o.offset.Execute(o.solution, distance);
  if (o.solution.empty()) {
    out.assign(polygon.begin(), polygon.end());
    return;
  }
  size_t best = 0;
  double best_area = ClipperLib::Area(o.solution[0]);
  for (size_t i = 1; i < o.solution.size(); ++i) {
    const double a = ClipperLib::Area(o.solution[i]);
    if (a > best_area) {
      best_area = a;
      best = i;
    }
  }
  const ClipperLib::Path& p = o.solution[best];
  out.resize(p.size());
  for (size_t i = 0; i < p.size(); ++i) out[i] = cv::Point(saturate_int32(p[i].X), saturate_int32(p[i].Y));
}

// Scaled map coordinate -> page pixel. Clamped while still floating point: a grown box scaled
// onto a large page can lie far outside int range, and converting that is undefined.
int32_t to_dest(float v, int dest_extent) {
  const float clamped = std::clamp(v, 0.0f, static_cast<float>(dest_extent - 1));
  // float(dest_extent - 1) may round up past the extent; clamp again as an integer.
  const int64_t r = static_cast<int64_t>(std::round(clamped));
  return static_cast<int32_t>(std::min<int64_t>(r, dest_extent - 1));
}

int edge_length(const Point& a, const Point& b) {
  const double dx = static_cast<double>(b[0]) - a[0];
  const double dy = static_cast<double>(b[1]) - a[1];
  return static_cast<int>(std::sqrt(dx * dx + dy * dy));
}

}  // namespace

void order_quad_tl_tr_br_bl(float xs[4], float ys[4]) {
  for (int i = 1; i < 4; ++i) {
    const float x = xs[i], y = ys[i];
    int j = i - 1;
    for (; j >= 0 && xs[j] > x; --j) {
      xs[j + 1] = xs[j];
      ys[j + 1] = ys[j];
    }
    xs[j + 1] = x;
    ys[j + 1] = y;
  }
  const int tl = ys[0] < ys[1] ? 0 : 1;
  const int bl = 1 - tl;
  const int tr = ys[2] < ys[3] ? 2 : 3;
  const int br = 5 - tr;
  const float ox[4] = {xs[tl], xs[tr], xs[br], xs[bl]};
  const float oy[4] = {ys[tl], ys[tr], ys[br], ys[bl]};
  std::copy(ox, ox + 4, xs);
  std::copy(oy, oy + 4, ys);
}

Box get_mini_boxes(const std::vector<cv::Point>& polygon, float& short_side) {
  const cv::RotatedRect rect = cv::minAreaRect(polygon);
  short_side = std::min(rect.size.width, rect.size.height);
  cv::Point2f corners[4];
  rect.points(corners);
  float xs[4], ys[4];
  for (int i = 0; i < 4; ++i) {
    xs[i] = corners[i].x;
    ys[i] = corners[i].y;
  }
  order_quad_tl_tr_br_bl(xs, ys);
  Box box;
  for (int i = 0; i < 4; ++i) box[i] = {round_to_int(xs[i]), round_to_int(ys[i])};
  return box;
}

float box_score_fast(const cv::Mat& prob, const std::vector<cv::Point>& polygon,
                     std::vector<cv::Point>& scratch, cv::Mat& mask) {
  const int w = prob.cols, h = prob.rows;
  int xmin = w, xmax = 0, ymin = h, ymax = 0;
  for (const cv::Point& p : polygon) {
    xmin = std::min(xmin, std::max(p.x, 0));
    xmax = std::max(xmax, std::min(p.x, w - 1));
    ymin = std::min(ymin, std::max(p.y, 0));
    ymax = std::max(ymax, std::min(p.y, h - 1));
  }
  if (xmin >= xmax || ymin >= ymax) return 0.0f;

  scratch.resize(polygon.size());
  for (size_t i = 0; i < polygon.size(); ++i) scratch[i] = polygon[i] - cv::Point(xmin, ymin);
  const cv::Rect rect(xmin, ymin, xmax - xmin + 1, ymax - ymin + 1);
  // The mask only grows; each box uses its top-left corner, so warm calls allocate nothing.
  if (mask.type() != CV_8UC1 || mask.rows < rect.height || mask.cols < rect.width)
    mask.create(std::max(mask.rows, rect.height), std::max(mask.cols, rect.width), CV_8UC1);
  cv::Mat box_mask = mask(cv::Rect(0, 0, rect.width, rect.height));
  box_mask.setTo(0);
  const cv::Point* points = scratch.data();
  const int count = static_cast<int>(scratch.size());
  cv::fillPoly(box_mask, &points, &count, 1, cv::Scalar(1), cv::LINE_8);
  return static_cast<float>(cv::mean(prob(rect), box_mask)[0]);
}

std::vector<cv::Point> unclip(const std::vector<cv::Point>& polygon, float ratio) {
  std::vector<cv::Point> out;
  unclip_into(polygon, ratio, out);
  return out;
}

std::vector<Box> extract_boxes_from_bitmap(const cv::Mat& prob, cv::Mat& bitmap, int dest_h,
                                           int dest_w, int map_h, int map_w, float box_thresh,
                                           float unclip_ratio, float min_size,
                                           float min_size_after,
                                           std::vector<cv::Point>& score_points,
                                           cv::Mat& score_mask,
                                           std::vector<std::vector<cv::Point>>& contours,
                                           std::vector<cv::Vec4i>& hierarchy) {
  std::vector<Box> boxes;
  boxes.reserve(kResultReserve);
  // An empty map or page has nowhere to put a box (and would divide by zero below).
  if (dest_h < 1 || dest_w < 1 || map_h < 1 || map_w < 1) return boxes;

  // findContours overwrites both lists; not clearing the contour list first keeps the
  // capacity of its inner vectors from page to page.
  hierarchy.clear();
  cv::findContours(bitmap, contours, hierarchy, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);
  if (contours.size() > kMaxContours) {
    static log::RateLimitSlot slot;
    log::log_limited(slot, NORVA_LOG_SITE, log::kWarn, "detection: contours truncated", "kept",
                     static_cast<int64_t>(kMaxContours), "found", static_cast<int64_t>(contours.size()));
  }
  const size_t count = std::min(contours.size(), kMaxContours);
  if (count == 0) return boxes;

  const float sx = static_cast<float>(map_w) / static_cast<float>(dest_w);
  const float sy = static_cast<float>(map_h) / static_cast<float>(dest_h);
  std::vector<cv::Point>& grown = thread_offsetter().grown;

  for (size_t c = 0; c < count; ++c) {
    const std::vector<cv::Point>& contour = contours[c];
    if (contour.size() < 3) continue;
    const cv::Rect bounds = cv::boundingRect(contour);
    if (bounds.width < kMinRectSide || bounds.height < kMinRectSide) continue;
    float short_side = 0.0f;
    get_mini_boxes(contour, short_side);
    if (short_side < min_size) continue;
    // NaN in the map must not pass as text: the comparison alone would let it through.
    const float score = box_score_fast(prob, contour, score_points, score_mask);
    if (std::isnan(score) || score < box_thresh) continue;
    unclip_into(contour, unclip_ratio, grown);
    if (grown.size() < 3) continue;
    const Box mini = get_mini_boxes(grown, short_side);
    if (short_side < min_size_after) continue;

    Box box;
    for (int i = 0; i < 4; ++i)
      box[i] = {to_dest(static_cast<float>(mini[i][0]) / sx, dest_w),
                to_dest(static_cast<float>(mini[i][1]) / sy, dest_h)};
    if (edge_length(box[0], box[1]) < kMinEdge || edge_length(box[0], box[3]) < kMinEdge) continue;
    boxes.push_back(box);
  }
  return boxes;
}

}  // namespace norva_ocr::detection
