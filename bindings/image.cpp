#include <climits>
#include <stdexcept>
#include <string>

#include "bindings.hpp"

namespace norva_py {

namespace {

constexpr const char* kImageMessage = "image must be HxWx3 BGR uint8";
constexpr const char* kNotArrayMessage = "image must be a numpy array (HxWx3 BGR uint8), got ";

std::string dtype_name(nb::dlpack::dtype t) {
  using Code = nb::dlpack::dtype_code;
  std::string name;
  switch (static_cast<Code>(t.code)) {
    case Code::Int: name = "int"; break;
    case Code::UInt: name = "uint"; break;
    case Code::Float: name = "float"; break;
    case Code::Bfloat: name = "bfloat"; break;
    case Code::Complex: name = "complex"; break;
    case Code::Bool: return "bool";
    default: name = "dtype code " + std::to_string(t.code) + " of "; break;
  }
  name += std::to_string(t.bits);
  if (t.lanes != 1) name += "x" + std::to_string(t.lanes);
  return name;
}

// Python's own spelling of a shape, so the message reads like the caller's img.shape.
std::string shape_text(const ImageArray& image) {
  std::string text = "(";
  for (size_t d = 0; d < image.ndim(); ++d) text += (d ? ", " : "") + std::to_string(image.shape(d));
  return text + (image.ndim() == 1 ? ",)" : ")");
}

// The usual near misses, each with the call that turns it into what the engine reads.
std::string shape_advice(const ImageArray& image) {
  if (image.dtype() != nb::dtype<uint8_t>()) return "; pixels must be uint8 values 0 to 255";
  if (image.ndim() == 1)
    return "; encoded file bytes are not decoded here: use "
           "cv2.imdecode(numpy.frombuffer(data, numpy.uint8), cv2.IMREAD_COLOR)";
  if (image.ndim() == 2 || (image.ndim() == 3 && image.shape(2) == 1))
    return "; for a grayscale image use cv2.cvtColor(img, cv2.COLOR_GRAY2BGR)";
  if (image.ndim() == 3 && image.shape(2) == 4)
    return "; for a BGRA image use cv2.cvtColor(img, cv2.COLOR_BGRA2BGR)";
  return "";
}

// "str", "pathlib.PosixPath", "PIL.Image.Image": as Python spells the type.
std::string given_type_name(nb::handle object) {
  return object.is_none() ? "None" : nb::type_name(object.type()).c_str();
}

std::string not_array_advice(nb::handle object) {
  if (object.is_none()) return ": cv2.imread returns None when it cannot read the file";
  if (nb::isinstance<nb::str>(object) || nb::hasattr(object, "__fspath__"))
    return ": the engine takes pixels, not a path; read the file with cv2.imread(path)";
  if (given_type_name(object).rfind("PIL.", 0) == 0)
    return ": a PIL image holds R, G, B; use "
           "cv2.cvtColor(numpy.asarray(img.convert('RGB')), cv2.COLOR_RGB2BGR)";
  return "";
}

}  // namespace

ImageArray image_array(const ImageArg& arg, const std::string& where) {
  ImageArray array;
  if (!nb::try_cast(arg.object, array))
    throw nb::type_error(
        (kNotArrayMessage + given_type_name(arg.object) + where + not_array_advice(arg.object)).c_str());
  return array;
}

cv::Mat wrap_image(const ImageArray& image, const std::string& where) {
  // Any other element type is refused rather than converted: silently rescaled or truncated
  // pixels would read as plausible but wrong text.
  if (image.dtype() != nb::dtype<uint8_t>() || image.ndim() != 3 || image.shape(2) != 3)
    throw std::invalid_argument(std::string(kImageMessage) + ": got shape " + shape_text(image) + " " +
                                dtype_name(image.dtype()) + where + shape_advice(image));
  if (image.device_type() != nb::device::cpu::value)
    throw std::invalid_argument(std::string(kImageMessage) + " in host memory" + where);
  const size_t rows = image.shape(0);
  const size_t cols = image.shape(1);
  if (rows > static_cast<size_t>(INT_MAX) || cols > static_cast<size_t>(INT_MAX / 3))
    throw std::invalid_argument(std::string(kImageMessage) + " of at most 2^31 rows and columns" + where);
  // No rows or no columns: an empty page, on which every request finds nothing. Its strides
  // address no element and mean nothing (numpy reports them as 0 or as anything), so they are
  // not read.
  if (rows == 0 || cols == 0) return cv::Mat();
  // Row-major contiguous: strides (in elements) of a dimension of size 1 do not matter.
  const bool contiguous = image.stride(2) == 1 && (cols < 2 || image.stride(1) == 3) &&
                          (rows < 2 || image.stride(0) == static_cast<int64_t>(cols * 3));
  if (!contiguous)
    throw std::invalid_argument(std::string(kImageMessage) + " in C-contiguous order" + where +
                                " (numpy.ascontiguousarray makes such a copy)");
  // The engine only reads the pixels; cv::Mat has no read-only view.
  return cv::Mat(static_cast<int>(rows), static_cast<int>(cols), CV_8UC3,
                 const_cast<void*>(image.data()));
}

}  // namespace norva_py
