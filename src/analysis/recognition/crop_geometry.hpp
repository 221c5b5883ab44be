#pragma once
// Geometry of text-line crops: the crop width for a box and the perspective matrix that maps
// crop pixels onto the page. Shared by the recognizers and angle classifiers of every backend.

#include <cstdint>

#include "norva_ocr/types.hpp"

namespace norva_ocr::recognition {

struct CropGeometry {
  float m[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};  // row-major, crop pixels -> page pixels, m[8] = 1
  int32_t width = 0;                           // crop width in pixels
  bool vertical = false;                       // left edge >= 1.5 x top edge
};

// Distance between two corners, from float32 coordinates: int32 differences can overflow.
float edge_length(const Point& a, const Point& b);

// Width of the crop of `box` at model height `height`: the box's aspect ratio (read along its
// text direction) times the height, rounded up, within 32..4000.
int box_crop_width(const Box& box, int height);

// Fills out.m with the homography taking the destination corners dst (x0,y0,...,x3,y3; crop
// pixels) onto the source corners src (page pixels). out.width and out.vertical are untouched.
void quad_homography(const float dst[8], const float src[8], CropGeometry& out);

}  // namespace norva_ocr::recognition
