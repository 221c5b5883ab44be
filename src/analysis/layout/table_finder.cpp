#include "analysis/layout/table_finder.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <string_view>

#include <opencv2/imgproc.hpp>

namespace norva_ocr::layout {

namespace {

constexpr int32_t kTableLabel = 21;

struct Rect {
  float x0, y0, x1, y1;
  float w() const { return x1 - x0; }
  float h() const { return y1 - y0; }
};

float median(std::vector<float> v) {
  if (v.empty()) return 0.0f;
  const size_t mid = v.size() / 2;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end());
  return v[mid];
}

float line_height(const std::vector<FinderLine>& lines) {
  std::vector<float> heights;
  heights.reserve(lines.size());
  for (const auto& l : lines)
    if (l.y1 > l.y0) heights.push_back(l.y1 - l.y0);
  return median(std::move(heights));
}

// ---------------------------------------------------------------- rows and cells

struct Cell {
  float x0, x1;
  std::string text;
};

struct Row {
  float y0, y1;
  std::vector<Cell> cells;  // left to right; lines closer than a gutter are one cell
};

// Lines into rows (vertical overlap of at least half the smaller height), and each row's lines
// into cells split at gaps of at least `gutter`.
std::vector<Row> build_rows(const std::vector<FinderLine>& lines, float gutter) {
  std::vector<size_t> order(lines.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return lines[a].y0 + lines[a].y1 < lines[b].y0 + lines[b].y1;
  });
  std::vector<Row> rows;
  std::vector<std::vector<size_t>> members;
  for (const size_t i : order) {
    const auto& l = lines[i];
    if (!(l.y1 > l.y0) || !(l.x1 > l.x0)) continue;
    bool joined = false;
    if (!rows.empty()) {
      Row& r = rows.back();
      const float overlap = std::min(r.y1, l.y1) - std::max(r.y0, l.y0);
      if (overlap >= 0.5f * std::min(r.y1 - r.y0, l.y1 - l.y0)) {
        r.y0 = std::min(r.y0, l.y0);
        r.y1 = std::max(r.y1, l.y1);
        members.back().push_back(i);
        joined = true;
      }
    }
    if (!joined) {
      rows.push_back(Row{l.y0, l.y1, {}});
      members.push_back({i});
    }
  }
  for (size_t r = 0; r < rows.size(); ++r) {
    auto& m = members[r];
    std::sort(m.begin(), m.end(), [&](size_t a, size_t b) { return lines[a].x0 < lines[b].x0; });
    for (const size_t i : m) {
      const auto& l = lines[i];
      auto& cells = rows[r].cells;
      if (!cells.empty() && l.x0 - cells.back().x1 < gutter) {
        cells.back().x1 = std::max(cells.back().x1, l.x1);
        cells.back().text += " " + l.text;
      } else {
        cells.push_back(Cell{l.x0, l.x1, l.text});
      }
    }
  }
  return rows;
}

// ---------------------------------------------------------------- what a table is not

// Dot leaders as the recognizer reads them: runs of dots, spaced dots, a title ending in a
// lone dot or a page number starting with one.
bool has_leader(std::string_view t) {
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  if (t.size() >= 2 && (t.substr(t.size() - 2) == " ." || t.substr(0, 2) == ". ")) return true;
  if (t.size() >= 2 && t[0] == '.' && std::isdigit(static_cast<unsigned char>(t[1]))) return true;
  return t.find("..") != std::string_view::npos || t.find(". .") != std::string_view::npos ||
         t.find("\xE2\x80\xA6") != std::string_view::npos;  // an ellipsis
}

bool is_page_ref(std::string_view t) {
  int digits = 0, run = 0;
  for (const char c : t) {
    if (std::isdigit(static_cast<unsigned char>(c))) {
      ++digits;
      if (++run > 4) return false;
    } else if (c == ',' || c == ' ' || c == '-') {
      run = 0;
    } else {
      return false;
    }
  }
  return digits > 0;
}

