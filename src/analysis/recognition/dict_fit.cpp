/*
 * Compares a dictionary's label count with a model's class count and writes one error line naming
 * the path and both counts when they differ, adding the model only when one is given.
 */
#include "analysis/recognition/dict_fit.hpp"

#include "norva_ocr/log.hpp"

namespace norva_ocr::recognition {

bool dict_fits_model(const std::string& dict_path, size_t label_count, int64_t class_count,
                     const std::string& model) {
  // A negative class count never matches, so it always takes the error path and returns false.
  if (class_count >= 0 && label_count == static_cast<uint64_t>(class_count)) return true;
  constexpr const char* kMessage =
      "recognizer: the dictionary does not fit the recognition model (its labels, blank + lines + space, must "
      "be the model's classes)";
  const auto labels = static_cast<int64_t>(label_count);
  if (model.empty())
    log::log_msg(log::kError, kMessage, "dict", dict_path, "labels", labels, "classes", class_count);
  else
    log::log_msg(log::kError, kMessage, "dict", dict_path, "labels", labels, "classes", class_count, "model",
                 model);
  return false;
}

}  // namespace norva_ocr::recognition
