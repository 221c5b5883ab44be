/*
 * Turns the structure tokens and the texts matched to each cell into table HTML, works out each
 * cell's row, column and spans, and cleans table HTML from other sources against an allow-list.
 * reconstruct_html and build_table_cells both pair cells with cell tokens by order of appearance,
 * so the i-th entry of the cells and quads vectors must belong to the i-th cell token. place_cells
 * fills in grid positions by replaying the tokens over an Occupancy table that remembers, per
 * column, how far down earlier rowspans reach. sanitize_table_html makes one lowercased copy of
 * the input and hands emit_tag matching views of the original and the copy.
 */
#include "analysis/table/table_html.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace norva_ocr::table {

namespace {

constexpr std::string_view kAllowedTableTags[] = {"table", "thead", "tbody", "tr",   "td",
                                                  "th",    "col",   "colgroup", "caption",
                                                  "b",     "i",     "strong", "em"};
constexpr std::string_view kAllowedTableAttrs[] = {"colspan", "rowspan", "align", "valign"};
// Spans are capped at this; span_value also caps the running value at ten times this on each
// digit, so a long run of digits stays far below int32 overflow.
constexpr int kMaxSpan = 64;

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// An index past the end of texts gives an empty view, so that cell line renders as nothing.
std::string_view text_at(const std::vector<std::string>& texts, size_t index) {
  return index < texts.size() ? std::string_view(texts[index]) : std::string_view();
}

// Content of one cell inside its <td> ... </td>.
void append_cell_content(std::string& out, const MatchedCell& cell,
                         const std::vector<std::string>& texts) {
  const std::vector<size_t>& lines = cell.lines;
  if (lines.empty()) return;
  // A single line is escaped whole and keeps its own bold tags. Several lines are each stripped by
  // cell_piece, joined by one blank, and wrapped in one bold pair decided by the first line alone.
  // Example: " <b>Total</b>" and "<b>12</b>" give "<b>Total 12</b>".
  if (lines.size() == 1) {
    out += escape_cell_text(text_at(texts, lines[0]));
    return;
  }
  const bool bold = text_at(texts, lines[0]).find("<b>") != std::string_view::npos;
  if (bold) out += "<b>";
  for (size_t p = 0; p < lines.size(); ++p) {
    const std::string_view piece = detail::cell_piece(text_at(texts, lines[p]));
    if (piece.empty()) continue;
    out += escape_cell_text(piece);
    if (p + 1 != lines.size() && piece.back() != ' ') out += ' ';
  }
  if (bold) out += "</b>";
}

// Unescaped text for the cell records: empty pieces are skipped, and a blank is added only between
// pieces when the text so far does not already end in one.
std::string plain_cell_text(const MatchedCell& cell, const std::vector<std::string>& texts) {
  std::string text;
  for (size_t line : cell.lines) {
    const std::string_view piece = detail::cell_piece(text_at(texts, line));
    if (piece.empty()) continue;
    if (!text.empty() && text.back() != ' ') text += ' ';
    text += piece;
  }
  return text;
}

// The span written in a ` colspan="N"` token: 1 without a quote, 0 without digits, at most 64,
// and 1 for anything below 2.
int32_t span_value(std::string_view token) {
  const size_t quote = token.find('"');
  if (quote == std::string_view::npos) return 1;
  int32_t n = 0;
  // Example: ` colspan="12"` gives 12, `"999"` stops at 640 and then 64, and `"1"` or `"0"` give
  // 1.
  for (size_t i = quote + 1; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i)
    n = std::min(n * 10 + (token[i] - '0'), 10 * kMaxSpan);
  n = std::min(n, kMaxSpan);
  return n < 2 ? 1 : n;
}

// Per column, the first row from which it is free; columns past the end are free.
class Occupancy {
 public:
  bool free(size_t col, int32_t row) const { return col >= rows_.size() || rows_[col] <= row; }
  void take(size_t col, int32_t until) {
    if (col >= rows_.size()) rows_.resize(col + 1, 0);
    rows_[col] = until;
  }
  // The scan has no upper bound, but it always ends because columns past the end are free.
  // Example: rows_ = {3, 1} with row 1, width 2 and from 0: column 0 is busy until row 3, so k = 1
  // is returned (column 1 is free and column 2 lies past the end).
  size_t first_free(size_t from, size_t width, int32_t row) const {
    for (size_t k = from;; ++k) {
      bool ok = true;
      for (size_t c = k; c < k + width && ok; ++c) ok = free(c, row);
      if (ok) return k;
    }
  }

