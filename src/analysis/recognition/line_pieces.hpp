#pragma once
// Text lines longer than the recognizer's widest input. Such a line used to be squeezed into
// that width, which a line many times longer (a strip tens of thousands of pixels long) does
// not survive. It is read instead at its own aspect, in overlapping pieces of at most that
// width: each piece keeps only the time steps whose centres lie in its own stretch of the
// line, at least a margin away from where a cut may halve a glyph, and the line is decoded
// from the kept steps of all its pieces in order, as one reading.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "analysis/recognition/crop_geometry.hpp"
#include "analysis/recognition/line_words.hpp"
#include "norva_ocr/backend/records.hpp"
#include "norva_ocr/types.hpp"

namespace norva_ocr::recognition {

// Pieces per line at most (time and memory grow with them); a line longer than they cover is
// squeezed into them.
inline constexpr int kMaxLinePieces = 64;

// Stretch of the line read by one piece, in crop columns of the whole line.
struct LinePiece {
  int32_t offset = 0;      // the piece's first column
  int32_t width = 0;       // its columns
  int32_t keep_begin = 0;  // the columns [keep_begin, keep_end) whose steps this piece decodes
  int32_t keep_end = 0;

  bool operator==(const LinePiece&) const = default;
};

// Context kept on each side of a cut: two line heights, at most a quarter of `max_width`, in
// whole multiples of `step` (the model's columns per time step, 1 when unknown).
int piece_margin(int height, int max_width, int step);

// Crop width of `box` at `height` at its own aspect: along / across x height, rounded up, at
// least 1, at most what kMaxLinePieces pieces of `max_width` cover.
int line_crop_width(const Box& box, int height, int max_width, int step);

// A line `line_width` columns wide in pieces of at most `max_width` (out is cleared first): the
// whole line alone when it fits; else pieces starting `max_width` - 2 x `margin` apart, the last
// ending with the line. The keep ranges cover the line once, in order, and stay `margin` away
// from every cut. Pieces start at multiples of `step` when `max_width` and `margin` are such
// multiples, so that every piece reads the line's columns on the same grid of time steps.
void plan_line_pieces(int line_width, int max_width, int margin, int step, std::vector<LinePiece>& out);

// Columns per time step of a model that reads `width` columns in `steps` steps; 1 unless that
// divides evenly.
int columns_per_step(int width, int steps);

// The steps [first, last) of a piece's `steps`-step reading whose centres lie in its keep range
// (step t covers the input's columns t x columns / steps up to (t + 1) x columns / steps, where
// `columns` is the width of the input the model read, padding included: the piece's own width
// when 0).
std::pair<int, int> kept_steps(const LinePiece& piece, int steps, int columns = 0);

// The crop geometry of a piece: the whole line's crop `line` moved on by the piece's offset,
// `piece.width` wide.
CropGeometry piece_geometry(const CropGeometry& line, const LinePiece& piece);

// The crops a recognizer reads for a page's boxes: one item per box whose line fits the widest
// input, one per piece of a longer line, in box order; and, as pieces are read, their kept
// steps, until each such line is decoded whole. With words asked, every item keeps its steps
// and where they lie, and every line is decoded from them with its words placed on the page.
class LineCrops {
 public:
  struct Item {
    int32_t box = 0;
    int32_t width = 0;  // a whole line: box_crop_width at the model height; a piece: its own
    bool piece = false;
    CropGeometry geom;  // a piece: where it lies on the page
    LinePiece span;     // a piece: its stretch of the line
  };

  // The items of `boxes` for a model `height` high, at most `max_width` wide and reading `step`
  // columns per time step (1 when unknown); none read or failed yet. `words`: place the words
  // of every line (a whole line is then cropped at line_crop_geometry of its box and width).
  void plan(const std::vector<Box>& boxes, int height, int max_width, int step, bool words = false);
  size_t size() const { return items_.size(); }
  const Item& operator[](size_t i) const { return items_[i]; }
  bool has_pieces() const { return has_pieces_; }
  // Whether item `i` is decoded by finish() from the steps kept of it, rather than by the
  // recognizer as it is read: a piece, and every item when words were asked.
  bool keeps(size_t i) const { return words_ || items_[i].piece; }
  bool keeps_any() const { return has_pieces_ || words_; }

  // The kept steps of item `i` (one that `keeps`) from its reading of `steps` steps of an input
  // `columns` wide (padding included; 0: the item's own width): per step the class index and
  // its score, or a steps x classes score matrix. Items may be kept from different threads,
  // each its own.
  void keep_steps(size_t i, const int* indices, const float* scores, int steps, int columns = 0);
  void keep_scores(size_t i, const float* scores, int steps, int classes, int columns = 0);

  // With words: the ink of item `i`'s crop as it was cut (model height rows, its own width of
  // columns), so that its words end where their ink does. Without it a line's words are placed
  // from its steps alone. Items may be kept from different threads, each its own.
  void keep_ink(size_t i, const cv::Mat& warped);
  // The same from the model's input: planes R, G, B of `height` rows of `stride` floats, value
  // byte x 2/255 - 1, the item's crop in the first columns of each row.
  void keep_ink(size_t i, const float* planes, int height, int stride);

  // Item `i` could not be read, so neither can its box. Items may be marked from different
  // threads, each its own.
  void mark_failed(size_t i) { failed_[i] = 1; }
  bool failed(size_t i) const { return failed_[i] != 0; }

  // Decodes every box read in pieces into `results`, and sets the result of every box with a
  // failed item to ("", 0); returns the number of those boxes.
  int finish(const std::vector<std::string>& labels, std::vector<backend::RecResult>& results);

  // With words asked: per box the words finish() placed, in page pixels of the page the boxes
  // are on (empty for a box without text or one that failed). Moved out.
  std::vector<std::vector<OCRWord>> take_words() { return std::move(words_out_); }

 private:
  struct Steps {
    std::vector<int> indices;
    std::vector<float> scores;
    std::vector<float> begins;  // with words: the columns of the whole line each step covers
    std::vector<float> ends;
  };
  void keep_columns_(size_t i, int first, int last, int steps, int columns);
  void keep_gray_ink_(size_t i, const cv::Mat& gray);

  std::vector<Item> items_;
  std::vector<int32_t> box_first_;  // per box its first item, then the item count
  std::vector<uint8_t> failed_;
  std::vector<Steps> steps_;        // per item; used by pieces only
  std::vector<LinePiece> pieces_;
  Steps line_;
  bool has_pieces_ = false;
  bool words_ = false;
  int32_t height_ = 0;
  std::vector<CropGeometry> line_geom_;  // with words: per box, its whole line's crop
  std::vector<std::vector<ColumnInk>> line_ink_;  // with words: per box, the ink of its line's columns
  std::vector<uint8_t> has_ink_;                  // with words: per item, its crop held ink
  std::vector<std::vector<OCRWord>> words_out_;
};

}  // namespace norva_ocr::recognition
