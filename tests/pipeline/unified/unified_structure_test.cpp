// Table and formula recognizers of the pipeline: loading from the routing environment and
// dispatch of a page's table and formula regions, with the stage notes of lost regions.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "norva_ocr/errors.hpp"
#include "pipeline/unified/pipeline_rig.hpp"
#include "pipeline/unified/structure_dispatch.hpp"
#include "pipeline/unified/table_crop.hpp"
#include "support/log_lines.hpp"
#include "support/temp_dir.hpp"

namespace norva_ocr::pipeline {
namespace {

using namespace norva_test;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;
using testing_support::LogLine;
using testing_support::parse_log_lines;

// The log lines `fn` wrote, as "level: message" rows; standard output must stay empty.
template <typename F>
std::vector<std::string> logged(F fn) {
  CaptureStdout();
  CaptureStderr();
  fn();
  const std::string err = GetCapturedStderr();
  EXPECT_EQ(GetCapturedStdout(), "");
  std::vector<std::string> rows;
  for (const LogLine& line : parse_log_lines(err)) rows.push_back(line.level + ": " + line.msg);
  return rows;
}

using Rows = std::vector<std::string>;

constexpr const char* kRoutingVars[] = {"NORVA_ROUTING_CONFIG", "FORMULA_BACKEND", "FORMULA_ONNX",
                                        "FORMULA_TOKENIZER", "TABLE_BACKEND",
                                        "TABLE_SLANEXT_ENCODER_ONNX", "VLLM_TABLE_BASE_URL"};

// Sets routing variables for one test and clears every routing variable afterwards.
class RoutingEnv {
 public:
  RoutingEnv() { clear(); }
  ~RoutingEnv() { clear(); }
  void set(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }
  // A formula model directory and tokenizer that exist on disk, removed with the object.
  void local_formula_bundle() {
    dir_.emplace("formula");
    dir_->write("tokenizer.json", "{}");
    set("FORMULA_ONNX", dir_->path());
  }
  std::string dir() const { return dir_ ? dir_->path() : std::string(); }

