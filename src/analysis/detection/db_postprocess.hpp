#pragma once
// DB (differentiable binarisation) post-processing: text-line boxes from a probability map
// and its binary mask. Shared by the detectors and the kernels of every backend.

#include <vector>

#include <opencv2/core.hpp>

#include "norva_ocr/types.hpp"

namespace norva_ocr::detection {

// Contours of `bitmap` (uint8, map_h x map_w) scored against `prob` (float32, same size),
// grown by the unclip offset, fitted with rotated rectangles and mapped to a dest_h x dest_w
// page. Corners are top-left, top-right, bottom-right, bottom-left; contour order is kept.
// The four scratch containers belong to the caller and are reused across calls.
std::vector<Box> extract_boxes_from_bitmap(const cv::Mat& prob, cv::Mat& bitmap, int dest_h,
                                           int dest_w, int map_h, int map_w, float box_thresh,
                                           float unclip_ratio, float min_size,
                                           float min_size_after,
                                           std::vector<cv::Point>& score_points,
                                           cv::Mat& score_mask,
                                           std::vector<std::vector<cv::Point>>& contours,
                                           std::vector<cv::Vec4i>& hierarchy);

// Mean probability inside the polygon, over its bounding rectangle clipped to the map.
float box_score_fast(const cv::Mat& prob, const std::vector<cv::Point>& polygon,
                     std::vector<cv::Point>& scratch, cv::Mat& mask);

// The polygon grown outward by area x ratio / perimeter with round joins.
std::vector<cv::Point> unclip(const std::vector<cv::Point>& polygon, float ratio);

// Corners of the polygon's minimum-area rectangle, rounded and ordered top-left, top-right,
// bottom-right, bottom-left; short_side receives the rectangle's shorter side.
Box get_mini_boxes(const std::vector<cv::Point>& polygon, float& short_side);

// Reorders four corners in place to top-left, top-right, bottom-right, bottom-left.
void order_quad_tl_tr_br_bl(float xs[4], float ys[4]);

}  // namespace norva_ocr::detection
