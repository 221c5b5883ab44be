#pragma once
// Table HTML from the structure tokens and the matched cell texts, the row and column grid of
// the cells, and an allow-list cleaner for table HTML from other sources.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/table/cell_matcher.hpp"
#include "norva_ocr/backend/records.hpp"

namespace norva_ocr::table {

// "<b>" and "</b>" pass through; "&", "<", ">" become entities; quotes stay.
std::string escape_cell_text(std::string_view text);

// Tokens with each cell's content put in; cell texts are escaped.
std::string reconstruct_html(const std::vector<std::string>& tokens,
                             const std::vector<MatchedCell>& cells,
                             const std::vector<std::string>& texts);

// One cell per quad with its plain text (no escaping) and its place and spans in the grid.
std::vector<backend::TableCell> build_table_cells(const std::vector<std::string>& tokens,
                                                  const std::vector<std::array<int, 8>>& quads,
                                                  const std::vector<MatchedCell>& cells,
                                                  const std::vector<std::string>& texts);

// Keeps table tags and the span and alignment attributes (values reduced to letters and
// digits); drops script and style elements with their content and every other tag.
std::string sanitize_table_html(const std::string& html);

std::string to_lower_copy(std::string_view text);

namespace detail {
// One text of a cell as it is shown: a leading space and a wrapping "<b>" / "</b>" removed.
std::string_view cell_piece(std::string_view text);
}  // namespace detail

}  // namespace norva_ocr::table