 private:
  static void clear() {
    for (const char* v : kRoutingVars) unsetenv(v);
  }
  std::optional<TempDir> dir_;
};

struct Loaded {
  FakeTableRecognizer* table = nullptr;
  FakeFormulaRecognizer* formula = nullptr;
};

// Registers a fake table and a fake formula recognizer through the loaders.
Loaded load_fakes(Rig& rig) {
  RoutingEnv env;
  env.local_formula_bundle();
  env.set("TABLE_BACKEND", "slanext");
  Loaded out;
  auto table = std::make_unique<FakeTableRecognizer>();
  auto formula = std::make_unique<FakeFormulaRecognizer>();
  out.table = table.get();
  out.formula = formula.get();
  rig.backend.next_table = std::move(table);
  rig.backend.next_formula = std::move(formula);
  CaptureStdout();
  const bool ok = rig.pipeline->load_router_models() && rig.pipeline->load_table_backend();
  GetCapturedStdout();
  EXPECT_TRUE(ok);
  return out;
}

TEST(StructureLoading, NothingConfiguredLoadsNothing) {
  RoutingEnv env;
  Rig rig;
  EXPECT_EQ(logged([&] {
              EXPECT_TRUE(rig.pipeline->load_router_models());
              EXPECT_TRUE(rig.pipeline->load_table_backend());
            }),
            Rows{"info: formula engine skipped: routed, but no local model bundle configured"});
  EXPECT_FALSE(rig.pipeline->has_default_table_recognizer());
  EXPECT_FALSE(rig.pipeline->has_default_formula_recognizer());
  EXPECT_TRUE(rig.backend.formula_specs.empty());  // skipped before the factory

  // A backend named without a path only says where a bundle would be: still nothing to load.
  env.set("FORMULA_BACKEND", "ppformulanet_s");
  CaptureStderr();
  EXPECT_TRUE(rig.pipeline->load_formula_model());
  const auto skipped = testing_support::find_log_line(GetCapturedStderr(), "formula engine skipped");
  ASSERT_TRUE(skipped.has_value());
  EXPECT_EQ(skipped->level, "info");  // nobody named that bundle
  EXPECT_EQ(skipped->fields.value("model", ""), "models/formula/ppformulanet_s");
}

// A formula bundle whose path the caller gave and that is not there fails the load, as one
// that does not load does; before, it was skipped and the load reported success.
TEST(StructureLoading, NamedFormulaPathsThatAreMissingAreFatal) {
  const TempDir temp("named_formula");
  const std::filesystem::path root = temp.path();
  std::filesystem::create_directories(root / "bundle");
  std::ofstream(root / "bundle" / "tokenizer.json") << "{}";
  const std::string bundle = (root / "bundle").string();
  const std::string routing = (root / "routing.json").string();
  std::ofstream(routing) << R"({"backends": {"f": {"kind": "local", "engine": "ppformulanet_s",
                               "model_path": "/nonexistent/routed"}}, "routes": {"formula": "f"}})";
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, std::string>> vars;
    std::string model, tokenizer;  // the paths the refusal names
  } cases[] = {
      {"model directory", {{"FORMULA_ONNX", "/nonexistent/formula"}}, "/nonexistent/formula",
       "/nonexistent/formula/tokenizer.json"},
      {"tokenizer", {{"FORMULA_ONNX", bundle}, {"FORMULA_TOKENIZER", "/nonexistent/t.json"}}, bundle,
       "/nonexistent/t.json"},
      {"tokenizer without a model", {{"FORMULA_TOKENIZER", bundle + "/tokenizer.json"}}, "",
       bundle + "/tokenizer.json"},
      // The route's model wins over FORMULA_ONNX, and brings its own tokenizer: a folder that is
      // not there is named with the tokenizer looked for in it.
      {"routed model", {{"NORVA_ROUTING_CONFIG", routing}, {"FORMULA_ONNX", bundle}}, "/nonexistent/routed",
       "/nonexistent/routed/tokenizer.json"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    RoutingEnv env;
    for (const auto& [name, value] : k.vars) env.set(name, value);
    Rig rig;
    CaptureStdout();
    CaptureStderr();
    const bool loaded = rig.pipeline->load_router_models();
    const std::string err = GetCapturedStderr();
    const std::string out = GetCapturedStdout();
    EXPECT_FALSE(loaded);
    EXPECT_EQ(out, "");
    const auto refused = testing_support::find_log_line(err, "formula model configured but not found");
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->level, "error");
    EXPECT_EQ(refused->fields.value("model", ""), k.model);
    EXPECT_EQ(refused->fields.value("tokenizer", ""), k.tokenizer);
    EXPECT_TRUE(rig.backend.formula_specs.empty());  // refused before the factory
    EXPECT_FALSE(rig.pipeline->has_default_formula_recognizer());
  }
}

TEST(StructureLoading, LocalBackendsRegisterUnderTheirRoutingNames) {
  Rig rig;
  const Loaded fakes = load_fakes(rig);
  EXPECT_TRUE(rig.pipeline->has_default_table_recognizer());
  EXPECT_TRUE(rig.pipeline->has_default_formula_recognizer());
  ASSERT_EQ(rig.backend.formula_specs.size(), 1u);
  EXPECT_EQ(rig.backend.formula_specs[0].name, "formula-env");
  EXPECT_EQ(rig.backend.table_specs[0].engine, "slanext");
  EXPECT_EQ(fakes.formula->tokenizer, fakes.formula->model_dir + "/tokenizer.json");
  EXPECT_EQ(fakes.table->loads, 1);
  EXPECT_EQ(fakes.table->cell_recognizer, rig.rec);
}