 private:
  std::vector<int32_t> rows_;
};

// row starts at -1, so cell tokens before the first "<tr>" get no position, but they still count
// in next. That keeps each later cell on its own quad index. A "<td" stays open, gathering its
// span tokens, until ">" places it.
void place_cells(const std::vector<std::string>& tokens, std::vector<backend::TableCell>& cells) {
  int32_t row = -1;
  size_t next = 0;    // cell-opening tokens seen
  size_t cursor = 0;  // first column the next cell of the row may take
  Occupancy occupancy;
  bool open = false;
  size_t open_cell = 0;
  int32_t rs = 1, cs = 1;
  for (const std::string& token : tokens) {
    if (token == "<tr>") {
      ++row;
      cursor = 0;
      open = false;
    } else if (token == "<td") {
      open_cell = next++;
      rs = cs = 1;
      open = true;
    } else if (token == "<td></td>" || token == "<td>") {
      if (row >= 0 && next < cells.size()) {
        const size_t k = occupancy.first_free(cursor, 1, row);
        occupancy.take(k, row + 1);
        cells[next].row = row;
        cells[next].col = static_cast<int32_t>(k);
        cursor = k + 1;
      }
      ++next;
    } else if (open && token.size() >= 9 && starts_with(token, " colspan=")) {
      cs = span_value(token);
    } else if (open && token.size() >= 9 && starts_with(token, " rowspan=")) {
      rs = span_value(token);
    } else if (open && token == ">") {
      // The cell takes the first run of cs free columns at or after the cursor, and marks them
      // taken down to row + rs.
      if (row >= 0 && open_cell < cells.size()) {
        const size_t width = static_cast<size_t>(cs);
        const size_t k = occupancy.first_free(cursor, width, row);
        for (size_t c = k; c < k + width; ++c) occupancy.take(c, row + rs);
        backend::TableCell& cell = cells[open_cell];
        cell.row = row;
        cell.col = static_cast<int32_t>(k);
        cell.row_span = rs;
        cell.col_span = cs;
        cursor = k + width;
      }
      open = false;
    }
  }
}

bool is_tag_space(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Value of `attr=` in the tag's attribute text: the first occurrence at its start or after a
// blank or quote; letters and digits only.
std::string attribute_value(std::string_view rest_lower, std::string_view rest,
                            std::string_view attr) {
  std::string key(attr);
  key += '=';
  size_t at = rest_lower.find(key);
  while (at != std::string_view::npos) {
    const char before = at == 0 ? ' ' : rest_lower[at - 1];
    if (at == 0 || is_space(before) || before == '"' || before == '\'') break;
    at = rest_lower.find(key, at + 1);
  }
  if (at == std::string_view::npos) return {};
  size_t begin = at + key.size();
  size_t end;
  if (begin < rest.size() && (rest[begin] == '"' || rest[begin] == '\'')) {
    const char quote = rest[begin++];
    end = rest.find(quote, begin);
  } else {
    end = begin;
    while (end < rest.size() && !is_space(rest[end])) ++end;
  }
  if (end == std::string_view::npos) end = rest.size();
  std::string value;
  for (size_t i = begin; i < end; ++i)
    if (std::isalnum(static_cast<unsigned char>(rest[i])) != 0 && static_cast<unsigned char>(rest[i]) < 0x80)
      value += rest[i];
  return value;
}

// The tag name ends at the first tab, newline, CR or space and is compared in lowercase. A tag not
// on the list is dropped entirely, though the caller still copies the text around it. Closing tags
// lose all attributes. Example: `<TD COLSPAN=2 onclick="x">` becomes `<td colspan="2">`.
void emit_tag(std::string& out, std::string_view content, std::string_view content_lower) {
  const bool closing = !content.empty() && content[0] == '/';
  const size_t name_begin = closing ? 1 : 0;
  size_t name_end = name_begin;
  while (name_end < content.size() && !is_tag_space(content[name_end])) ++name_end;
  const std::string_view name = content_lower.substr(name_begin, name_end - name_begin);
  if (std::find(std::begin(kAllowedTableTags), std::end(kAllowedTableTags), name) ==
      std::end(kAllowedTableTags))
    return;
  out += '<';
  if (closing) out += '/';
  out += name;
  if (!closing && name_end < content.size()) {
    const std::string_view rest = content.substr(name_end);
    const std::string_view rest_lower = content_lower.substr(name_end);
    for (std::string_view attr : kAllowedTableAttrs) {
      const std::string value = attribute_value(rest_lower, rest, attr);
      if (value.empty()) continue;
      out += ' ';
      out += attr;
      out += "=\"";
      out += value;
      out += '"';
    }
  }
  out += '>';
}

}  // namespace

namespace detail {

// Only one leading blank is removed. The size guards still let a lone "<b>" or "</b>" reduce to an
// empty piece, which callers skip.
std::string_view cell_piece(std::string_view text) {
  if (text.empty()) return text;
  if (text[0] == ' ') text.remove_prefix(1);
  if (text.size() > 2 && starts_with(text, "<b>")) text.remove_prefix(3);
  if (text.size() > 3 && ends_with(text, "</b>")) text.remove_suffix(4);
  return text;
}

}  // namespace detail

std::string to_lower_copy(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Only the exact sequences "<b>" and "</b>" are kept as tags; every other "<" is escaped,
// including "<B>".
std::string escape_cell_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const std::string_view rest = text.substr(i);
    if (starts_with(rest, "<b>")) {
      out += "<b>";
      i += 3;
      continue;
    }
    if (starts_with(rest, "</b>")) {
      out += "</b>";
      i += 4;
      continue;
    }
    switch (text[i]) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += text[i]; break;
    }
    ++i;
  }
  return out;
}

