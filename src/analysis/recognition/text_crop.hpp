#pragma once
// The text-line crop shared by the recognizer and the angle classifier: the box is warped
// upright to the model height (read along its longer direction when it stands 1.5 times
// taller than wide), then written as planes R, G, B with value = byte x 2/255 - 1.

#include <cstddef>

#include <opencv2/core.hpp>

#include "norva_ocr/types.hpp"

namespace norva_ocr::recognition {

// Warps `box` of the B, G, R page into `warped` (height rows, 1..max_width columns, replicated
// borders) and returns its width.
int warp_text_crop(const cv::Mat& page, const Box& box, int height, int max_width, cv::Mat& warped);

// Writes the crop's planes R, G, B into `out` (3 planes of warped.rows x `stride` floats);
// columns past the crop's width are left as they are.
void crop_to_planes(const cv::Mat& warped, int stride, float* out);

}  // namespace norva_ocr::recognition
