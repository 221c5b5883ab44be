#pragma once
// Whether a recognition dictionary fits a recognition model: its labels (blank, the file's
// lines, then " ") stand for the model's classes one for one. A dictionary of another size
// does not fail later: it reads every line with the wrong labels (characters past its end
// dropped), so both backends refuse it while loading.

#include <cstddef>
#include <cstdint>
#include <string>

namespace norva_ocr::recognition {

// Throws ModelLoadError "Recognition dict/model mismatch: <dict_path> produced <labels>
// classes but model output width is <classes> (expected blank+chars+space == width)" when the
// counts differ; with `model` the message ends by naming it (the export or package read).
void require_dict_fits_model(const std::string& dict_path, size_t label_count, int64_t class_count,
                             const std::string& model = {});

}  // namespace norva_ocr::recognition
