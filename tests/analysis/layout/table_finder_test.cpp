// The table finder on the lines (and, for rules, the pixels) of real manual pages, and the way
// its finds join the layout model's regions.
#include "analysis/layout/table_finder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "support/paths.hpp"

namespace norva_ocr::layout {
namespace {

// Fixtures: the recognized lines of a page rendered at 150 dpi ({"page": [cols, rows],
// "lines": [[x0, y0, x1, y1, text], ...]}), and for the ruled grid the grey crop beside them.
std::string fixture_path(const std::string& name) {
  return norva_test::source_dir() + "/tests/analysis/layout/fixtures/" + name;
}

struct Page {
  int cols = 0;
  std::vector<FinderLine> lines;
};

Page load_lines(const std::string& name) {
  std::ifstream in(fixture_path(name + ".json"));
  const nlohmann::json j = nlohmann::json::parse(in);
  Page page;
  page.cols = j["page"][0].get<int>();
  for (const auto& l : j["lines"])
    page.lines.push_back(FinderLine{l[0].get<float>(), l[1].get<float>(), l[2].get<float>(), l[3].get<float>(),
                                    l[4].get<std::string>()});
  return page;
}

const FinderLine& line_starting(const Page& page, std::string_view prefix) {
  for (const auto& l : page.lines)
    if (std::string_view(l.text).substr(0, prefix.size()) == prefix) return l;
  ADD_FAILURE() << "no line starts with " << prefix;
  return page.lines.front();
}

bool holds(const FoundTable& t, const FinderLine& l) {
  const float cx = 0.5f * (l.x0 + l.x1), cy = 0.5f * (l.y0 + l.y1);
  return cx >= static_cast<float>(t.x0) && cx <= static_cast<float>(t.x1) && cy >= static_cast<float>(t.y0) &&
         cy <= static_cast<float>(t.y1);
}

TEST(TableFinder, RuledGridIsOneTableFromHeaderToLastRow) {
  const Page page = load_lines("crc_grid");
  const cv::Mat grey = cv::imread(fixture_path("crc_grid.png"), cv::IMREAD_GRAYSCALE);
  ASSERT_FALSE(grey.empty());
  const std::vector<FoundTable> ruled = find_ruled_tables(grey, page.lines);
  ASSERT_EQ(ruled.size(), 1u);
  EXPECT_EQ(ruled[0].kind, FoundKind::kGrid);
  EXPECT_TRUE(holds(ruled[0], line_starting(page, "Input")));
  EXPECT_TRUE(holds(ruled[0], line_starting(page, "Multiword")));
  EXPECT_FALSE(holds(ruled[0], line_starting(page, "Table 6")));      // the caption above
  EXPECT_FALSE(holds(ruled[0], line_starting(page, "Number of CPU")));  // the note below
  // The lines alone also read as a table there; the ruled find is the one kept.
  const std::vector<FoundTable> all = find_tables(grey, page.lines);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].kind, FoundKind::kGrid);
}

TEST(TableFinder, UnruledTableWithHeaderStopsAtTheProse) {
  const Page page = load_lines("fontconfig_header");
  const std::vector<FoundTable> found = find_tables(cv::Mat(), page.lines);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].kind, FoundKind::kUnruled);
  EXPECT_TRUE(holds(found[0], line_starting(page, "Name")));
  EXPECT_TRUE(holds(found[0], line_starting(page, "MATCH2")));
  EXPECT_FALSE(holds(found[0], line_starting(page, "Add the value")));
}

TEST(TableFinder, MultiLineCellsStayInsideTheTable) {
  const Page page = load_lines("fontconfig_multiline");
  const std::vector<FoundTable> found = find_tables(cv::Mat(), page.lines);
  ASSERT_EQ(found.size(), 1u);
  for (const char* text : {"style", "order", "none - subpixel", "font supports", "familylang, stylelang"})
    EXPECT_TRUE(holds(found[0], line_starting(page, text))) << text;
  EXPECT_FALSE(holds(found[0], line_starting(page, "Fontconfig performs")));
}

