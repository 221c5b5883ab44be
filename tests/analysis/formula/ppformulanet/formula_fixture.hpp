#pragma once
// Scratch folders and tokenizer files for the formula tests, and the shared test tokenizer:
// ids 384, 192 and 96 (the resized widths the middle-row test graph reports for light
// crops of aspect 1:1, 1:2 and 1:4) read "A", "B" and "C"; 5 and 7 read "a" and "b"; 0 and 1
// read "Z" and "Y" so a leak of the start and padding ids would show.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <opencv2/core.hpp>

#include "norva_ocr/types.hpp"
#include "support/temp_dir.hpp"

namespace norva_ocr::formula::formula_test {

inline constexpr const char* kTestVocab = R"({
  "model": {"type": "BPE", "vocab": {"Z": 0, "Y": 1, "a": 5, "b": 7,
                                     "A": 384, "B": 192, "C": 96}, "merges": []},
  "added_tokens": [{"id": 2, "content": "</s>", "special": true}]
})";

using norva_test::TempDir;

// An axis-aligned box covering columns x .. x + w - 1 and rows y .. y + h - 1.
inline Box rect_box(int x, int y, int w, int h) {
  return Box{Point{x, y}, Point{x + w, y}, Point{x + w, y + h}, Point{x, y + h}};
}

inline cv::Mat white_page(int rows = 400, int cols = 600) {
  return cv::Mat(rows, cols, CV_8UC3, cv::Scalar(255, 255, 255));
}

}  // namespace norva_ocr::formula::formula_test