// An index entry: words, then page numbers after a comma ("bezier, 113", "2D, 211, 213").
bool ends_with_page_refs(std::string_view t) {
  size_t i = t.size();
  while (i > 0 && (std::isdigit(static_cast<unsigned char>(t[i - 1])) || t[i - 1] == ' ' || t[i - 1] == ',' ||
                   t[i - 1] == '-'))
    --i;
  const std::string_view refs = t.substr(i);
  return i > 0 && refs.find(',') != std::string_view::npos &&
         std::any_of(refs.begin(), refs.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// A bullet, a dash or an enumerator such as "1.", "(a)" or "iv)".
bool is_list_mark(std::string_view t) {
  if (t.empty() || t.size() > 5) return false;
  if (t == "\xE2\x80\xA2" || t == "\xE2\x80\x93" || t == "\xE2\x97\xA6" || t == "-" || t == "*" ||
      t == "\xC2\xB7" || t == "o")
    return true;
  const char last = t.back();
  if (last != '.' && last != ')') return false;
  for (const char c : t.substr(0, t.size() - 1))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '(') return false;
  return true;
}

// A setting written as code writes it: "NAME=vectors", "START=0x2A" (a name, "=", a value, no
// spaces). A comparison in prose ("x = 1") has its spaces, and an option ("--dpi=150") its dashes.
bool has_assignment(std::string_view t) {
  for (size_t p = t.find('='); p != std::string_view::npos; p = t.find('=', p + 1)) {
    if (p == 0 || p + 1 >= t.size() || t[p + 1] == ' ' || t[p + 1] == '=') continue;
    size_t b = p;
    while (b > 0 && (std::isalnum(static_cast<unsigned char>(t[b - 1])) || t[b - 1] == '_')) --b;
    if (b < p && (b == 0 || t[b - 1] == ' ') && !std::isdigit(static_cast<unsigned char>(t[b]))) return true;
  }
  return false;
}

// "//" opens a comment, but not in an address ("http://").
bool has_line_comment(std::string_view t) {
  for (size_t p = t.find("//"); p != std::string_view::npos; p = t.find("//", p + 2))
    if (p == 0 || t[p - 1] != ':') return true;
  return false;
}

bool looks_like_code(std::string_view t) {
  static constexpr std::array<std::string_view, 9> marks = {"{", "}", ";", "==", "::=", "->", "/*", "#include", " = "};
  return std::any_of(marks.begin(), marks.end(), [&](std::string_view m) { return t.find(m) != std::string_view::npos; }) ||
         has_line_comment(t) || has_assignment(t);
}

std::string fold(std::string_view t) {
  std::string out;
  for (const char c : t)
    if (std::isalnum(static_cast<unsigned char>(c))) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct Column {
  float x0, x1;  // the span between the gutters on either side
};

// The columns of `rows`: x intervals separated by gutters that at most a tenth of the rows
// (and never more than 2) cross, each at least `gutter` wide.
std::vector<Column> find_columns(const std::vector<Row>& rows, size_t first, size_t last, float gutter) {
  float left = 1e30f, right = -1e30f;
  for (size_t r = first; r <= last; ++r)
    for (const auto& c : rows[r].cells) {
      left = std::min(left, c.x0);
      right = std::max(right, c.x1);
    }
  if (!(right > left)) return {};
  const int width = static_cast<int>(std::ceil(right - left)) + 1;
  std::vector<int> cover(static_cast<size_t>(width) + 1, 0);
  for (size_t r = first; r <= last; ++r)
    for (const auto& c : rows[r].cells) {
      const int a = std::clamp(static_cast<int>(c.x0 - left), 0, width);
      const int b = std::clamp(static_cast<int>(c.x1 - left), 0, width);
      ++cover[static_cast<size_t>(a)];
      --cover[static_cast<size_t>(b)];
    }
  const size_t count = last - first + 1;
  const int allowed = static_cast<int>(count / 8);
  std::vector<Column> columns;
  int depth = 0;
  int gap_start = -1;
  float col_start = left;
  for (int x = 0; x < width; ++x) {
    depth += cover[static_cast<size_t>(x)];
    if (depth <= allowed) {
      if (gap_start < 0) gap_start = x;
    } else if (gap_start >= 0) {
      if (static_cast<float>(x - gap_start) >= gutter && gap_start > 0) {
        columns.push_back(Column{col_start, left + static_cast<float>(gap_start)});
        col_start = left + static_cast<float>(x);
      }
      gap_start = -1;
    }
  }
  columns.push_back(Column{col_start, right});
  return columns;
}

int column_of(const std::vector<Column>& cols, float x) {
  for (size_t k = 0; k < cols.size(); ++k)
    if (x < cols[k].x1 + 1.0f) return static_cast<int>(k);
  return static_cast<int>(cols.size()) - 1;
}

enum class Verdict { kTable, kTooFew, kOther };

// Whether the rows first..last, with these columns, read as a table (kTable), have too few
// filled rows and columns to tell (kTooFew), or read as something else laid out in columns:
// contents, an index, code, a list or prose (kOther).
Verdict judge(const std::vector<Row>& rows, size_t first, size_t last, const std::vector<Column>& cols,
              float line_h) {
  const size_t n = cols.size();
  if (n < 2) return Verdict::kTooFew;
  // Cells per column, by row, and the rows that fill at least two columns.
  std::vector<std::vector<const Cell*>> by_col(n);
  size_t multi = 0, leaders = 0, code = 0, total = 0;
  for (size_t r = first; r <= last; ++r) {
    std::vector<bool> used(n, false);
    for (const auto& c : rows[r].cells) {
      const int k = column_of(cols, c.x0);
      used[static_cast<size_t>(k)] = true;
      by_col[static_cast<size_t>(k)].push_back(&c);
      leaders += has_leader(c.text);
      code += looks_like_code(c.text);
      ++total;
    }
    multi += std::count(used.begin(), used.end(), true) >= 2;
  }
  if (leaders * 4 >= total) return Verdict::kOther;  // a table of contents or an index
  if (code * 10 >= total * 3) return Verdict::kOther;  // a code listing
  if (multi < 3) return Verdict::kTooFew;
  // Every column is a column of the table, not a stray word in a margin.
  for (const auto& col : by_col)
    if (col.size() < 2 || col.size() * 3 < multi) return Verdict::kTooFew;
  // A table holds data in at least two columns. A column that repeats one text down its rows
  // is a tag beside definitions ("[Function]" at the margin) or the type column of a listing,
  // and a row that repeats one token side by side is a worked example, not a record.
  {
    size_t varying = 0;
    for (const auto& col : by_col) {
      std::vector<std::string> keys;
      keys.reserve(col.size());
      for (const Cell* c : col) keys.push_back(fold(c->text));
      std::sort(keys.begin(), keys.end());
      size_t most = 0;
      for (size_t i = 0, j = 0; i < keys.size(); i = j) {
        while (j < keys.size() && keys[j] == keys[i]) ++j;
        most = std::max(most, j - i);
      }
      // Tags set in brackets at the margin ("[Function]", "[Macro]") mark definitions even
      // where their kinds vary.
      const size_t tags = static_cast<size_t>(std::count_if(col.begin(), col.end(), [](const Cell* c) {
        const std::string& t = c->text;
        return t.size() >= 3 && t.front() == '[' && t.back() == ']' && t.find('[', 1) == std::string::npos;
      }));
      varying += col.size() < 3 || (most * 4 < col.size() * 3 && tags * 2 < col.size());
    }
    if (varying < 2) return Verdict::kOther;
    size_t repeated = 0;
    for (size_t r = first; r <= last; ++r) {
      const auto& cells = rows[r].cells;
      for (size_t i = 0; i < cells.size(); ++i) {
        const std::string& t = cells[i].text;
        if (t.size() < 6 || t.find(' ') != std::string::npos ||
            std::none_of(t.begin(), t.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); }))
          continue;
        for (size_t j = 0; j < cells.size(); ++j)
          if (j != i && cells[j].text == t) {
            ++repeated;
            break;
          }
      }
    }
    if (repeated * 4 >= total) return Verdict::kOther;
  }
  // A list: the first column is bullets or enumerators.
  size_t marks = 0;
  for (const Cell* c : by_col[0]) marks += is_list_mark(c->text);
  if (marks * 5 >= by_col[0].size() * 3) return Verdict::kOther;
  // A list of command-line options: two columns, options on the left, sentences on the right.
  if (n == 2) {
    size_t options = 0;
    for (const Cell* c : by_col[0]) options += !c->text.empty() && c->text[0] == '-';
    std::vector<float> lengths;
    for (const Cell* c : by_col[1]) lengths.push_back(static_cast<float>(c->text.size()));
    if (options * 5 >= by_col[0].size() * 3 && median(lengths) >= 15.0f) return Verdict::kOther;
  }
  // Prose in columns: every column that holds a good share of the lines is wide and holds long
  // lines (a narrow column of a few tags between them aside), and most lines of the first fill
  // it, as set text does. A table's first column holds keys, which leave it ragged.
  {
    const float span = cols.back().x1 - cols.front().x0;
    std::vector<float> lengths;
    bool prose = true, first = true;
    size_t main = 0;
    for (size_t k = 0; k < n && prose; ++k) {
      if (by_col[k].size() * 5 < total) continue;
      ++main;
      size_t full = 0;
      for (const Cell* c : by_col[k]) {
        lengths.push_back(static_cast<float>(c->text.size()));
        full += c->x1 - c->x0 >= 0.75f * (cols[k].x1 - cols[k].x0);
      }
      prose = cols[k].x1 - cols[k].x0 >= 0.3f * span && (!first || full * 2 >= by_col[k].size());
      first = false;
    }
    if (prose && main >= 2 && median(lengths) >= 25.0f) return Verdict::kOther;
  }
  // An index: entries that end in their page numbers, or text and page-number columns side by
  // side more than once, or a text column sorted alphabetically before a page-number column.
  {
    size_t entries = 0, cells = 0, ref_columns = 0;
    for (const auto& col : by_col)
      for (const Cell* c : col) {
        entries += ends_with_page_refs(c->text);
        ++cells;
      }
    if (entries * 5 >= cells * 3) return Verdict::kOther;
    for (size_t k = 1; k < n; ++k) {
      const auto& refs = by_col[k];
      const size_t numeric = static_cast<size_t>(
          std::count_if(refs.begin(), refs.end(), [](const Cell* c) { return is_page_ref(c->text); }));
      const size_t before = static_cast<size_t>(
          std::count_if(by_col[k - 1].begin(), by_col[k - 1].end(), [](const Cell* c) { return is_page_ref(c->text); }));
      ref_columns += numeric * 10 >= refs.size() * 9 && before * 2 < by_col[k - 1].size();
    }
    if (ref_columns >= 2) return Verdict::kOther;
  }
  for (size_t k = 0; k + 1 < n; ++k) {
    const auto& refs = by_col[k + 1];
    const size_t numeric =
        static_cast<size_t>(std::count_if(refs.begin(), refs.end(), [](const Cell* c) { return is_page_ref(c->text); }));
    if (numeric * 10 < refs.size() * 9 || by_col[k].size() < 3) continue;
    size_t sorted = 0;
    for (size_t i = 0; i + 1 < by_col[k].size(); ++i) sorted += fold(by_col[k][i]->text) < fold(by_col[k][i + 1]->text);
    if (sorted * 20 >= (by_col[k].size() - 1) * 17) return Verdict::kOther;
  }
  // A table of contents without leaders: section numbers, titles, page numbers rising. The
  // page's running head ("CONTENTS") may stand in the page-number column.
  {
    const auto& pages = by_col[n - 1];
    size_t refs = 0;
    bool rising = true;
    long previous = -1;
    for (const Cell* c : pages) {
      if (!is_page_ref(c->text)) continue;
      ++refs;
      const long v = std::atol(c->text.c_str());
      if (v < previous) rising = false;
      previous = v;
    }
    rising = rising && refs >= 4 && refs * 10 >= pages.size() * 9 - 9;
    size_t numbered = 0;
    for (const Cell* c : by_col[0]) {
      const std::string& t = c->text;
      numbered += !t.empty() && std::isdigit(static_cast<unsigned char>(t[0])) && t.find('.') != std::string::npos;
    }
    if (rising && numbered * 2 >= by_col[0].size()) return Verdict::kOther;
  }
  (void)line_h;
  return Verdict::kTable;
}