TEST(StructureLoading, FailuresOfConfiguredBackendsAreFatal) {
  RoutingEnv env;
  env.local_formula_bundle();
  env.set("TABLE_BACKEND", "slanext");
  Rig rig;
  // No recognizer from the backend: unknown engine.
  EXPECT_EQ(logged([&] {
              EXPECT_FALSE(rig.pipeline->load_router_models());
              EXPECT_FALSE(rig.pipeline->load_table_backend());
            }),
            (Rows{"error: unknown formula backend", "error: unknown table backend"}));
  // A local recognizer that does not load.
  auto formula = std::make_unique<FakeFormulaRecognizer>();
  formula->tok_ok = false;
  rig.backend.next_formula = std::move(formula);
  auto table = std::make_unique<FakeTableRecognizer>();
  table->load_ok = false;
  rig.backend.next_table = std::move(table);
  const std::string refusal =
      "error: local structure backend failed to load; the load fails rather than run with it silently disabled";
  EXPECT_EQ(logged([&] {
              EXPECT_FALSE(rig.pipeline->load_formula_model());
              EXPECT_FALSE(rig.pipeline->load_table_backend());
            }),
            (Rows{refusal, refusal}));
  EXPECT_FALSE(rig.pipeline->has_default_table_recognizer());
  EXPECT_FALSE(rig.pipeline->has_default_formula_recognizer());
}

// A remote backend that the backend cannot make is a missing client, not an engine without a
// name: before, the line read "unknown table backend" with an empty engine.
TEST(StructureLoading, RemoteBackendsWithoutAClientSaySo) {
  RoutingEnv env;
  env.set("TABLE_BACKEND", "vlm");
  env.set("FORMULA_BACKEND", "vlm");
  Rig rig;
  CaptureStdout();
  CaptureStderr();
  EXPECT_FALSE(rig.pipeline->load_router_models());
  EXPECT_FALSE(rig.pipeline->load_table_backend());
  const auto lines = parse_log_lines(GetCapturedStderr());
  EXPECT_EQ(GetCapturedStdout(), "");
  ASSERT_EQ(lines.size(), 2u);
  const char* const modalities[] = {"formula", "table"};
  for (size_t i = 0; i < 2; ++i) {
    const std::string modality = modalities[i];
    EXPECT_EQ(lines[i].level, "error");
    EXPECT_EQ(lines[i].msg, "unknown " + modality +
                                " backend: this build has no client for remote backends (kind openai, or engine vlm)");
    EXPECT_EQ(lines[i].fields.value("backend", ""), modality + "-env");
    EXPECT_EQ(lines[i].fields.value("engine", ""), "vlm");
  }
}

TEST(StructureLoading, RemoteBackendsRegisterEvenWhenUnreachable) {
  RoutingEnv env;
  env.set("TABLE_BACKEND", "vlm");
  env.set("FORMULA_BACKEND", "vlm");
  Rig rig;
  auto table = std::make_unique<FakeTableRecognizer>();
  table->load_ok = false;
  rig.backend.next_table = std::move(table);
  auto formula = std::make_unique<FakeFormulaRecognizer>();
  formula->dir_ok = false;
  rig.backend.next_formula = std::move(formula);
  CaptureStderr();
  EXPECT_TRUE(rig.pipeline->load_router_models());
  EXPECT_TRUE(rig.pipeline->load_table_backend());
  const auto lines = parse_log_lines(GetCapturedStderr());
  ASSERT_EQ(lines.size(), 2u);
  for (const LogLine& line : lines) {
    EXPECT_EQ(line.level, "error");
    EXPECT_EQ(line.msg, "remote structure backend not reachable at load; registered, but its requests fail "
                        "until it recovers");
  }
  EXPECT_EQ(lines[0].fields.value("backend", ""), "formula-env");
  EXPECT_EQ(lines[1].fields.value("backend", ""), "table-env");
  EXPECT_TRUE(rig.pipeline->has_default_table_recognizer());
  EXPECT_TRUE(rig.pipeline->has_default_formula_recognizer());
}