TEST(TableFinder, TwoTablesUnderTheirOwnHeadingsStayApart) {
  // Two tables of one page, each under a numbered heading set out into the margin and a
  // paragraph: the paragraph between them ends the first, though it starts right of the
  // heading.
  const Page page = load_lines("two_tables_under_headings");
  const std::vector<FoundTable> found = find_tables(cv::Mat(), page.lines);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_TRUE(holds(found[0], line_starting(page, "bin")));
  EXPECT_TRUE(holds(found[0], line_starting(page, "var")));
  for (const char* text : {"home", "lib<qual>", "(optional)", "root"})
    EXPECT_TRUE(holds(found[1], line_starting(page, text))) << text;
  for (const FoundTable& t : found) {
    EXPECT_FALSE(holds(t, line_starting(page, "3.3. Specific Options")));
    EXPECT_FALSE(holds(t, line_starting(page, "Each directory")));
  }
}

TEST(TableFinder, TermsWithWrappedDescriptionsUnderAHeaderAreATable) {
  // Shaped like a list of options (a short term, then sentences wrapping beside it), but under
  // a header row: a table of algorithms and their descriptions.
  const Page page = load_lines("terms_table_with_header");
  const std::vector<FoundTable> found = find_tables(cv::Mat(), page.lines);
  ASSERT_EQ(found.size(), 1u);
  for (const char* text : {"Algorithm", "MAC-MD5", "TC26Z-IMIT", "MAC-AEAD", "such as GCM"})
    EXPECT_TRUE(holds(found[0], line_starting(page, text))) << text;
  EXPECT_FALSE(holds(found[0], line_starting(page, "In early versions")));
}

TEST(TableFinder, PagesWithoutATableGiveNone) {
  // Lines of real pages: prose set in two columns (two prose pages side by side), a two-column
  // index, a code listing with aligned comments, a table of contents; definitions of a
  // reference manual with their kind in brackets at the margin ("[Constant Struct]",
  // "[Function]"); a binary file's layout listed field by field (size, type, name: the type
  // and size repeat down the rows); a list of command-line options with a worked example of
  // sequences side by side; an index whose subentries carry the page numbers under their terms;
  // a grammar whose "::=" the recognizer read as ":="; a manuscript's prose with its line numbers
  // in the margin; two columns of prose with commands and code between the paragraphs; contents
  // whose dot leaders the recognizer did not read, under a running head; a linker script of
  // settings ("NAME=vectors START=0x0") set in columns.
  for (const char* name :
       {"prose_two_columns", "index_page", "code_listing", "contents_page", "definition_tags", "binary_layout_listing",
        "options_with_example", "why3_index_page", "why3_grammar_page", "numbered_prose_page",
        "prose_two_columns_code", "contents_unread_leaders", "linker_script_page"}) {
    const Page page = load_lines(name);
    const std::vector<FoundTable> found = find_tables(cv::Mat(), page.lines);
    EXPECT_TRUE(found.empty()) << name << ": a table at (" << (found.empty() ? 0 : found[0].x0) << ", "
                               << (found.empty() ? 0 : found[0].y0) << ")";
  }
}

TEST(TableFinder, EmptyAndOddInputsGiveNone) {
  EXPECT_TRUE(find_tables(cv::Mat(), {}).empty());
  EXPECT_TRUE(find_ruled_tables(cv::Mat(10, 10, CV_32F, cv::Scalar(0)), {}).empty());
  EXPECT_TRUE(find_ruled_tables(cv::Mat(40, 40, CV_8UC1, cv::Scalar(255)), {}).empty());
  // Degenerate boxes are passed over.
  std::vector<FinderLine> flat(12, FinderLine{10, 10, 10, 10, "x"});
  EXPECT_TRUE(find_unruled_tables(flat, 100).empty());
}

LayoutBox region(int32_t label, int x0, int y0, int x1, int y1, int32_t parent = -1) {
  LayoutBox r;
  r.label = label;
  r.score = 0.9f;
  r.box = Box{Point{x0, y0}, Point{x1, y0}, Point{x1, y1}, Point{x0, y1}};
  r.parent_id = parent;
  return r;
}

constexpr int32_t kText = 22, kTable = 21, kTitle = 17, kAlgorithm = 1, kImage = 14;

