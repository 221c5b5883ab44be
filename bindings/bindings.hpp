#pragma once
// Pieces of the _norvaocr module, defined in the order the module registers them.

#include <string>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <opencv2/core/mat.hpp>

namespace norva_py {

namespace nb = nanobind;

// An image: any DLPack or buffer-protocol array (bytes included), read-only accepted, never
// converted.
using ImageArray = nb::ndarray<nb::ro>;

// An image argument as the caller passed it. Methods take this rather than ImageArray so that
// a non-array (None from a failed cv2.imread, a path, a PIL image) gets a TypeError that says
// what to pass instead of nanobind's list of accepted signatures; their `img` argument is
// declared .none() so that None, too, reaches the check.
struct ImageArg {
  nb::object object;
};

// The array behind an image argument; TypeError, with advice for the usual mistakes, when it
// is not an array.
ImageArray image_array(const ImageArg& arg, const std::string& where = "");

// Checks an H x W x 3 uint8 C-contiguous host array and wraps its pixels without copying; an
// array without rows or columns gives an empty Mat. Raises ValueError (std::invalid_argument)
// naming the shape and type it got, and `where` (" at index 2" in a batch), for anything else.
// The array must outlive the Mat.
cv::Mat wrap_image(const ImageArray& image, const std::string& where = "");

// Gives os.environ the runtime opt-out that the engine set in the C environment, where the
// caller had set none, so that children given a copy of os.environ inherit it too.
void share_runtime_opt_out();

void define_module_functions(nb::module_& m);
void define_item(nb::module_& m);
void define_layout_results(nb::module_& m);
void define_pipeline(nb::module_& m);

}  // namespace norva_py

namespace nanobind::detail {

// Accepts any object; image_array() does the checking. Signatures show the type to pass.
template <>
struct type_caster<norva_py::ImageArg> {
  NB_TYPE_CASTER(norva_py::ImageArg, const_name("numpy.ndarray"))
  bool from_python(handle src, uint8_t, cleanup_list*) noexcept {
    value.object = borrow(src);
    return true;
  }
  static handle from_cpp(const norva_py::ImageArg& arg, rv_policy, cleanup_list*) noexcept {
    return arg.object.inc_ref();
  }
};

}  // namespace nanobind::detail