bool reads_as_table(const std::vector<Row>& rows, size_t first, size_t last, const std::vector<Column>& cols,
                    float line_h) {
  return judge(rows, first, last, cols, line_h) == Verdict::kTable;
}

// Code: braces that open or close blocks, or code marks in a good part of the lines.
bool block_is_code(const std::vector<Row>& rows, size_t first, size_t last) {
  size_t braces = 0, code = 0, total = 0;
  for (size_t r = first; r <= last; ++r)
    for (const auto& c : rows[r].cells) {
      std::string_view t = c.text;
      while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
      braces += !t.empty() && (t.back() == '{' || t.front() == '}');
      code += looks_like_code(t);
      ++total;
    }
  return braces >= 2 || code * 10 >= total * 3;
}

// A grammar: productions ("name ::= ...", which the recognizer often reads as ":=") on a tenth
// of the lines or more, their alternatives set down the lines below them.
bool is_production(std::string_view t) { return t.find(":=") != std::string_view::npos; }

bool block_is_grammar(const std::vector<Row>& rows, size_t first, size_t last) {
  size_t productions = 0, total = 0;
  for (size_t r = first; r <= last; ++r)
    for (const Cell& c : rows[r].cells) {
      productions += is_production(c.text);
      ++total;
    }
  return productions >= 2 && productions * 10 >= total;
}

