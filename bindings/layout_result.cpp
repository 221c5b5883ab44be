#include <cstdio>
#include <string>
#include <utility>

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "bindings.hpp"
#include "norva_ocr/analysis/layout/layout_box.hpp"
#include "py_layout.hpp"

namespace norva_py {

PyResult PyResult::from(norva_ocr::pipeline::OcrPipelineResult&& r) {
  PyResult out;
  out.items.reserve(r.items.size());
  for (auto& item : r.items) out.items.push_back(PyItem::from(std::move(item)));
  out.layout.reserve(r.layout.size());
  for (const auto& region : r.layout)
    out.layout.push_back(PyLayout{std::string(norva_ocr::layout::layout_label_name(region.label)),
                                  region.score, region.box, region.id, region.parent_id});
  out.reading_order = std::move(r.reading_order);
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
  nb::class_<PyLayout>(m, "LayoutRegion")
      .def_ro("label", &PyLayout::label)
      .def_ro("score", &PyLayout::score)
      .def_prop_ro("box", [](const PyLayout& r) { return box_to_list(r.box); })
      .def_ro("id", &PyLayout::id)
      .def_ro("parent_id", &PyLayout::parent_id)
      .def("__repr__", [](const PyLayout& r) {
        char score[64];
        std::snprintf(score, sizeof(score), "%.6f", static_cast<double>(r.score));
        return "<LayoutRegion " + r.label + " " + score + ">";
      });

  nb::class_<PyStructured>(m, "StructuredRegion")
      .def_ro("layout_id", &PyStructured::layout_id)
      .def_ro("content", &PyStructured::content)
      .def_ro("score", &PyStructured::score)
      .def_prop_ro("box", [](const PyStructured& r) { return box_to_list(r.box); });

  // Every read of a list attribute builds a new list.
  nb::class_<PyResult>(m, "LayoutResult")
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
      .def_ro("layout_warning", &PyResult::layout_warning);
}

}  // namespace norva_py
