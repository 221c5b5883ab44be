#pragma once
// Ruled tables: a classifier says whether a table region is ruled, a rule model marks its
// horizontal and vertical rules, and the cells the rules enclose group the region's text lines
// (a cell of several lines stays one cell; a missing rule makes a span).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "norva_ocr/backend/records.hpp"
#include "norva_ocr/types.hpp"

namespace norva_ocr::table {

// File names of the two models, looked for beside the table encoder.
inline constexpr const char* kRuledClassifierFile = "table_cls.onnx";
inline constexpr const char* kRuleMaskFile = "cycle_center_net_v2.onnx";

// One rule, crop pixels: a horizontal rule runs x0..x1 at y0 == y1, a vertical one y0..y1 at x0 == x1.
struct RuleSegment {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// A cell the rules enclose, crop pixels (inclusive), with its place in the grid.
struct GridCell {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  int row = 0, col = 0, row_span = 1, col_span = 1;
};

// The rules in a rule mask (one byte per crop pixel: 1 horizontal, 2 vertical, anything else
// background). With `gray` (the crop, 8-bit grey, same size) a rule is kept only where the page
// shows ink along most of it: the model also draws rules between the rows of unruled tables.
void rules_from_mask(const cv::Mat& mask, const cv::Mat& gray, std::vector<RuleSegment>& horizontal,
                     std::vector<RuleSegment>& vertical);

// The cells the rules enclose inside their outer frame, each placed by the rules around it: a
// cell over two rows (or columns) of its neighbours spans them. Empty when the rules enclose
// nothing. Row-major order.
std::vector<GridCell> grid_cells(const std::vector<RuleSegment>& horizontal, const std::vector<RuleSegment>& vertical,
                                 int width, int height);

// The table of a ruled region: the lines of `items` centred in `region` go to the grid cell
// that holds them (`origin_x`, `origin_y`: the crop's place on the page), lines of one cell
// joined in reading order; grid places no cell covers become empty cells. Its score is the
// share of those lines that lie in a cell. None when the grid
// does not hold the table: under 2 rows or 2 columns, under four lines in five inside a cell, a
// cell holding more than six text rows, or a grid row whose filled cells all hold the same three
// or more text rows (the rules frame a block of rows with no rules between them).
std::optional<backend::TableResult> table_from_grid(const std::vector<GridCell>& cells, int origin_x, int origin_y,
                                                    const std::vector<OCRResultItem>& items, const Box& region);

// Long straight runs of ink in a crop (8-bit grey): horizontal ones over at least a quarter of its
// width, vertical ones over at least an eighth of its height (15 pixels at least), each counted
// once however thick.
void count_ink_rules(const cv::Mat& gray, int& horizontal, int& vertical);

// The classifier and the rule model on ONNX Runtime.
class RuledTableModels {
 public:
  RuledTableModels();
  ~RuledTableModels();
  RuledTableModels(const RuledTableModels&) = delete;
  RuledTableModels& operator=(const RuledTableModels&) = delete;

  // Both models, checked for the inputs and outputs this reader feeds and reads; on failure
  // false, with `warning` saying which file and why, and nothing loaded.
  bool load(const std::string& classifier, const std::string& rule_mask, std::string& warning);
  bool ready() const { return impl_ != nullptr; }
  void reset();

  // Probability that the crop (BGR, 8 bits) is a ruled table; negative when the run fails.
  float ruled_probability(const cv::Mat& crop) const;
  // The rule mask at the crop's size (1 horizontal, 2 vertical, 0 background); empty on failure.
  // The crop is scaled so that its longer side is `side` pixels for the model.
  cv::Mat rule_mask(const cv::Mat& crop, int side) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace norva_ocr::table
