// Tables read on real pages (fixtures made with bench/table_fixture.py: the structure model's
// cells for a table region, the text lines the engine read around it, and the PDF's own words,
// which answer when part of a line is read again).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "analysis/table/table_postprocess.hpp"
#include "pipeline/unified/table_crop.hpp"
#include "support/paths.hpp"

namespace norva_ocr::table {
namespace {

struct Fixture {
  StructureResult structure;
  std::vector<OCRResultItem> items;
  std::vector<OCRResultItem> words;
  Box region{}, crop{};
};

Box box_of(const nlohmann::json& b) {
  return box_from_bounds(b.at(0).get<int32_t>(), b.at(1).get<int32_t>(), b.at(2).get<int32_t>(),
                         b.at(3).get<int32_t>());
}

std::vector<OCRResultItem> read_items(const nlohmann::json& list) {
  std::vector<OCRResultItem> out;
  for (const auto& i : list) {
    OCRResultItem it;
    it.text = i.at("text").get<std::string>();
    it.confidence = 0.9f;
    it.box = box_of(i.at("box"));
    out.push_back(std::move(it));
  }
  return out;
}

Fixture load(const std::string& name) {
  std::ifstream in(norva_test::source_dir() + "/tests/analysis/table/data/" + name);
  EXPECT_TRUE(in.good()) << name;
  const nlohmann::json doc = nlohmann::json::parse(in);
  Fixture f;
  f.structure.tokens = doc.at("tokens").get<std::vector<std::string>>();
  f.structure.cell_quads = doc.at("quads").get<std::vector<std::array<int, 8>>>();
  f.structure.origin_x = doc.at("origin").at(0).get<int32_t>();
  f.structure.origin_y = doc.at("origin").at(1).get<int32_t>();
  f.structure.score = 0.9f;
  f.items = read_items(doc.at("items"));
  f.words = read_items(doc.at("words"));
  f.region = box_of(doc.at("region"));
  f.crop = box_of(doc.at("crop"));
  return f;
}

// Reads a box as the PDF has it: the words centred in it, left to right.
CellRecognizerFn pdf_reader(const std::vector<OCRResultItem>& words) {
  return [words](const std::vector<Box>& boxes) {
    std::vector<backend::RecResult> out;
    for (const Box& b : boxes) {
      const auto [x0, y0, x1, y1] = box_bounds(b);
      std::vector<const OCRResultItem*> in;
      for (const OCRResultItem& w : words) {
        const auto [wx0, wy0, wx1, wy1] = box_bounds(w.box);
        const int32_t cx = (wx0 + wx1) / 2, cy = (wy0 + wy1) / 2;
        if (cx >= x0 && cx <= x1 && cy >= y0 && cy <= y1) in.push_back(&w);
      }
      std::sort(in.begin(), in.end(), [](auto* a, auto* b) { return a->box[0][0] < b->box[0][0]; });
      std::string text;
      for (const OCRResultItem* w : in) text += (text.empty() ? "" : " ") + w->text;
      out.emplace_back(text, text.empty() ? 0.0f : 0.9f);
    }
    return out;
  };
}

// The table as the engine reads it: the region grown over the rows that line up with it, the
// lines centred in it, the crop's cells.
std::vector<std::vector<std::string>> read_rows(const Fixture& f, bool with_reader = true) {
  const Box region = pipeline::detail::grow_to_aligned_rows(f.region, f.items);
  const std::vector<OCRResultItem> inside = pipeline::detail::items_in_regions({region}, f.items);
  const backend::TableResult r =
      slanext_postprocess_region(f.structure, inside, f.crop, with_reader ? pdf_reader(f.words) : CellRecognizerFn{});
  std::vector<std::vector<std::string>> rows;
  for (const backend::TableCell& c : r.cells) {
    if (c.row < 0) continue;
    if (static_cast<size_t>(c.row) >= rows.size()) rows.resize(static_cast<size_t>(c.row) + 1);
    auto& row = rows[static_cast<size_t>(c.row)];
    if (static_cast<size_t>(c.col) >= row.size()) row.resize(static_cast<size_t>(c.col) + 1);
    row[static_cast<size_t>(c.col)] = c.text;
  }
  return rows;
}

// The first cell of each row, and the row whose first cell is `key` (empty when none is).
std::vector<std::string> first_cells(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.empty() ? "" : r[0]);
  return out;
}
std::vector<std::string> row_of(const std::vector<std::vector<std::string>>& rows, const std::string& key) {
  for (const auto& r : rows)
    if (!r.empty() && r[0] == key) return r;
  return {};
}

// A 27-row table of functions (glpk-doc's GMPL manual, page 14) whose second column wraps
// three times: the structure model gives each wrapped line a row of its own and its rows drift
// above the text down the table. Each function keeps one row, its description whole and in
// the page's order, and no two functions share a row.
TEST(TableRows, WrappedCellsOfALongTableJoinTheirRow) {
  const auto rows = read_rows(load("gmpl_functions.json"));
  const std::vector<std::string> functions{
      "abs(x)",    "atan(x)",  "atan(y,x)",   "card(X)",     "ceil(x)",        "cos(x)",        "exp(x)",
      "floor(x)",  "gmtime()", "length(s)",   "1og(x)",      "1og10(x)",       "round(x)",      "round(x, n)",
      "sin(x)",    "sqrt(x)",  "str2time(s, f)", "tan(x)",   "trunc(x)",       "trunc(x, n)",   "Irand224()",
      "UniformO1()", "Uniform(a, b)", "Normal01()", "Normal(µ, σ)"};
  std::vector<std::string> seen;
  for (const std::string& f : first_cells(rows))
    if (std::find(functions.begin(), functions.end(), f) != functions.end()) seen.push_back(f);
  EXPECT_EQ(seen, functions);  // each once, in order: no row merged, none doubled
  struct Case {
    const char* function;
    const char* description;
  };
  for (const Case& c : {
           Case{"atan(y,x)",
                "arctan y/x, principal value of the arc tangent of y/x (in radians). In this case the signs of both "
                "arguments y and x are used to determine the quadrant of the resultant value"},
           Case{"gmtime()",
                "the number of seconds elapsed since 00:00:00 Jan 1, 1970, Coordinated Universal Time (for details "
                "see Section B.1, page 56)"},
           Case{"str2time(s, f)",
                "converting character string s to calendar time (for details see Section B.2, page 56)"},
           // Below the wrapped cells the rows stay in step with the text.
           Case{"tan(x)", "tan x, tangent of x (in radians)"},
           Case{"trunc(x)", "truncating x to nearest integer"},
           Case{"Normal(µ, σ)", "generating Gaussian pseudo-random variate with given µ and σ"},
       }) {
    const auto row = row_of(rows, c.function);
    ASSERT_EQ(row.size(), 2u) << c.function;
    EXPECT_EQ(row[1], c.description) << c.function;
  }
}

// A four-column table (glpk-doc's graphs manual, page 58) where the detector missed the
// one-letter key "J": its row's first cell is empty until the re-read finds the letter, and a
// value under a value ("5" under "5", "H" under "H") would have fitted beside it, so the row is
// no wrapped line of the row above and keeps its place.
TEST(TableRows, ARowWithAKeyTheDetectorMissedIsNoContinuation) {
  const auto rows = read_rows(load("graphs_critical_path.json"));
  EXPECT_EQ(row_of(rows, "I"), (std::vector<std::string>{"I", "Install cabinets", "5", "H"}));
  EXPECT_EQ(row_of(rows, "J"), (std::vector<std::string>{"J", "Paint", "5", "H"}));
  EXPECT_EQ(rows.size(), 14u);
}

// A ruled-off table of three columns (glpk-doc's GLPK manual, page 20) whose rows the
// detector read as one line each, across all three columns. Each line is cut at the gaps over
// the column boundaries, and each part goes to its cell.
TEST(TableRows, ALineAcrossColumnBoundariesIsCutAtTheGapsBetweenItsWords) {
  const Fixture f = load("glpk_row_bounds.json");
  const std::vector<std::vector<std::string>> expected{
      {"Type", "Bounds", "Comment"},
      {"GLP_FR", "-∞ < x < +∞", "Free (unbounded) variable"},
      {"GLP_LO", "lb ≤ x < +∞", "Variable with lower bound"},
      {"GLP_UP", "−∞ < x ≤ ub", "Variable with upper bound"},
      {"GLP_DB", "lb ≤ x ≤ ub", "Double-bounded variable"},
      {"GLP_FX", "lb = x = ub", "Fixed variable"},
  };
  EXPECT_EQ(read_rows(f), expected);
  // Without a reader to check the cut, nothing is cut: the lines stay whole.
  const auto whole = read_rows(f, false);
  ASSERT_EQ(whole.size(), expected.size());
  EXPECT_NE(std::find(whole[3].begin(), whole[3].end(), "GLP_UP −∞ < x ≤ ub Variable with upper bound"), whole[3].end());
}

// A two-column table (the X inter-client conventions, page 37) where the detector read one
// row's key and value as one line ("Do-not-propagate mask Yes"), and the model drew the first
// column's cells past the start of the second column's text. The line is cut where that text
// starts, in the gap before "Yes", not at the cells' edge, which goes through "mask".
TEST(TableRows, ALineRunningIntoTheNextColumnIsCutWhereThatColumnsTextStarts) {
  const Fixture f = load("icccm_private_attributes.json");
  const auto rows = read_rows(f);
  EXPECT_EQ(row_of(rows, "Do-not-propagate mask"), (std::vector<std::string>{"Do-not-propagate mask", "Yes"}));
  EXPECT_EQ(row_of(rows, "Override-redirect flag"), (std::vector<std::string>{"Override-redirect flag", "No"}));
}

// A table at the top of a page (the SDCC manual, page 65) under the page's running head, a
// chapter title on the left and a section on the right: the head stands in the table's two
// columns just above it, yet it is no header row of the table.
TEST(TableRows, ThePagesRunningHeadIsNoRowOfTheTableBelowIt) {
  const Fixture f = load("sdcc_defines_under_running_head.json");
  const std::vector<Box> running{box_from_bounds(180, 57, 603, 74), box_from_bounds(880, 58, 1125, 74)};
  EXPECT_EQ(box_bounds(pipeline::detail::grow_to_aligned_rows(f.region, f.items, running))[1], 112);
  // Without the layout's running-head regions the head lines up and joins.
  EXPECT_LT(box_bounds(pipeline::detail::grow_to_aligned_rows(f.region, f.items))[1], 80);
}

// A long ruled table of unit conversions (a report's front matter) whose second row the model
// read as one row holding two: each of its cells holds two text rows, "acres" over
// "acre-feet" and their figures beside them. The row splits in two, as the page has it.
TEST(TableRows, TwoRowsTheModelReadAsOneSplitWhereEveryCellHoldsBoth) {
  const Fixture f = load("erdc_conversion_rows_read_as_one.json");
  const auto rows = read_rows(f);
  EXPECT_EQ(row_of(rows, "acres"), (std::vector<std::string>{"acres", "4,046.873", "square meters"}));
  EXPECT_EQ(row_of(rows, "acre-feet"), (std::vector<std::string>{"acre-feet", "1,233.5", "cubic meters"}));
  EXPECT_EQ(row_of(rows, "angstroms"), (std::vector<std::string>{"angstroms", "0.1", "nanometers"}));
}

// A three-column table (R-intro, page 42) whose region's top edge falls through its header
// row: the header's lines are centred above the region. They stand one in each column, so the
// region grows over them and the header is read with the table; the paragraph lines above it
// cross the columns and stay out.
TEST(TableRows, AHeaderRowTheRegionsEdgeCutThroughIsReadWithTheTable) {
  const Fixture f = load("r_intro_distributions_cut.json");
  const Box grown = pipeline::detail::grow_to_aligned_rows(f.region, f.items);
  EXPECT_EQ(box_bounds(grown), (std::array<int32_t, 4>{214, 464, 863, 1015}));
  const auto rows = read_rows(f);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0], (std::vector<std::string>{"Distribution", "R name", "additional arguments"}));
  EXPECT_EQ(rows[1], (std::vector<std::string>{"beta", "beta", "shape1, shape2, ncp"}));
  // As found, the region loses the header.
  const auto cut = slanext_postprocess_region(f.structure, pipeline::detail::items_in_regions({f.region}, f.items), f.crop,
                                              pdf_reader(f.words));
  for (const backend::TableCell& c : cut.cells) EXPECT_NE(c.text, "Distribution");
}

// A reader that reads every part as the same word never matches the line cut at a space: the
// line stays whole (a cut through a word would garble it).
TEST(TableRows, NoCutWhereThePartsDoNotReadAsTheLineCutAtASpace) {
  const Fixture f = load("glpk_row_bounds.json");
  const Box region = pipeline::detail::grow_to_aligned_rows(f.region, f.items);
  const CellRecognizerFn same = [](const std::vector<Box>& boxes) {
    return std::vector<backend::RecResult>(boxes.size(), {"GLP_UP", 0.9f});
  };
  const auto r = slanext_postprocess_region(f.structure, pipeline::detail::items_in_regions({region}, f.items), f.crop, same);
  bool whole = false;
  for (const backend::TableCell& c : r.cells) whole = whole || c.text == "GLP_UP −∞ < x ≤ ub Variable with upper bound";
  EXPECT_TRUE(whole);
}

}  // namespace
}  // namespace norva_ocr::table