TEST(TableFinderMerge, AddsWhereTheModelHasNoTable) {
  const FoundTable found{100, 200, 500, 400, FoundKind::kUnruled, 0.5f};
  struct Case {
    const char* what;
    std::vector<LayoutBox> layout;
    bool added;
  };
  const std::vector<Case> cases = {
      {"an empty page", {}, true},
      {"text beside it", {region(kText, 100, 450, 500, 600)}, true},
      {"a model table over it", {region(kTable, 90, 190, 510, 390)}, false},
      {"a model table over a third of it", {region(kTable, 100, 200, 500, 270)}, false},
      {"code under it", {region(kAlgorithm, 80, 180, 520, 420)}, false},
      // The model marks monospaced tables as pictures.
      {"a picture over it", {region(kImage, 90, 190, 510, 410)}, true},
  };
  for (const auto& c : cases) {
    std::vector<LayoutBox> layout = c.layout;
    const int added = merge_found_tables(layout, {found});
    EXPECT_EQ(added, c.added ? 1 : 0) << c.what;
    if (!c.added) {
      EXPECT_EQ(layout.size(), c.layout.size()) << c.what;
      continue;
    }
    ASSERT_FALSE(layout.empty()) << c.what;
    EXPECT_EQ(layout.front().label, kTable) << c.what;
    EXPECT_EQ(layout.front().source, kFromFinder) << c.what;
    EXPECT_EQ(layout.front().box[2], (Point{500, 400})) << c.what;
  }
}

TEST(TableFinderMerge, TextItCoversGivesWayAndChildrenMoveUp) {
  // 0: a text block around everything, 1: a paragraph inside the table (child of 0),
  // 2: a title inside the paragraph (child of 1), 3: a text region below the table.
  std::vector<LayoutBox> layout = {region(kText, 0, 0, 1000, 1000), region(kText, 110, 210, 490, 390, 0),
                                   region(kTitle, 120, 220, 300, 240, 1), region(kText, 100, 600, 500, 700, 0)};
  const int added = merge_found_tables(layout, {FoundTable{100, 200, 500, 400, FoundKind::kGrid, 0.8f}});
  ASSERT_EQ(added, 1);
  // The table first, then the outer block and the text below; paragraph and title are gone.
  ASSERT_EQ(layout.size(), 3u);
  EXPECT_EQ(layout[0].label, kTable);
  EXPECT_EQ(layout[0].source, kFromFinder);
  EXPECT_EQ(layout[1].box[2], (Point{1000, 1000}));
  EXPECT_EQ(layout[1].parent_id, -1);
  EXPECT_EQ(layout[1].source, kFromModel);
  EXPECT_EQ(layout[2].box[0], (Point{100, 600}));
  EXPECT_EQ(layout[2].parent_id, 1);  // the outer block, at its new index
}

TEST(TableFinderMerge, RulesAloneDoNotOverruleAPicture) {
  // Gridlines of a chart with its legend look like rules with aligned text between them.
  std::vector<LayoutBox> layout = {region(kImage, 80, 180, 520, 420)};
  EXPECT_EQ(merge_found_tables(layout, {FoundTable{100, 200, 500, 400, FoundKind::kRuled, 0.7f}}), 0);
  EXPECT_EQ(layout.size(), 1u);
  EXPECT_EQ(merge_found_tables(layout, {FoundTable{100, 200, 500, 400, FoundKind::kGrid, 0.8f}}), 1);
  ASSERT_EQ(layout.size(), 1u);  // the picture, inside the grid, gave way
  EXPECT_EQ(layout[0].source, kFromFinder);
}

TEST(TableFinderMerge, TextInAScreenshotStaysInThePicture) {
  // A program's window in a screenshot: its menu, tree and panes line up in columns over the
  // upper part of the picture, the rest of which is drawn. The picture keeps them.
  const Page page = load_lines("why3_screenshot_page");
  const std::vector<FoundTable> found = find_tables(cv::Mat(), page.lines);
  ASSERT_FALSE(found.empty());
  std::vector<LayoutBox> layout = {region(kImage, 135, 314, 1151, 1075)};
  EXPECT_EQ(merge_found_tables(layout, found), 0);
  ASSERT_EQ(layout.size(), 1u);
  EXPECT_EQ(layout[0].label, kImage);
  // A table the model took for a picture fills it, and the table wins.
  const FoundTable& t = found[0];
  layout = {region(kImage, t.x0 - 10, t.y0 - 10, t.x1 + 10, t.y1 + 10)};
  EXPECT_EQ(merge_found_tables(layout, {t}), 1);
  ASSERT_EQ(layout.size(), 1u);
  EXPECT_EQ(layout[0].label, kTable);
}