std::string reconstruct_html(const std::vector<std::string>& tokens,
                             const std::vector<MatchedCell>& cells,
                             const std::vector<std::string>& texts) {
  std::string out;
  // With five tokens or fewer there is no room for the three opening and three closing wrapper
  // tokens, so the tokens are written as they are and no cell text goes in.
  if (tokens.size() <= 5) {
    for (const std::string& t : tokens) out += t;
    return out;
  }
  for (size_t i = 0; i < 3; ++i) out += tokens[i];
  size_t cell = 0;
  for (size_t i = 3; i + 3 < tokens.size(); ++i) {
    const std::string& token = tokens[i];
    if (token == "<td></td>") {
      out += "<td>";
      if (cell < cells.size()) append_cell_content(out, cells[cell], texts);
      out += "</td>";
      ++cell;
    } else if (token.size() >= 5 && token.find("</td>") != std::string::npos) {
      if (cell < cells.size()) append_cell_content(out, cells[cell], texts);
      out += token;
      ++cell;
    } else {
      out += token;
    }
  }
  for (size_t i = tokens.size() - 3; i < tokens.size(); ++i) out += tokens[i];
  return out;
}

std::vector<backend::TableCell> build_table_cells(const std::vector<std::string>& tokens,
                                                  const std::vector<std::array<int, 8>>& quads,
                                                  const std::vector<MatchedCell>& cells,
                                                  const std::vector<std::string>& texts) {
  // The result has one entry per quad; texts come from cells of the same index, and cells beyond
  // the quads are ignored.
  std::vector<backend::TableCell> out(quads.size());
  for (size_t i = 0; i < quads.size(); ++i) {
    std::copy(quads[i].begin(), quads[i].end(), out[i].quad);
    if (i < cells.size()) out[i].text = plain_cell_text(cells[i], texts);
  }
  place_cells(tokens, out);
  return out;
}

// Text outside tags is copied unescaped. A "<" with no later ">" becomes "&lt;". lower has the
// same length as html because tolower maps byte for byte, so both views cover the same characters.
std::string sanitize_table_html(const std::string& html) {
  const std::string lower = to_lower_copy(html);
  std::string out;
  out.reserve(html.size());
  size_t i = 0;
  while (i < html.size()) {
    if (html[i] != '<') {
      out += html[i++];
      continue;
    }
    const size_t gt = html.find('>', i + 1);
    if (gt == std::string::npos) {
      out += "&lt;";
      ++i;
      continue;
    }
    const std::string_view content(html.data() + i + 1, gt - i - 1);
    const std::string_view content_lower(lower.data() + i + 1, gt - i - 1);
    const bool script = starts_with(content_lower, "script");
    if (script || starts_with(content_lower, "style")) {
      // When a script or style element has no closing tag, or that tag has no ">", the loop stops
      // and the rest of the input is dropped.
      const size_t close = lower.find(script ? "</script" : "</style", gt);
      if (close == std::string::npos) break;
      const size_t close_gt = lower.find('>', close);
      if (close_gt == std::string::npos) break;
      i = close_gt + 1;
      continue;
    }
    emit_tag(out, content, content_lower);
    i = gt + 1;
  }
  return out;
}

}  // namespace norva_ocr::table