// A routed model directory holds its own tokenizer: that one is used, not FORMULA_TOKENIZER,
// which belongs to the default model. Before, the route's tokenizer was never looked for.
TEST(StructureLoading, RoutedFormulaModelBringsItsOwnTokenizer) {
  RoutingEnv env;
  const TempDir temp("routed");
  const std::filesystem::path root = temp.path();
  std::filesystem::create_directories(root / "routed");
  std::filesystem::create_directories(root / "bare");
  std::ofstream(root / "routed" / "tokenizer.json") << "{}";
  std::ofstream(root / "routed" / "inference_trt.onnx") << "";
  std::ofstream(root / "default_tokenizer.json") << "{}";
  env.set("FORMULA_TOKENIZER", (root / "default_tokenizer.json").string());
  const std::string config = (root / "routing.json").string();
  env.set("NORVA_ROUTING_CONFIG", config);
  auto route_to = [&](const std::string& model_path) {
    std::ofstream(config) << R"({"backends": {"f": {"kind": "local", "engine": "ppformulanet_s",
                                "model_path": ")" << model_path << R"("}}, "routes": {"formula": "f"}})";
  };

  for (const std::filesystem::path& model : {root / "routed", root / "routed" / "inference_trt.onnx"}) {
    SCOPED_TRACE(model.string());
    route_to(model.string());
    Rig rig;
    auto formula = std::make_unique<FakeFormulaRecognizer>();
    FakeFormulaRecognizer* f = formula.get();
    rig.backend.next_formula = std::move(formula);
    ASSERT_TRUE(rig.pipeline->load_formula_model());
    EXPECT_EQ(f->model_dir, model.string());
    EXPECT_EQ(f->tokenizer, (root / "routed" / "tokenizer.json").string());
  }

  // A routed directory without a tokenizer is refused, whatever FORMULA_TOKENIZER says.
  route_to((root / "bare").string());
  Rig rig;
  CaptureStderr();
  EXPECT_FALSE(rig.pipeline->load_formula_model());
  const auto refused =
      testing_support::find_log_line(GetCapturedStderr(), "formula model configured but not found");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->fields.value("model", ""), (root / "bare").string());
  EXPECT_EQ(refused->fields.value("tokenizer", ""), (root / "bare" / "tokenizer.json").string());
  EXPECT_FALSE(rig.pipeline->has_default_formula_recognizer());

  // A device or a FIFO is refused as what it is, not searched for a tokenizer beside it.
  const std::string fifo = (root / "model.onnx").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const auto& [special, kind] : {std::pair<std::string, std::string>{"/dev/zero", "a character device"},
                                      {fifo, "a named pipe"}}) {
    SCOPED_TRACE(special);
    route_to(special);
    Rig special_rig;
    CaptureStderr();
    EXPECT_FALSE(special_rig.pipeline->load_formula_model());
    const std::string err = GetCapturedStderr();
    const auto said = testing_support::find_log_line(err, "formula model is not a file or a folder");
    ASSERT_TRUE(said.has_value()) << err;
    EXPECT_EQ(said->fields.value("model", ""), special);
    EXPECT_EQ(said->fields.value("reason", ""), "not a regular file (" + kind + ")");
    EXPECT_EQ(err.find("tokenizer"), std::string::npos) << err;
  }
}

TEST(FormulaModelDefaults, FromTheEnvironment) {
  RoutingEnv env;
  EXPECT_EQ(formula_model_defaults(), (std::pair<std::string, std::string>{"", ""}));
  env.set("FORMULA_BACKEND", "ppformulanet_plus_s");
  EXPECT_EQ(formula_model_defaults(),
            (std::pair<std::string, std::string>{"models/formula/ppformulanet_s",
                                                 "models/formula/ppformulanet_s/tokenizer.json"}));
  env.set("FORMULA_BACKEND", "ppformulanet_plus_m");
  EXPECT_EQ(formula_model_defaults().first, "models/formula/ppformulanet_plus_m");
  env.set("FORMULA_BACKEND", "vlm");
  EXPECT_EQ(formula_model_defaults().first, "");
  env.set("FORMULA_ONNX", "/m");
  env.set("FORMULA_TOKENIZER", "/t.json");
  EXPECT_EQ(formula_model_defaults(), (std::pair<std::string, std::string>{"/m", "/t.json"}));
  // Without a routed model the defaults serve; a routed model file that is not a directory
  // has its tokenizer beside it.
  EXPECT_EQ(formula_model_paths("").tokenizer, "/t.json");
  EXPECT_EQ(formula_model_paths("").model, "/m");
  EXPECT_EQ(formula_model_paths("/nonexistent/r/model.onnx").tokenizer, "/nonexistent/r/tokenizer.json");
  // A folder that is not there is the folder the tokenizer was looked for in.
  EXPECT_EQ(formula_model_paths("models/formula").tokenizer, "models/formula/tokenizer.json");
}

