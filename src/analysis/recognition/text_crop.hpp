#pragma once
// The text-line crop shared by the recognizer and the angle classifier: the box is warped
// upright to the model height (read along its longer direction when it stands 1.5 times
// taller than wide), then written as planes R, G, B with value = byte x 2/255 - 1.

#include <cstddef>

#include <opencv2/core.hpp>

#include "analysis/recognition/crop_geometry.hpp"
#include "norva_ocr/types.hpp"

namespace norva_ocr::recognition {

// Warps the B, G, R page through `geom` (crop pixels to page pixels) into `warped`: `height`
// rows and geom.width columns, bilinear, replicated borders. Crops of any length: the remap
// behind the warp refuses regions of 32767 pixels a side or more, so a crop whose source
// reaches that is warped in parts that each read less.
void warp_crop(const cv::Mat& page, const CropGeometry& geom, int height, cv::Mat& warped);

// Warps `box` of the B, G, R page into `warped` (height rows, 1..max_width columns, replicated
// borders) and returns its width.
int warp_text_crop(const cv::Mat& page, const Box& box, int height, int max_width, cv::Mat& warped);

// Writes the crop's planes R, G, B into `out` (3 planes of warped.rows x `stride` floats);
// columns past the crop's width are left as they are.
void crop_to_planes(const cv::Mat& warped, int stride, float* out);

}  // namespace norva_ocr::recognition
