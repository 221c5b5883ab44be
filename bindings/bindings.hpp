#pragma once
// Pieces of the _norvaocr module, defined in the order the module registers them.

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <opencv2/core/mat.hpp>

namespace norva_py {

namespace nb = nanobind;

// An image argument: any DLPack or buffer-protocol array, read-only accepted, never converted.
using ImageArray = nb::ndarray<nb::ro>;

// Checks an H x W x 3 uint8 C-contiguous host array and wraps its pixels without copying.
// Raises ValueError (std::invalid_argument) for anything else. The array must outlive the Mat.
cv::Mat wrap_image(const ImageArray& image);

void define_module_functions(nb::module_& m);
void define_item(nb::module_& m);
void define_layout_results(nb::module_& m);
void define_pipeline(nb::module_& m);

}  // namespace norva_py