TEST(FormulaCrop, PaddedAndKeptInsideThePage) {
  EXPECT_EQ(detail::formula_crop(rect_box(2, 3, 48, 37), 45, 45, 4), rect_box(0, 0, 44, 44));
  EXPECT_EQ(detail::formula_crop(rect_box(10, 10, 5, 5), 100, 100, 4), rect_box(6, 6, 13, 13));
  // A region past the page's right edge gives a one-column crop, never an inverted one.
  EXPECT_EQ(detail::formula_crop(rect_box(120, 10, 5, 5), 100, 100, 4), rect_box(99, 6, 0, 13));
  EXPECT_EQ(detail::formula_crop_pad(), 4);
}

TEST(CjkHint, NeedsThreeCodePointsAndOnePercent) {
  const std::string zhong = "\xE4\xB8\xAD";  // U+4E2D
  OcrPipelineResult two;
  two.items = {item_at(rect_box(0, 0, 1, 1), zhong + zhong + "abcdefgh")};
  EXPECT_FALSE(detail::page_cjk_hint(two.items));
  std::vector<OCRResultItem> items = {item_at(rect_box(0, 0, 1, 1), zhong + zhong),
                                      item_at(rect_box(0, 0, 1, 1), zhong + std::string(297, 'a'))};
  EXPECT_TRUE(detail::page_cjk_hint(items));
  items.push_back(item_at(rect_box(0, 0, 1, 1), "b"));  // 3 of 301: below 1 %
  EXPECT_FALSE(detail::page_cjk_hint(items));
  EXPECT_FALSE(detail::page_cjk_hint({}));
}

// A page with a table region (two text lines inside) and a display formula region.
struct StructurePage {
  StructurePage() : rig(kHost, true, /*with_layout=*/true) {
    rig.lay->regions = {region(21, rect_box(10, 10, 200, 100)), region(5, rect_box(10, 150, 100, 30)),
                        region(21, rect_box(250, 10, 100, 100), 0.95f)};
    rig.det->boxes = {rect_box(20, 20, 80, 10), rect_box(20, 60, 80, 10), rect_box(260, 20, 50, 10)};
    fakes = load_fakes(rig);
  }
  OcrPipelineResult run(RunFlags flags, const backend_routing::RequestRouting& routing = {},
                        bool async = false) {
    flags.layout = true;
    return rig.pipeline->run_with_layout(page(200, 400), flags, routing, async);
  }
  Rig rig;
  Loaded fakes;
};

TEST(StructureDispatch, SynchronousTablesAndFormulas) {
  StructurePage p;
  p.fakes.table->empty_html = {1};
  p.fakes.formula->failed = {0};
  const auto r = p.run(RunFlags{.tables = true, .formulas = true});

  ASSERT_EQ(r.tables.size(), 2u);
  EXPECT_EQ(r.tables[0].layout_id, 0);
  EXPECT_EQ(r.tables[1].layout_id, 2);
  EXPECT_EQ(r.tables[0].html, "<table 0>");
  EXPECT_EQ(p.fakes.table->seen_items, 3u);
  EXPECT_EQ(p.fakes.table->seen_regions[0],
            detail::adjust_table_region(rect_box(10, 10, 200, 100), r.items));
  EXPECT_TRUE(r.table_degraded);
  EXPECT_EQ(r.table_warning,
            "table stage degraded: 1 of 2 region(s) produced no HTML (structure decode failed or "
            "backend under-returned, not empty input)");

  ASSERT_EQ(r.formulas.size(), 1u);  // kept although it failed
  EXPECT_EQ(r.formulas[0].layout_id, 1);
  EXPECT_EQ(r.formulas[0].latex, "");
  EXPECT_EQ(r.formulas[0].box, rect_box(10, 150, 100, 30));
  EXPECT_FLOAT_EQ(r.formulas[0].score, 0.9f);
  EXPECT_EQ(p.fakes.formula->seen_regions[0], rect_box(6, 146, 108, 38));
  EXPECT_EQ(r.formula_warning,
            "formula stage degraded: 1 of 1 region(s) produced no LaTeX (backend error or empty "
            "result, not empty input)");
  EXPECT_FALSE(p.fakes.formula->cjk_hint.has_value());  // not asked for
  EXPECT_TRUE(r.pending_tables.empty() && !r.table_parser);
}

