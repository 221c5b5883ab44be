/*
 * Turns a finished engine result into the Python-facing LayoutResult and defines the read-only
 * classes LayoutRegion, StructuredRegion and LayoutResult. PyResult::from consumes the engine's
 * OcrPipelineResult, moving its items, reading order, texts and warnings rather than copying them,
 * and names each region's origin as a string. Each class gets attributes, to_dict() and pickling
 * through def_pickle. The list-valued attributes of LayoutResult are copied out on every read, so
 * a caller cannot alter the stored result through them.
 */
#include <cstdio>
#include <string>
#include <utility>

#include <nanobind/stl/array.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "bindings.hpp"
#include "norva_ocr/analysis/layout/layout_box.hpp"
#include "picklable.hpp"
#include "plain_data.hpp"
#include "py_layout.hpp"

namespace norva_py {

// Takes the engine result as an rvalue: after the call its items, reading order, HTML, LaTeX and
// warning strings have been moved from and must not be read. words_asked is passed on to each
// PyItem, so an item holds None rather than an empty word list when words were not requested.
PyResult PyResult::from(norva_ocr::pipeline::OcrPipelineResult&& r, bool words_asked) {
  PyResult out;
  out.items.reserve(r.items.size());
  for (auto& item : r.items) out.items.push_back(PyItem::from(std::move(item), words_asked));
  out.layout.reserve(r.layout.size());
  for (const auto& region : r.layout) {
    // The supplementary label is checked before the source field, so a supplementary region
    // reports "supplementary" whatever its source. Otherwise kFromFinder gives "finder" and every
    // other source gives "model".
    const char* source = region.label == norva_ocr::layout::kSupplementaryLabel ? "supplementary"
                         : region.source == norva_ocr::layout::kFromFinder    ? "finder"
                                                                                : "model";
    // The label is stored as its name string, so a result carries no engine enum values and
    // pickles as plain text.
    out.layout.push_back(PyLayout{std::string(norva_ocr::layout::layout_label_name(region.label)),
                                  region.score, region.box, region.id, region.parent_id, source});
  }
  out.reading_order = std::move(r.reading_order);
  // Tables and formulas share PyStructured: content holds HTML for a table and LaTeX for a
  // formula, so the list an entry sits in is the only way to tell the two apart.
  for (auto& t : r.tables)
    out.tables.push_back(PyStructured{t.layout_id, std::move(t.html), t.score, t.box});
  for (auto& f : r.formulas)
    out.formulas.push_back(PyStructured{f.layout_id, std::move(f.latex), f.score, f.box});
  out.text_degraded = r.text_degraded;
  out.text_warning = std::move(r.text_warning);
  out.table_degraded = r.table_degraded;
  out.table_warning = std::move(r.table_warning);
  out.formula_degraded = r.formula_degraded;
  out.formula_warning = std::move(r.formula_warning);
  out.layout_degraded = r.layout_degraded;
  out.layout_warning = std::move(r.layout_warning);
  return out;
}

void define_layout_results(nb::module_& m) {
  auto region = nb::class_<PyLayout>(m, "LayoutRegion");
  region
      .def_ro("label", &PyLayout::label)
      .def_ro("score", &PyLayout::score)
      .def_prop_ro("box", [](const PyLayout& r) { return box_to_list(r.box); })
      .def_ro("id", &PyLayout::id)
      .def_ro("parent_id", &PyLayout::parent_id)
      .def_ro("source", &PyLayout::source,
              "Where the region came from: \"model\" (the layout model), \"finder\" (a table the table "
              "finder added, or, labelled text, a model table whose lines the finder read as something "
              "else) or \"supplementary\" (the items outside every other region).")
      .def("to_dict", [](const PyLayout& r) { return to_dict(r); }, kToDictDoc)
      .def("__repr__", [](const PyLayout& r) {
        char score[64];
        std::snprintf(score, sizeof(score), "%.6f", static_cast<double>(r.score));
        return "<LayoutRegion " + r.label + " " + score + ">";
      });
  using RegionState = std::tuple<std::string, float, norva_ocr::Box, int32_t, int32_t, std::string>;
  def_pickle<PyLayout, RegionState>(
      region, [](const PyLayout& r) { return RegionState{r.label, r.score, r.box, r.id, r.parent_id, r.source}; },
      [](const RegionState& s) { return std::make_from_tuple<PyLayout>(s); });

  auto structured = nb::class_<PyStructured>(m, "StructuredRegion");
  structured
      .def_ro("layout_id", &PyStructured::layout_id)
      .def_ro("content", &PyStructured::content)
      .def_ro("score", &PyStructured::score)
      .def_prop_ro("box", [](const PyStructured& r) { return box_to_list(r.box); })
      .def("to_dict", [](const PyStructured& r) { return to_dict(r); }, kToDictDoc);
  using StructuredState = std::tuple<int32_t, std::string, float, norva_ocr::Box>;
  def_pickle<PyStructured, StructuredState>(
      structured, [](const PyStructured& r) { return StructuredState{r.layout_id, r.content, r.score, r.box}; },
      [](const StructuredState& s) { return std::make_from_tuple<PyStructured>(s); });

  // Every read of a list attribute builds a new list.
  auto result = nb::class_<PyResult>(m, "LayoutResult");
  result
      .def_prop_ro("items", [](const PyResult& r) { return r.items; })
      .def_prop_ro("layout", [](const PyResult& r) { return r.layout; })
      .def_prop_ro("reading_order", [](const PyResult& r) { return r.reading_order; })
      .def_prop_ro("tables", [](const PyResult& r) { return r.tables; })
      .def_prop_ro("formulas", [](const PyResult& r) { return r.formulas; })
      .def_ro("text_degraded", &PyResult::text_degraded)
      .def_ro("text_warning", &PyResult::text_warning)
      .def_ro("table_degraded", &PyResult::table_degraded)
      .def_ro("table_warning", &PyResult::table_warning)
      .def_ro("formula_degraded", &PyResult::formula_degraded)
      .def_ro("formula_warning", &PyResult::formula_warning)
      .def_ro("layout_degraded", &PyResult::layout_degraded)
      .def_ro("layout_warning", &PyResult::layout_warning)
      .def(
          "to_dict", [](const PyResult& r) { return to_dict(r); },
          "The result as plain data: a dict keyed by the attribute names, the items, regions, tables "
          "and formulas as their own to_dict().");
  using ResultState = std::tuple<std::vector<PyItem>, std::vector<PyLayout>, std::vector<int32_t>,
                                 std::vector<PyStructured>, std::vector<PyStructured>, bool, std::string, bool,
                                 std::string, bool, std::string, bool, std::string>;
  // ResultState, the tuple built here and the std::tie below must list the fields in the same
  // order. Several neighbours share a type (four bool and string pairs), so a mismatch would not
  // fail: a round trip would silently swap one stage's flag or warning with another's.
  def_pickle<PyResult, ResultState>(
      result,
      [](const PyResult& r) {
        return ResultState{r.items, r.layout, r.reading_order, r.tables, r.formulas,
                           r.text_degraded, r.text_warning, r.table_degraded, r.table_warning,
                           r.formula_degraded, r.formula_warning, r.layout_degraded, r.layout_warning};
      },
      [](const ResultState& s) {
        // Default-built and then assigned through std::tie, so each tuple element lands in the
        // member named at its position.
        PyResult r;
        std::tie(r.items, r.layout, r.reading_order, r.tables, r.formulas, r.text_degraded, r.text_warning,
                 r.table_degraded, r.table_warning, r.formula_degraded, r.formula_warning, r.layout_degraded,
                 r.layout_warning) = s;
        return r;
      });
}

}  // namespace norva_py
