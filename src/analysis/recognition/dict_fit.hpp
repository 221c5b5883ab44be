#pragma once
// Whether a recognition dictionary fits a recognition model: its labels (blank, the file's
// lines, then " ") stand for the model's classes one for one. A dictionary of another size
// does not fail later: it reads every line with the wrong labels (characters past its end
// dropped), so both backends refuse it while loading, as a file that does not load.

#include <cstddef>
#include <cstdint>
#include <string>

namespace norva_ocr::recognition {

// True when the counts agree. Otherwise false with one error line "recognizer: the dictionary
// does not fit the recognition model ..." whose fields give the dictionary's path, its label
// count and the model's class count, and `model` when given (the export or package read).
bool dict_fits_model(const std::string& dict_path, size_t label_count, int64_t class_count,
                     const std::string& model = {});

}  // namespace norva_ocr::recognition
