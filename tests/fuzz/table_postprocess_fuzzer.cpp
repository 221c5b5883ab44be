// libFuzzer harness: a table region's structure (tokens from the structure model's vocabulary,
// any cell quads, any crop origin) and the page's text items through the table post-processing:
// cell matching, moving rows onto the lines, splitting run-together headers, dropping empty end
// rows and re-reading empty cells. Beyond sanitizer findings it checks that the HTML is built
// and that every cell of the grid has a place in it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "analysis/table/table_postprocess.hpp"

namespace {

using norva_ocr::Box;
using norva_ocr::OCRResultItem;
using norva_ocr::Point;
using norva_ocr::table::StructureResult;

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool more() const { return at < size; }
  uint8_t byte() { return at < size ? data[at++] : 0; }
  int16_t word() {
    const uint16_t lo = byte(), hi = byte();
    return static_cast<int16_t>(lo | (hi << 8));
  }
  // Mostly page-sized coordinates, now and then one at the ends of the range.
  int32_t coordinate() {
    const uint8_t kind = byte();
    if (kind == 0xFF) return INT32_MAX - byte();
    if (kind == 0xFE) return INT32_MIN + byte();
    return word() / 8;
  }
};

constexpr const char* kTokens[] = {"<tr>",  "</tr>",   "<td></td>", "<td",       " colspan=\"2\"", " colspan=\"5\"",
                                   ">",     "</td>",   "<td>",      "<thead>",   "</thead>",       "<tbody>",
                                   "</tbody>", " rowspan=\"2\"", " rowspan=\"9\"", " colspan=\"70\""};

int32_t plus(int32_t a, int32_t b) {
  const int64_t v = int64_t{a} + b;
  return static_cast<int32_t>(v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : v);
}

Box rect(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
  return Box{Point{x0, y0}, Point{x1, y0}, Point{x1, y1}, Point{x0, y1}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{data, size};
  StructureResult s;
  s.tokens = {"<html>", "<body>", "<table>"};
  const size_t token_count = in.byte() % 64;
  for (size_t i = 0; i < token_count; ++i) s.tokens.push_back(kTokens[in.byte() % std::size(kTokens)]);
  for (const char* t : {"</table>", "</body>", "</html>"}) s.tokens.push_back(t);
  const size_t quad_count = in.byte() % 48;
  for (size_t i = 0; i < quad_count; ++i) {
    std::array<int, 8> q{};
    const int32_t x0 = in.coordinate(), y0 = in.coordinate();
    const int32_t w = in.byte(), h = in.byte();
    const bool tilted = in.byte() & 1;
    q = {x0, y0, plus(x0, w), y0, plus(x0, w), plus(y0, h), x0, plus(y0, h)};
    if (tilted) q[3] = plus(q[3], in.byte() % 9), q[6] = plus(q[6], -(in.byte() % 9));
    s.cell_quads.push_back(q);
  }
  s.origin_x = in.coordinate();
  s.origin_y = in.coordinate();
  const Box region = rect(in.coordinate(), in.coordinate(), in.coordinate(), in.coordinate());
  std::vector<OCRResultItem> items;
  while (in.more() && items.size() < 64) {
    OCRResultItem it;
    const int32_t x0 = in.coordinate(), y0 = in.coordinate();
    it.box = rect(x0, y0, plus(x0, in.byte()), plus(y0, in.byte() / 4));
    it.text = std::string(1 + in.byte() % 3, static_cast<char>('a' + items.size() % 26));
    it.confidence = 0.9f;
    items.push_back(it);
  }
  const norva_ocr::table::CellRecognizerFn reader = [](const std::vector<Box>& boxes) {
    return std::vector<norva_ocr::backend::RecResult>(boxes.size(), {"re", 0.9f});
  };
  const norva_ocr::backend::TableResult r = norva_ocr::table::slanext_postprocess_region(s, items, region, reader);
  if (r.html.empty()) std::abort();
  for (const auto& cell : r.cells)
    if (cell.row_span < 1 || cell.col_span < 1) std::abort();
  return 0;
}
