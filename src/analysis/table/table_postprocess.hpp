#pragma once
// One table region's structure + the page's text items -> its TableResult: lines inside the
// region are matched to the cells, empty cells are optionally re-read, HTML and grid built.

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "analysis/table/cell_matcher.hpp"
#include "analysis/table/structure_decode.hpp"
#include "norva_ocr/backend/records.hpp"
#include "norva_ocr/types.hpp"

namespace norva_ocr::table {

// Reads text boxes (page pixels) on the page; one answer per box, in box order.
using CellRecognizerFn = std::function<std::vector<backend::RecResult>(const std::vector<Box>&)>;

// `items`: all text items of the page, those centred in `region` take part; the cell quads
// move onto the page by the structure's crop origin. `cell_recognizer` may be empty (no
// re-reading).
backend::TableResult slanext_postprocess_region(const StructureResult& structure,
                                                const std::vector<OCRResultItem>& items,
                                                const Box& region,
                                                const CellRecognizerFn& cell_recognizer);

namespace detail {

// The part of an empty cell to re-read (left, top, right, bottom, page pixels): the whole cell
// when no placed line shows in it, otherwise its tallest band free of placed lines; none when
// the cell is under 4 pixels on a side or that band is under 4 pixels or `min_height`.
// `placed[i]` says whether line i already sits in a cell.
std::optional<std::array<int, 4>> reread_span(const std::array<int, 8>& quad, const std::vector<OcrLine>& lines,
                                              const std::vector<char>& placed, float min_height);

// A row the model read as one cell spanning the table, while its lines stand in the columns
// of the rows below (a header whose cells the model ran together), becomes one cell per
// column, each with the lines in it; the lines of that text row no cell took join too (the
// text row of the lines in the cell, or the one across it when it holds none). When those
// lines are a title over the table (all within one column, or one wider than any column) the
// cell stays and takes the parts of the title no cell took. Nothing changes when the cell
// holds more than one text row or a line of that text row sits in another row's cell. Tokens,
// quads and cells stay aligned.
void split_spanning_rows(std::vector<std::string>& tokens, std::vector<std::array<int, 8>>& quads,
                         std::vector<MatchedCell>& cells, const std::vector<OcrLine>& lines);

// A row whose every cell holds two text rows, the same two across the row, while the lower line of the
// first column does not wrap on from the one above it (its first word would have fit after it), splits in
// two: the model read two rows of a long table as one. The lower lines go to a new row just below, each
// cell's quad cut between the two text rows. Only rows of single cells, past the first, with every cell
// filled. Tokens, quads and cells stay aligned.
void split_stacked_rows(std::vector<std::string>& tokens, std::vector<std::array<int, 8>>& quads,
                        std::vector<MatchedCell>& cells, const std::vector<OcrLine>& lines,
                        const std::vector<std::string>& texts);

// A row whose first column is empty and whose other lines each continue the line above them in the same
// column (a cell wrapped onto a second line that the model read as a row of its own) joins the row above:
// its lines go to the cells above, whose quads grow over it. A line continues the one above when that one
// is full (it reaches within two line heights of the right edge of its column's widest text, and the first
// word of the line below, at its share of that line's width by letters, would not have fit after it: a line
// wraps only when full), it starts no further left than that one nor than its column's cells (less a line
// height), and the gap between them is no wider than the table's usual gap between text rows. Only rows of
// single cells, with the first column of the row above filled, are joined; a cell holds text when it holds
// a line or a re-read text (a key the detector missed and the re-read found keeps its row). Tokens, quads
// and cells stay aligned.
void join_continuation_rows(std::vector<std::string>& tokens, std::vector<std::array<int, 8>>& quads,
                            std::vector<MatchedCell>& cells, const std::vector<OcrLine>& lines,
                            const std::vector<std::string>& texts);

// A line alone in its text row, in a column other than the first, that continues the line just above it in
// the same column (that one is full, reaching within two line heights of the right edge of its column's
// widest text with no room after it for the first word of the line below, it starts no further left than
// that one nor than its column's cells (less a line height), and the gap is no wider than the table's usual
// gap between text rows) joins that line's cell when the model put it in another row's. Then a cell left
// holding lines of two text rows gives a line whose text- row mates all sit in one other row to that row's
// cell of its column, when that cell is empty. The structure's rows drift from the text rows down a long
// table, and a wrapped cell's second line pushes every line below it into the next row.
void follow_wrapped_lines(const std::vector<std::string>& tokens, const std::vector<std::array<int, 8>>& quads,
                          std::vector<MatchedCell>& cells, const std::vector<OcrLine>& lines,
                          const std::vector<std::string>& texts);

// Removes the rows between the first and the last that hold no text in any cell, have no
// cell spanning rows, and stand over a placed line (more than half of it inside the row's
// band): the model gave that line's row twice, or a wrapped line a row of its own, and the
// line went to another row's cell. A row over blank page stays (a table's empty row). Tokens,
// quads and cells stay aligned; a table with no text at all is left as it is.
void drop_inner_empty_rows(std::vector<std::string>& tokens, std::vector<std::array<int, 8>>& quads,
                           std::vector<MatchedCell>& cells, const std::vector<OcrLine>& lines);

// Where a line crosses the boundary between its cell's column and the next (or previous) one, whose cell in
// that row is empty, reaching at least a line height past it each way, the two parts either side of the
// boundary, each stopping a third of the line's height short of it, are re-read (`reader`, one call for
// all). When the two readings match the line's text cut at one of its spaces (within an eighth of its
// letters, the letters either side of the cut read alike), so a gap between the words lies over the
// boundary, the line is cut there: the part over the empty cell becomes a line of its own in that cell,
// with its box and text appended to `lines` and `texts`. Nothing is cut without a reader. `lines` and
// `texts` must be parallel on entry.
void split_lines_across_columns(const std::vector<std::string>& tokens, const std::vector<std::array<int, 8>>& quads,
                                std::vector<MatchedCell>& cells, std::vector<OcrLine>& lines,
                                std::vector<std::string>& texts, const CellRecognizerFn& reader);

// Removes the first row while none of its cells holds a line and none spans rows. Tokens,
// quads and cells stay aligned; a table with no text at all is left as it is.
void drop_leading_empty_rows(std::vector<std::string>& tokens, std::vector<std::array<int, 8>>& quads,
                             std::vector<MatchedCell>& cells);

// Removes the last row while all its cells are empty and no earlier cell spans into it: the
// model predicts rows past a table's end. Tokens, quads and cells stay aligned; a table with
// no text at all is left as it is.
void drop_trailing_empty_rows(std::vector<std::string>& tokens, std::vector<std::array<int, 8>>& quads,
                              std::vector<MatchedCell>& cells);

}  // namespace detail

}  // namespace norva_ocr::table