// An index set in columns: terms followed by their page numbers (", 146"), on the term's own
// line or on the indented lines of its subentries below it. The page numbers follow a comma and
// a space, so that figures with thousands separators are no page numbers.
bool ends_with_index_refs(std::string_view t) {
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  size_t i = t.size(), numbers = 0;
  while (i > 0) {
    size_t j = i;
    while (j > 0 && std::isdigit(static_cast<unsigned char>(t[j - 1]))) --j;
    if (j == i || i - j > 4 || j < 3 || t[j - 1] != ' ' || t[j - 2] != ',') break;
    ++numbers;
    i = j - 2;
  }
  return numbers > 0 && std::any_of(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(i),
                                    [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; });
}

bool block_is_index(const std::vector<Row>& rows, size_t first, size_t last, float line_h) {
  size_t refs = 0, heads = 0, total = 0;
  for (size_t r = first; r <= last; ++r)
    for (const Cell& c : rows[r].cells) {
      ++total;
      if (ends_with_index_refs(c.text)) {
        ++refs;
        continue;
      }
      // A term whose subentries follow, indented under it, on the next rows.
      bool head = false;
      for (size_t s = r + 1; s <= std::min(last, r + 2) && !head; ++s)
        for (const Cell& d : rows[s].cells)
          head = head || (d.x0 >= c.x0 + 0.5f * line_h && d.x0 <= c.x0 + 4.0f * line_h && d.x0 < c.x1);
      heads += head;
    }
  return total >= 8 && refs * 3 >= total && (refs + heads) * 5 >= total * 4;
}

FoundTable table_of_rows(const std::vector<Row>& rows, size_t first, size_t last, FoundKind kind, float score) {
  float x0 = 1e30f, x1 = -1e30f;
  for (size_t r = first; r <= last; ++r)
    for (const auto& c : rows[r].cells) {
      x0 = std::min(x0, c.x0);
      x1 = std::max(x1, c.x1);
    }
  return FoundTable{static_cast<int>(std::floor(x0)), static_cast<int>(std::floor(rows[first].y0)),
                    static_cast<int>(std::ceil(x1)), static_cast<int>(std::ceil(rows[last].y1)), kind, score};
}

int64_t area(const FoundTable& t) {
  return static_cast<int64_t>(std::max(0, t.x1 - t.x0)) * std::max(0, t.y1 - t.y0);
}

int64_t intersection(int ax0, int ay0, int ax1, int ay1, int bx0, int by0, int bx1, int by1) {
  const int64_t w = std::min(ax1, bx1) - std::max(ax0, bx0);
  const int64_t h = std::min(ay1, by1) - std::max(ay0, by0);
  return w > 0 && h > 0 ? w * h : 0;
}

int64_t intersection(const FoundTable& a, const FoundTable& b) {
  return intersection(a.x0, a.y0, a.x1, a.y1, b.x0, b.y0, b.x1, b.y1);
}

// ---------------------------------------------------------------- rules

struct Segment {
  int x0, y0, x1, y1;
};

std::vector<Segment> rule_segments(const cv::Mat& binary, cv::Size kernel) {
  cv::Mat opened;
  cv::morphologyEx(binary, opened, cv::MORPH_OPEN, cv::getStructuringElement(cv::MORPH_RECT, kernel));
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(opened, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
  std::vector<Segment> out;
  out.reserve(contours.size());
  for (const auto& c : contours) {
    const cv::Rect r = cv::boundingRect(c);
    out.push_back(Segment{r.x, r.y, r.x + r.width - 1, r.y + r.height - 1});
  }
  return out;
}

bool touches(const Segment& h, const Segment& v, int tol) {
  return v.x0 <= h.x1 + tol && v.x1 >= h.x0 - tol && h.y0 <= v.y1 + tol && h.y1 >= v.y0 - tol;
}

// Distinct positions of `values`, merging those within `tol`.
size_t distinct(std::vector<int> values, int tol) {
  std::sort(values.begin(), values.end());
  size_t n = 0;
  int last = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i == 0 || values[i] - last > tol) ++n;
    last = values[i];
  }
  return n;
}

size_t find_root(std::vector<size_t>& parent, size_t i) {
  while (parent[i] != i) i = parent[i] = parent[parent[i]];
  return i;
}

std::vector<FinderLine> lines_within(const std::vector<FinderLine>& lines, float x0, float y0, float x1, float y1) {
  std::vector<FinderLine> out;
  for (const auto& l : lines) {
    const float cx = 0.5f * (l.x0 + l.x1), cy = 0.5f * (l.y0 + l.y1);
    if (cx >= x0 && cx <= x1 && cy >= y0 && cy <= y1) out.push_back(l);
  }
  return out;
}