// The crop's margin reaches past the page; the table and its cells come back on the page.
TEST(StructureDispatch, TableAndCellBoxesStayOnThePage) {
  StructurePage p;
  p.rig.lay->regions[0] = region(21, rect_box(0, 0, 400, 200));
  p.fakes.table->cell_quad = {-29, -898, 1234, -898, 1234, 30842, -29, 30842};
  const auto r = p.run(RunFlags{.tables = true});
  ASSERT_FALSE(r.tables.empty());
  for (const backend::TableResult& t : r.tables) {
    for (const Point& corner : t.box) {
      EXPECT_TRUE(corner[0] >= 0 && corner[0] < 400 && corner[1] >= 0 && corner[1] < 200) << corner[0] << "," << corner[1];
    }
    ASSERT_FALSE(t.cells.empty());
    EXPECT_EQ(std::vector<int32_t>(t.cells[0].quad, t.cells[0].quad + 8),
              (std::vector<int32_t>{0, 0, 399, 0, 399, 199, 0, 199}));
  }
  EXPECT_EQ(r.tables[0].box, rect_box(0, 0, 399, 199));
}

// Detection saw the page shrunk past reading: the tables built on its lines say so too.
TEST(StructureDispatch, APageShrunkForDetectionIsSaidOnTheTableStage) {
  StructurePage p;
  p.rig.det->scales[200] = 0.05f;
  const auto r = p.run(RunFlags{.tables = true});
  EXPECT_TRUE(r.table_degraded);
  EXPECT_EQ(r.table_warning.rfind("table stage: its cells are filled from the page's text lines, and detection "
                                  "saw this 400 x 200 page at scale 0.05",
                                  0),
            0u)
      << r.table_warning;
  StructurePage plain;
  const auto ok = plain.run(RunFlags{.tables = true});
  EXPECT_FALSE(ok.table_degraded);
  EXPECT_EQ(ok.table_warning, "");
}

TEST(StructureDispatch, UnderReturnsAreCountedAsMissing) {
  StructurePage p;
  p.fakes.table->returns = 1;
  p.fakes.formula->returns = 0;
  const auto r = p.run(RunFlags{.tables = true, .formulas = true});
  EXPECT_EQ(r.tables.size(), 1u);
  EXPECT_EQ(r.table_warning.rfind("table stage degraded: 1 of 2 region(s) produced no HTML", 0), 0u);
  EXPECT_TRUE(r.formulas.empty());
  EXPECT_EQ(r.formula_warning.rfind("formula stage degraded: 1 of 1 region(s)", 0), 0u);
}

TEST(StructureDispatch, OnlyWhatTheFlagsAskFor) {
  StructurePage p;
  auto none = p.run(RunFlags{});
  EXPECT_TRUE(none.tables.empty() && none.formulas.empty());
  EXPECT_EQ(p.fakes.table->runs + p.fakes.formula->runs, 0);
  auto formulas = p.run(RunFlags{.formulas = true});
  EXPECT_TRUE(formulas.tables.empty());
  EXPECT_EQ(formulas.formulas.size(), 1u);
  // An unregistered name falls back to the default recognizer.
  auto named = p.run(RunFlags{.tables = true}, {"no-such-backend", ""});
  EXPECT_EQ(named.tables.size(), 2u);
}

