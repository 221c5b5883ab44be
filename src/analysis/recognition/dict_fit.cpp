#include "analysis/recognition/dict_fit.hpp"

#include "norva_ocr/errors.hpp"

namespace norva_ocr::recognition {

void require_dict_fits_model(const std::string& dict_path, size_t label_count, int64_t class_count,
                             const std::string& model) {
  if (class_count >= 0 && label_count == static_cast<uint64_t>(class_count)) return;
  std::string message = "Recognition dict/model mismatch: " + dict_path + " produced " + std::to_string(label_count) +
                        " classes but model output width is " + std::to_string(class_count) +
                        " (expected blank+chars+space == width)";
  if (!model.empty()) message += " in " + model;
  throw ModelLoadError(message);
}

}  // namespace norva_ocr::recognition