// Line numbers set in a margin beside prose (a manuscript's, a listing's) are no column of a
// table: a narrow band of counting numbers, each one more than the last for the most part,
// clear of every other line across their rows, which run on as prose.
std::vector<FinderLine> without_margin_numbers(const std::vector<FinderLine>& lines, float h) {
  const auto is_number = [](const std::string& t) {
    return !t.empty() && t.size() <= 4 &&
           std::all_of(t.begin(), t.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
  };
  std::vector<size_t> numbers;
  for (size_t i = 0; i < lines.size(); ++i)
    if (is_number(lines[i].text)) numbers.push_back(i);
  if (numbers.size() < 5) return lines;
  std::sort(numbers.begin(), numbers.end(), [&](size_t a, size_t b) { return lines[a].x1 < lines[b].x1; });
  std::vector<bool> drop(lines.size(), false);
  bool any = false;
  for (size_t a = 0, b = 0; a < numbers.size(); a = b) {
    // A band: right edges within a line height of the first (numbers are set flush right).
    while (b < numbers.size() && lines[numbers[b]].x1 - lines[numbers[a]].x1 <= h) ++b;
    if (b - a < 5) continue;
    std::vector<size_t> band(numbers.begin() + static_cast<std::ptrdiff_t>(a), numbers.begin() + static_cast<std::ptrdiff_t>(b));
    std::sort(band.begin(), band.end(), [&](size_t i, size_t j) { return lines[i].y0 < lines[j].y0; });
    size_t steps = 0;
    for (size_t k = 0; k + 1 < band.size(); ++k)
      steps += std::atol(lines[band[k + 1]].text.c_str()) == std::atol(lines[band[k]].text.c_str()) + 1;
    if (steps * 5 < (band.size() - 1) * 4) continue;
    float bx0 = 1e30f, bx1 = -1e30f, by0 = 1e30f, by1 = -1e30f;
    for (const size_t i : band) {
      bx0 = std::min(bx0, lines[i].x0);
      bx1 = std::max(bx1, lines[i].x1);
      by0 = std::min(by0, lines[i].y0);
      by1 = std::max(by1, lines[i].y1);
    }
    // A number the recognizer misread ("I11") stands in the band too.
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].text.size() <= 4 && lines[i].y0 >= by0 && lines[i].y1 <= by1 && lines[i].x0 >= bx0 - h &&
          lines[i].x1 <= bx1 + 0.5f * h && std::find(band.begin(), band.end(), i) == band.end())
        band.push_back(i);
    bool left = true, right = true;
    std::vector<float> lengths;
    for (size_t i = 0; i < lines.size(); ++i) {
      const FinderLine& l = lines[i];
      if (std::find(band.begin(), band.end(), i) != band.end() || l.y1 < by0 || l.y0 > by1) continue;
      left = left && l.x0 >= bx1 + h;
      right = right && l.x1 <= bx0 - h;
      lengths.push_back(static_cast<float>(l.text.size()));
    }
    if (!(left || right) || lengths.size() < band.size() / 2 || median(lengths) < 30.0f) continue;
    for (const size_t i : band) drop[i] = true;
    any = true;
  }
  if (!any) return lines;
  std::vector<FinderLine> kept;
  kept.reserve(lines.size());
  for (size_t i = 0; i < lines.size(); ++i)
    if (!drop[i]) kept.push_back(lines[i]);
  return kept;
}

}  // namespace

std::vector<FoundTable> find_unruled_tables(const std::vector<FinderLine>& page_lines, int page_cols) {
  std::vector<FoundTable> found;
  const std::vector<FinderLine> lines = without_margin_numbers(page_lines, line_height(page_lines));
  const float h = line_height(lines);
  if (lines.size() < 6 || !(h > 0.0f)) return found;
  // Detected lines already end at wide word gaps; a gap of half a line between two of them,
  // kept down the rows, is a gutter.
  const float gutter = std::max(0.45f * h, 0.004f * static_cast<float>(std::max(page_cols, 1)));
  const std::vector<Row> rows = build_rows(lines, gutter);
  // Blocks of rows no further apart than a blank line.
  size_t start = 0;
  while (start < rows.size()) {
    size_t end = start;
    while (end + 1 < rows.size() && rows[end + 1].y0 - rows[end].y1 <= 1.6f * h) ++end;
    // A line of prose from the left edge across most of the block ends a table: a cell's
    // second line stays in its column. The edge is that of the rows in columns, where there are
    // such: a heading set out into the margin does not move it.
    float left = 1e30f, right = -1e30f, edge = 1e30f;
    for (size_t r = start; r <= end; ++r)
      for (const auto& c : rows[r].cells) {
        left = std::min(left, c.x0);
        right = std::max(right, c.x1);
        if (rows[r].cells.size() >= 2) edge = std::min(edge, c.x0);
      }
    if (edge > right) edge = left;
    for (size_t r = start; r < end; ++r)
      if (rows[r].cells.size() == 1 && rows[r].cells[0].x0 - edge <= 1.5f * h &&
          rows[r].cells[0].x1 - rows[r].cells[0].x0 >= 0.6f * (right - left)) {
        end = r;
        break;
      }
    // A block that reads as contents, an index, code, a list or prose as a whole holds no
    // table: a few of its rows would pass on their own.
    size_t first_multi = start, last_multi = end;
    while (first_multi < end && rows[first_multi].cells.size() < 2) ++first_multi;
    while (last_multi > first_multi && rows[last_multi].cells.size() < 2) --last_multi;
    if (block_is_code(rows, start, end) || block_is_grammar(rows, start, end) || block_is_index(rows, start, end, h)) {
      start = end + 1;
      continue;
    }
    if (last_multi >= first_multi + 2) {
      const std::vector<Column> cols = find_columns(rows, first_multi, last_multi, gutter);
      if (cols.size() >= 2 && judge(rows, first_multi, last_multi, cols, h) == Verdict::kOther) {
        start = end + 1;
        continue;
      }
    }
    // Inside a block, the longest runs that read as a table, from a multi-cell row to one.
    size_t a = start;
    while (a <= end) {
      if (rows[a].cells.size() < 2) {
        ++a;
        continue;
      }
      size_t best_b = a;
      std::vector<Column> best_cols;
      for (size_t b = end; b >= a + 2 && b <= end; --b) {
        if (rows[b].cells.size() < 2) continue;
        std::vector<Column> cols = find_columns(rows, a, b, gutter);
        if (cols.size() >= 2 && reads_as_table(rows, a, b, cols, h)) {
          best_b = b;
          best_cols = std::move(cols);
          break;
        }
      }
      if (best_b > a) {
        // The last row's further lines, which stay clear of the first column, are the row's.
        while (best_b < end && best_cols.size() >= 2 &&
               rows[best_b + 1].y0 - rows[best_b].y1 <= 0.5f * h &&
               std::all_of(rows[best_b + 1].cells.begin(), rows[best_b + 1].cells.end(),
                           [&](const Cell& c) { return c.x0 >= best_cols[1].x0 - 0.5f * gutter; }))
          ++best_b;
        // A little of the page around the lines: the structure model reads a table with its
        // margins better than one cut at its text.
        FoundTable t = table_of_rows(rows, a, best_b, FoundKind::kUnruled, 0.5f);
        const int pad_x = static_cast<int>(0.8f * h), pad_y = static_cast<int>(0.4f * h);
        t.x0 = std::max(0, t.x0 - pad_x);
        t.y0 = std::max(0, t.y0 - pad_y);
        t.x1 = page_cols > 0 ? std::min(page_cols - 1, t.x1 + pad_x) : t.x1 + pad_x;
        t.y1 += pad_y;
        found.push_back(t);
        a = best_b + 1;
      } else {
        ++a;
      }
    }
    start = end + 1;
  }
  return found;
}

