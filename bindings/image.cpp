#include <climits>
#include <stdexcept>

#include "bindings.hpp"

namespace norva_py {

namespace {
constexpr const char* kImageMessage = "image must be HxWx3 BGR uint8";
}

cv::Mat wrap_image(const ImageArray& image) {
  // Any other element type is refused rather than converted: silently rescaled or truncated
  // pixels would read as plausible but wrong text.
  if (image.dtype() != nb::dtype<uint8_t>() || image.ndim() != 3 || image.shape(2) != 3)
    throw std::invalid_argument(kImageMessage);
  if (image.device_type() != nb::device::cpu::value)
    throw std::invalid_argument(std::string(kImageMessage) + " in host memory");
  const size_t rows = image.shape(0);
  const size_t cols = image.shape(1);
  if (rows > static_cast<size_t>(INT_MAX) || cols > static_cast<size_t>(INT_MAX / 3))
    throw std::invalid_argument(std::string(kImageMessage) + " of at most 2^31 rows and columns");
  // Row-major contiguous: strides (in elements) of a dimension of size 1 do not matter.
  const bool contiguous = (image.shape(2) < 2 || image.stride(2) == 1) &&
                          (cols < 2 || image.stride(1) == 3) &&
                          (rows < 2 || image.stride(0) == static_cast<int64_t>(cols * 3));
  if (!contiguous)
    throw std::invalid_argument(std::string(kImageMessage) +
                                " in C-contiguous order (numpy.ascontiguousarray makes such a copy)");
  if (rows == 0 || cols == 0) return cv::Mat();
  // The engine only reads the pixels; cv::Mat has no read-only view.
  return cv::Mat(static_cast<int>(rows), static_cast<int>(cols), CV_8UC3,
                 const_cast<void*>(image.data()));
}

}  // namespace norva_py
