#pragma once
// Greedy CTC decoding of recognition model output, and the label dictionary reader.
// Labels: index 0 is the CTC blank.

#include <string>
#include <vector>

#include "norva_ocr/backend/records.hpp"

namespace norva_ocr::recognition {

// From per-step argmax indices and their values. Out-of-range indices emit nothing.
backend::RecResult ctc_greedy_decode(const int* indices, const float* probs, int steps,
                                     const std::vector<std::string>& labels);

// From a steps x classes row-major score matrix; the first maximum of a row wins on ties.
backend::RecResult ctc_greedy_decode_raw(const float* scores, int steps, int classes,
                                         const std::vector<std::string>& labels);

// The maximum of each of the steps [first, last) of a steps x classes row-major score matrix
// and where it stands (the first maximum of a row, as ctc_greedy_decode_raw takes it),
// appended to `indices` and `values`; decoding them with ctc_greedy_decode reads those steps as
// ctc_greedy_decode_raw would.
void ctc_step_maxima(const float* scores, int classes, int first, int last, std::vector<int>& indices,
                     std::vector<float>& values);

// Appends the file's lines (one trailing CR removed, empty lines kept) and then " ". Labels
// are well-formed UTF-8: ill-formed bytes become U+FFFD, with one warning naming the file.
// False with one error line when no path is given (a recognizer has no labels without one) or
// the file cannot be used: missing, not a regular file, above the dictionary size limit or
// unreadable (the line names the file and why).
bool load_label_dict(const std::string& path, std::vector<std::string>& labels);

}  // namespace norva_ocr::recognition