bool lines_read_as_other(const std::vector<FinderLine>& lines, int page_cols) {
  const float h = line_height(lines);
  if (lines.size() < 4 || !(h > 0.0f)) return false;
  const float gutter = std::max(0.45f * h, 0.004f * static_cast<float>(std::max(page_cols, 1)));
  const std::vector<Row> rows = build_rows(lines, gutter);
  if (rows.size() < 3) return false;
  const size_t last = rows.size() - 1;
  if (block_is_code(rows, 0, last) || block_is_index(rows, 0, last, h)) return true;
  // A grammar, counted by lines: the detector sets ":=" apart as a line of its own or not.
  const size_t productions = static_cast<size_t>(
      std::count_if(lines.begin(), lines.end(), [](const FinderLine& l) { return is_production(l.text); }));
  if (productions >= 2 && productions * 10 >= lines.size()) return true;
  const std::vector<Column> cols = find_columns(rows, 0, last, gutter);
  if (cols.size() < 2) {
    // One column: prose whose lines run on, or the names of a list of options whose
    // descriptions lie outside the region. Other short words may be a table's narrow cells that
    // the detector read as whole lines, so they stay.
    size_t multi = 0, options = 0, cells = 0;
    std::vector<float> lengths;
    for (const Row& r : rows) {
      multi += r.cells.size() >= 2;
      for (const Cell& c : r.cells) {
        lengths.push_back(static_cast<float>(c.text.size()));
        options += c.text.size() >= 2 && c.text[0] == '-' &&
                   (c.text[1] == '-' || std::isalnum(static_cast<unsigned char>(c.text[1])) != 0);
        ++cells;
      }
    }
    if (rows.size() < 4 || multi > 0) return false;
    return median(lengths) >= 40.0f || options * 5 >= cells * 4;
  }
  return judge(rows, 0, last, cols, h) == Verdict::kOther;
}