TEST(TableFinderMerge, TwoFindsOfOneTableAddOneRegion) {
  std::vector<LayoutBox> layout;
  const int added = merge_found_tables(layout, {FoundTable{100, 200, 500, 400, FoundKind::kGrid, 0.8f},
                                                FoundTable{110, 210, 480, 390, FoundKind::kUnruled, 0.5f}});
  EXPECT_EQ(added, 1);
  EXPECT_EQ(layout.size(), 1u);
}

// The lines inside table regions the layout model marked on real pages, each region as a
// fixture: the first three are not tables, the last two are.
LayoutBox region_around(const Page& page, int32_t label) {
  int x0 = INT32_MAX, y0 = INT32_MAX, x1 = INT32_MIN, y1 = INT32_MIN;
  for (const auto& l : page.lines) {
    x0 = std::min(x0, static_cast<int>(l.x0));
    y0 = std::min(y0, static_cast<int>(l.y0));
    x1 = std::max(x1, static_cast<int>(l.x1));
    y1 = std::max(y1, static_cast<int>(l.y1));
  }
  return region(label, x0 - 4, y0 - 4, x1 + 4, y1 + 4);
}

TEST(TableFinderModelTables, RegionsThatReadAsSomethingElseTurnToText) {
  struct Case {
    const char* fixture;
    bool other;
  };
  const std::vector<Case> cases = {
      // A two-column index: terms, each followed by its page numbers.
      {"siscone_index_region", true},
      // The names of command-line options, their descriptions outside the region.
      {"libtasn1_options_region", true},
      // A grammar: productions ("type-spec ::=") with their alternatives below.
      {"camlidl_grammar_region", true},
      // A grammar whose "::=" the recognizer reads as ":=", set apart in a column of its own.
      {"why3_grammar_region", true},
      // An index in two columns whose terms carry their page numbers on the indented lines of
      // their subentries ("transformation, 146") more often than on their own.
      {"why3_index_region", true},
      // Programs with a header, an equivalent and wrapped descriptions; a grid of flags and
      // figures whose first column is options.
      {"fasta_programs_region", false},
      {"bzip2_table_region", false},
      // Journals with their addresses ("http://cjb.nrc.ca"), which are no code comments.
      {"journal_urls_region", false},
      // Three rows under a header whose cells hold names and short phrases; one line runs over
      // two columns.
      {"protocols_region", false},
  };
  for (const auto& c : cases) {
    const Page page = load_lines(c.fixture);
    EXPECT_EQ(lines_read_as_other(page.lines, page.cols), c.other) << c.fixture;
    std::vector<LayoutBox> layout = {region_around(page, kTable)};
    EXPECT_EQ(unmake_model_tables(layout, page.lines, {}, page.cols), c.other ? 1 : 0) << c.fixture;
    EXPECT_EQ(layout[0].label, c.other ? kText : kTable) << c.fixture;
    EXPECT_EQ(layout[0].source, c.other ? kFromFinder : kFromModel) << c.fixture;
  }
}

TEST(TableFinderModelTables, RulesAndTheFindersOwnTablesAreKept) {
  const Page page = load_lines("siscone_index_region");
  const LayoutBox model = region_around(page, kTable);
  const int x0 = model.box[0][0], y0 = model.box[0][1], x1 = model.box[2][0], y1 = model.box[2][1];
  // Drawn rules around the lines keep the model's table.
  for (const FoundKind kind : {FoundKind::kGrid, FoundKind::kRuled}) {
    std::vector<LayoutBox> layout = {model};
    EXPECT_EQ(unmake_model_tables(layout, page.lines, {FoundTable{x0, y0, x1, y1, kind, 0.8f}}, page.cols), 0);
    EXPECT_EQ(layout[0].label, kTable);
  }
  // Only the model's tables are judged; other regions and too few lines stay as they are.
  LayoutBox added = model;
  added.source = kFromFinder;
  std::vector<LayoutBox> layout = {added, region_around(page, kText)};
  EXPECT_EQ(unmake_model_tables(layout, page.lines, {}, page.cols), 0);
  EXPECT_EQ(layout[0].label, kTable);
  EXPECT_EQ(layout[1].label, kText);
  const std::vector<FinderLine> few(page.lines.begin(), page.lines.begin() + 3);
  layout = {model};
  EXPECT_EQ(unmake_model_tables(layout, few, {}, page.cols), 0);
}

}  // namespace
}  // namespace norva_ocr::layout
