#pragma once
// The known line boxes of a rendered test page: one row per line, "x0 y0 x1 y1 x2 y2 x3 y3",
// a tab, then the line's text.

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "norva_ocr/types.hpp"

namespace norva_test {

inline std::vector<norva_ocr::Box> page_truth_boxes(const std::string& truth_file) {
  std::ifstream truth(truth_file);
  std::vector<norva_ocr::Box> boxes;
  for (std::string row; std::getline(truth, row);) {
    std::istringstream nums(row.substr(0, row.find('\t')));
    norva_ocr::Box b{};
    for (auto& p : b) nums >> p[0] >> p[1];
    boxes.push_back(b);
  }
  return boxes;
}

}  // namespace norva_test