std::vector<FoundTable> find_ruled_tables(const cv::Mat& page, const std::vector<FinderLine>& lines) {
  std::vector<FoundTable> found;
  if (page.empty() || page.depth() != CV_8U) return found;
  cv::Mat grey;
  if (page.channels() == 3)
    cv::cvtColor(page, grey, cv::COLOR_BGR2GRAY);
  else if (page.channels() == 1)
    grey = page;
  else
    return found;
  float h = line_height(lines);
  if (!(h > 0.0f)) h = std::max(8.0f, static_cast<float>(grey.rows) / 80.0f);
  cv::Mat binary;
  // Dark strokes only: tinted backgrounds of code boxes and shaded rows stay out.
  cv::threshold(grey, binary, 150, 255, cv::THRESH_BINARY_INV);
  const int hlen = std::max(static_cast<int>(4.0f * h), grey.cols / 30);
  const int vlen = std::max(static_cast<int>(1.5f * h), 12);
  std::vector<Segment> hs = rule_segments(binary, cv::Size(hlen, 1));
  std::vector<Segment> vs = rule_segments(binary, cv::Size(1, vlen));
  const int thick = std::max(3, static_cast<int>(0.4f * h));
  std::erase_if(hs, [&](const Segment& s) { return s.y1 - s.y0 + 1 > thick; });
  std::erase_if(vs, [&](const Segment& s) { return s.x1 - s.x0 + 1 > thick; });
  if (hs.empty()) return found;

  // Grids: rules that touch, gathered into groups.
  const size_t nh = hs.size(), nv = vs.size();
  std::vector<size_t> parent(nh + nv);
  std::iota(parent.begin(), parent.end(), size_t{0});
  const int tol = std::max(2, static_cast<int>(0.15f * h));
  for (size_t i = 0; i < nh; ++i)
    for (size_t j = 0; j < nv; ++j)
      if (touches(hs[i], vs[j], tol)) parent[find_root(parent, i)] = find_root(parent, nh + j);
  std::vector<bool> in_grid(nh, false);
  for (size_t root = 0; root < nh + nv; ++root) {
    if (find_root(parent, root) != root) continue;
    std::vector<int> ys, xs;
    int x0 = INT32_MAX, y0 = INT32_MAX, x1 = INT32_MIN, y1 = INT32_MIN;
    for (size_t i = 0; i < nh + nv; ++i) {
      if (find_root(parent, i) != root) continue;
      const Segment& s = i < nh ? hs[i] : vs[i - nh];
      (i < nh ? ys : xs).push_back(i < nh ? (s.y0 + s.y1) / 2 : (s.x0 + s.x1) / 2);
      x0 = std::min(x0, s.x0);
      y0 = std::min(y0, s.y0);
      x1 = std::max(x1, s.x1);
      y1 = std::max(y1, s.y1);
    }
    if (distinct(ys, tol) < 3 || distinct(xs, tol) < 3) continue;
    // Cells tall enough for a line of text, and text inside.
    if (static_cast<float>(y1 - y0) < 2.0f * h || lines_within(lines, static_cast<float>(x0), static_cast<float>(y0),
                                                                static_cast<float>(x1), static_cast<float>(y1))
                                                       .size() < 4)
      continue;
    found.push_back(FoundTable{x0, y0, x1, y1, FoundKind::kGrid, 0.8f});
    for (size_t i = 0; i < nh; ++i)
      if (find_root(parent, i) == root) in_grid[i] = true;
  }

  // A top rule and a bottom rule of one width (a header rule between them, or none) with
  // lines in columns between them.
  std::vector<Segment> free_rules;
  for (size_t i = 0; i < nh; ++i)
    if (!in_grid[i]) free_rules.push_back(hs[i]);
  std::sort(free_rules.begin(), free_rules.end(), [](const Segment& a, const Segment& b) { return a.y0 < b.y0; });
  std::vector<bool> used(free_rules.size(), false);
  for (size_t i = 0; i < free_rules.size(); ++i) {
    if (used[i]) continue;
    const Segment& top = free_rules[i];
    const int width = top.x1 - top.x0;
    const int slack = std::max(tol, width / 50);
    // The furthest rule of the same extent below, with no blank stretch of text-free page
    // between consecutive rules that is taller than the table's lines would leave.
    size_t last = i;
    for (size_t j = i + 1; j < free_rules.size(); ++j) {
      const Segment& s = free_rules[j];
      if (std::abs(s.x0 - top.x0) > slack || std::abs(s.x1 - top.x1) > slack) continue;
      const auto between = lines_within(lines, static_cast<float>(top.x0), static_cast<float>(free_rules[last].y1),
                                        static_cast<float>(top.x1), static_cast<float>(s.y0));
      if (between.empty() && static_cast<float>(s.y0 - free_rules[last].y1) > 3.0f * h) break;
      last = j;
    }
    if (last == i) continue;
    const Segment& bottom = free_rules[last];
    const auto inside = lines_within(lines, static_cast<float>(top.x0) - h, static_cast<float>(top.y1),
                                     static_cast<float>(top.x1) + h, static_cast<float>(bottom.y0));
    if (inside.size() < 4) continue;
    const float gutter = std::max(0.45f * h, 0.004f * static_cast<float>(grey.cols));
    const std::vector<Row> rows = build_rows(inside, gutter);
    if (rows.size() < 3) continue;
    const std::vector<Column> cols = find_columns(rows, 0, rows.size() - 1, gutter);
    if (cols.size() < 2 || !reads_as_table(rows, 0, rows.size() - 1, cols, h)) continue;
    // Many rules with few rows between them are the grid of a chart, not rules of a table:
    // the bands of a table ruled row by row each hold a row of cells.
    size_t bands = 0, filled = 0;
    for (size_t k = i, next = i + 1; next <= last; ++next) {
      const Segment& s = free_rules[next];
      if (std::abs(s.x0 - top.x0) > slack || std::abs(s.x1 - top.x1) > slack) continue;
      ++bands;
      for (const Row& r : rows)
        if (r.cells.size() >= 2 && r.y0 >= static_cast<float>(free_rules[k].y0) &&
            r.y1 <= static_cast<float>(s.y1)) {
          ++filled;
          break;
        }
      k = next;
    }
    if (bands >= 3 && filled * 10 < bands * 6) continue;
    for (size_t k = i; k <= last; ++k) used[k] = true;
    found.push_back(FoundTable{top.x0, top.y0, top.x1, bottom.y1, FoundKind::kRuled, 0.7f});
  }
  return found;
}

std::vector<FoundTable> find_tables(const cv::Mat& page, const std::vector<FinderLine>& lines) {
  std::vector<FoundTable> found = find_ruled_tables(page, lines);
  int cols = page.empty() ? 0 : page.cols;
  if (cols == 0)
    for (const auto& l : lines) cols = std::max(cols, static_cast<int>(l.x1));
  const size_t ruled = found.size();
  for (const FoundTable& t : find_unruled_tables(lines, cols)) {
    bool overlaps = false;
    for (size_t i = 0; i < ruled; ++i) overlaps = overlaps || intersection(t, found[i]) * 4 > std::min(area(t), area(found[i]));
    if (!overlaps) found.push_back(t);
  }
  return found;
}

