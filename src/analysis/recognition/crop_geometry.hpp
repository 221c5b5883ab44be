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

// Length of `box` along its text over its height (vertical as for the crop); 0 for a box with
// no height.
float text_aspect(const Box& box);

// Width of the crop of `box` at model height `height`: the box's aspect ratio (read along its
// text direction) times the height, rounded up, within 32..4000.
int box_crop_width(const Box& box, int height);

// The crop of `box` at model height `height`, at most `max_width` wide: vertical when the left
// edge is at least 1.5 x the top edge (the crop then starts at the bottom-left corner); the
// width is the box's aspect along its text times the height, rounded up, within 1..max_width;
// the matrix maps the crop rectangle (0, 0)..(width, height) onto the box.
CropGeometry line_crop_geometry(const Box& box, int height, int max_width);

// The crop of `box` at model height `height` exactly `width` columns wide (the box stretched or
// squeezed to them), read as line_crop_geometry reads it.
CropGeometry box_crop_geometry(const Box& box, int height, int width);

// Fills out.m with the homography taking the destination corners dst (x0,y0,...,x3,y3; crop
// pixels) onto the source corners src (page pixels). out.width and out.vertical are untouched.
void quad_homography(const float dst[8], const float src[8], CropGeometry& out);

}  // namespace norva_ocr::recognition
