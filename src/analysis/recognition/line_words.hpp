#pragma once
// Where a line's words lie. Every time step of a CTC reading covers a stretch of the crop's
// columns; the steps at which a word's characters were emitted say where the word stands in
// the crop, and the line's crop geometry carries that stretch back onto the page. A line read
// in pieces gives its steps in the whole line's columns, so its words come out the same way.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "analysis/recognition/crop_geometry.hpp"
#include "norva_ocr/types.hpp"

namespace norva_ocr::recognition {

// One word of a line, in the line crop's columns.
struct WordSpan {
  std::string text;
  float confidence = 0.0f;  // mean of the maximum scores at which its characters were emitted
  float begin = 0.0f;       // first column
  float end = 0.0f;         // past its last column

  bool operator==(const WordSpan&) const = default;
};

// The rows of a crop column that hold ink: bit r for row r (crops of at most 64 rows).
using ColumnInk = uint64_t;

// The ink of a warped B, G, R crop, one mask per column into out[0 .. warped.cols): the pixels
// on the other side of the Otsu threshold of its gray levels from most of the crop (its
// background), so dark text on light and light text on dark alike; none in a crop whose gray
// levels span less than a faint print's contrast.
void crop_ink(const cv::Mat& warped, ColumnInk* out);
// The same from an 8-bit gray crop.
void gray_crop_ink(const cv::Mat& gray, ColumnInk* out);

// The words of one reading: per step the class index, its score and the crop columns
// [begins[t], ends[t]) it covers, in column order, decoded as ctc_greedy_decode decodes them;
// the words are that text split at spaces. Without ink (null), a word reaches half a character
// pitch past the steps of its first and last characters (the line's median distance between
// neighbouring characters of a word, or half the line's `height` when it has none), within
// 0..`width`. With the line's ink (`width` columns), two neighbouring words part at the widest
// run of empty columns between them, the line's first and last words end where their outer
// characters' ink does, and every word is trimmed to its ink.
std::vector<WordSpan> word_spans(const int* indices, const float* scores, const float* begins, const float* ends,
                                 int steps, const std::vector<std::string>& labels, float height, float width,
                                 const ColumnInk* ink = nullptr);

// Clears from every column the rows inked along most of the line's `columns` (a rule under or
// over the text, a table's border), which are no one word's ink.
void strip_rules(ColumnInk* ink, int columns);

// The rows [top, bottom) of a line's ink over its `columns` columns: the run of inked rows
// around the row with the most ink (rows with a fiftieth of its ink or more, gaps of one row
// bridged), so that a neighbouring line's ink cut into the crop stays out; 0..height without ink.
std::pair<int, int> ink_rows(const ColumnInk* ink, int columns, int height);

// The page quad of the crop's columns [begin, end) and rows [top, bottom) under `geom` (crop
// pixels to page pixels): corners at the crop's top-left, top-right, bottom-right and
// bottom-left of that stretch, rounded to whole pixels.
Box crop_span_to_page(const CropGeometry& geom, float begin, float end, float top, float bottom);

}  // namespace norva_ocr::recognition