int unmake_model_tables(std::vector<LayoutBox>& layout, const std::vector<FinderLine>& lines,
                        const std::vector<FoundTable>& found, int page_cols) {
  constexpr int32_t kTextLabel = 22;
  int turned = 0;
  for (LayoutBox& r : layout) {
    if (r.label != kTableLabel || r.source != kFromModel) continue;
    int x0 = INT32_MAX, y0 = INT32_MAX, x1 = INT32_MIN, y1 = INT32_MIN;
    for (const auto& p : r.box) {
      x0 = std::min(x0, p[0]);
      y0 = std::min(y0, p[1]);
      x1 = std::max(x1, p[0]);
      y1 = std::max(y1, p[1]);
    }
    const FoundTable region{x0, y0, x1, y1, FoundKind::kUnruled, 0.0f};
    const bool ruled = std::any_of(found.begin(), found.end(), [&](const FoundTable& t) {
      return t.kind != FoundKind::kUnruled && intersection(t, region) * 4 > std::min(area(t), area(region));
    });
    if (ruled || area(region) <= 0) continue;
    const std::vector<FinderLine> inside = lines_within(lines, static_cast<float>(x0), static_cast<float>(y0),
                                                        static_cast<float>(x1), static_cast<float>(y1));
    if (!lines_read_as_other(inside, page_cols)) continue;
    r.label = kTextLabel;
    r.source = kFromFinder;
    ++turned;
  }
  return turned;
}

int merge_found_tables(std::vector<LayoutBox>& layout, const std::vector<FoundTable>& found) {
  const auto bounds = [](const LayoutBox& r) {
    std::array<int, 4> b = {INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
    for (const auto& p : r.box) {
      b[0] = std::min(b[0], p[0]);
      b[1] = std::min(b[1], p[1]);
      b[2] = std::max(b[2], p[0]);
      b[3] = std::max(b[3], p[1]);
    }
    return b;
  };
  const auto region_area = [](const std::array<int, 4>& b) {
    return static_cast<int64_t>(std::max(0, b[2] - b[0])) * std::max(0, b[3] - b[1]);
  };
  // The model takes monospaced tables for pictures and ruled grids for formulas, so those
  // labels give way to a found table like text does. Code (`algorithm`) is never overruled,
  // and neither is a picture or chart under a table that only rules delimit: the gridlines of
  // a chart with its legend beside them look like that.
  // Nor does a picture give way to text in columns that fills only a part of its height: that
  // is the text of a screenshot or a diagram, where a table taken for a picture fills it.
  const auto vetoes = [](int32_t label, const FoundTable& t, const std::array<int, 4>& b) {
    const bool picture = label == 3 || label == 9 || label == 13 || label == 14 || label == 20;
    if (label == 1) return true;
    if (!picture) return false;
    return t.kind == FoundKind::kRuled ||
           (t.kind == FoundKind::kUnruled && static_cast<int64_t>(t.y1 - t.y0) * 10 < static_cast<int64_t>(b[3] - b[1]) * 6);
  };
  const auto gives_way = [](int32_t label) {
    return label == 0 || label == 2 || label == 3 || label == 4 || label == 5 || label == 14 || label == 16 ||
           label == 17 || label == 18 || label == 19 || label == 22;
  };

  std::vector<LayoutBox> added;
  std::vector<bool> drop(layout.size(), false);
  for (const FoundTable& t : found) {
    const int64_t t_area = area(t);
    if (t_area <= 0) continue;
    bool skip = false;
    for (const LayoutBox& r : layout) {
      const auto b = bounds(r);
      const int64_t inter = intersection(t.x0, t.y0, t.x1, t.y1, b[0], b[1], b[2], b[3]);
      if (r.label == kTableLabel && inter * 10 >= std::min(t_area, std::max<int64_t>(region_area(b), 1)) * 3) skip = true;
      if (vetoes(r.label, t, b) && inter * 2 >= t_area) skip = true;
    }
    for (const LayoutBox& r : added) {
      const auto b = bounds(r);
      if (intersection(t.x0, t.y0, t.x1, t.y1, b[0], b[1], b[2], b[3]) * 10 >= t_area * 3) skip = true;
    }
    if (skip) continue;
    for (size_t i = 0; i < layout.size(); ++i) {
      const auto b = bounds(layout[i]);
      const int64_t a = region_area(b);
      if (gives_way(layout[i].label) && a > 0 &&
          intersection(t.x0, t.y0, t.x1, t.y1, b[0], b[1], b[2], b[3]) * 10 >= a * 6)
        drop[i] = true;
    }
    LayoutBox region;
    region.label = kTableLabel;
    region.score = t.score;
    region.box = Box{Point{t.x0, t.y0}, Point{t.x1, t.y0}, Point{t.x1, t.y1}, Point{t.x0, t.y1}};
    region.order = -1;
    region.source = kFromFinder;
    added.push_back(region);
  }
  if (added.empty()) return 0;

  // New indices: the added regions first, then the kept ones; a dropped region's children
  // move to its nearest kept ancestor.
  const int32_t shift = static_cast<int32_t>(added.size());
  std::vector<int32_t> index(layout.size(), -1);
  int32_t next = shift;
  for (size_t i = 0; i < layout.size(); ++i)
    if (!drop[i]) index[i] = next++;
  const auto kept_ancestor = [&](int32_t parent) {
    for (size_t guard = 0; parent >= 0 && static_cast<size_t>(parent) < layout.size() && guard < layout.size(); ++guard) {
      if (!drop[static_cast<size_t>(parent)]) return index[static_cast<size_t>(parent)];
      parent = layout[static_cast<size_t>(parent)].parent_id;
    }
    return int32_t{-1};
  };
  std::vector<LayoutBox> merged = std::move(added);
  for (size_t i = 0; i < layout.size(); ++i) {
    if (drop[i]) continue;
    LayoutBox r = layout[i];
    r.parent_id = kept_ancestor(r.parent_id);
    merged.push_back(r);
  }
  layout = std::move(merged);
  return shift;
}

}  // namespace norva_ocr::layout