TEST(StructureDispatch, AsynchronousRegionsArePendingWithTheirParsers) {
  StructurePage p;
  p.fakes.table->async = true;
  p.fakes.table->futures = 1;
  p.fakes.formula->async = true;
  p.fakes.formula->wants_hint = true;
  auto r = p.run(RunFlags{.tables = true, .formulas = true}, {}, /*async=*/true);
  EXPECT_TRUE(r.tables.empty() && r.formulas.empty());
  ASSERT_EQ(r.pending_tables.size(), 1u);
  EXPECT_EQ(r.pending_tables[0].layout_index, 0);
  EXPECT_EQ(r.pending_tables[0].result.get(), "otsl 0");
  ASSERT_TRUE(r.table_parser);
  EXPECT_EQ(r.table_warning,
            "table stage degraded: 1 of 2 region(s) were not dispatched (async submit returned no "
            "future: page D2H copy or backend transport failure, not empty input)");
  ASSERT_EQ(r.pending_formulas.size(), 1u);
  EXPECT_EQ(r.pending_formulas[0].box, rect_box(10, 150, 100, 30));  // the region, not the crop
  EXPECT_FALSE(r.formula_degraded);
  EXPECT_EQ(p.fakes.formula->cjk_hint, std::optional<bool>(false));

  // Synchronous requests never use the asynchronous path.
  auto sync = p.run(RunFlags{.tables = true}, {}, false);
  EXPECT_EQ(sync.tables.size(), 2u);
  EXPECT_TRUE(sync.pending_tables.empty());
}

// A synchronous dispatch stops between the regions a recognizer reads (through the stop point
// it is lent) and between the tables and the formulas; the next request reads them all.
TEST(StructureDispatch, StopsBetweenRegionsAndBetweenTablesAndFormulas) {
  const RunFlags flags{.layout = true, .tables = true, .formulas = true};
  StructurePage two_tables;
  const auto once_tables_run = [&] { return two_tables.fakes.table->runs >= 1; };
  EXPECT_THROW(two_tables.rig.pipeline->run_with_layout(page(200, 400), flags, {}, false, once_tables_run),
               RunStopped);
  EXPECT_EQ(two_tables.fakes.table->runs, 1);
  EXPECT_EQ(two_tables.fakes.formula->runs, 0);
  const auto read = two_tables.run(flags);
  EXPECT_EQ(read.tables.size(), 2u);
  EXPECT_EQ(read.formulas.size(), 1u);

  StructurePage one_table;  // a single table region: no stop point inside its run
  one_table.rig.lay->regions = {region(21, rect_box(10, 10, 200, 100)), region(5, rect_box(10, 150, 100, 30))};
  const auto after_tables = [&] { return one_table.fakes.table->runs >= 1; };
  EXPECT_THROW(one_table.rig.pipeline->run_with_layout(page(200, 400), flags, {}, false, after_tables),
               RunStopped);
  EXPECT_EQ(one_table.fakes.formula->runs, 0);

  one_table.rig.lay->regions.push_back(region(5, rect_box(150, 150, 100, 30)));
  const auto once_formulas_run = [&] { return one_table.fakes.formula->runs >= 1; };
  EXPECT_THROW(one_table.rig.pipeline->run_with_layout(page(200, 400), flags, {}, false, once_formulas_run),
               RunStopped);
  EXPECT_EQ(one_table.run(flags).formulas.size(), 2u);
}

TEST(StructureDispatch, NoRouterNoDispatch) {
  Rig rig(kHost, true, true);
  rig.lay->regions = {region(21, rect_box(10, 10, 200, 100))};
  rig.det->boxes = {rect_box(20, 20, 80, 10)};
  const auto r = rig.pipeline->run_with_layout(page(200, 400), RunFlags{.layout = true, .tables = true}, {}, false);
  EXPECT_TRUE(r.tables.empty());
  EXPECT_FALSE(r.table_degraded);
}

}  // namespace
}  // namespace norva_ocr::pipeline
