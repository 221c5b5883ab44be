#include <cstdio>
#include <string>

#include <nanobind/stl/array.h>
#include <nanobind/stl/string.h>

#include "bindings.hpp"
#include "picklable.hpp"
#include "plain_data.hpp"
#include "py_item.hpp"

namespace norva_py {

nb::list box_to_list(const norva_ocr::Box& box) {
  nb::list corners;
  for (const auto& p : box) {
    nb::list xy;
    xy.append(p[0]);
    xy.append(p[1]);
    corners.append(xy);
  }
  return corners;
}

void define_item(nb::module_& m) {
  auto item = nb::class_<PyItem>(m, "Item");
  item
      .def_ro("text", &PyItem::text)
      .def_ro("confidence", &PyItem::confidence)
      .def_prop_ro("box", [](const PyItem& item) { return box_to_list(item.box); })
      .def_ro("source", &PyItem::source)
      .def_ro("id", &PyItem::id)
      .def_ro("layout_id", &PyItem::layout_id)
      .def("to_dict", [](const PyItem& i) { return to_dict(i); }, kToDictDoc)
      .def("__repr__", [](const PyItem& item) {
        char conf[64];
        std::snprintf(conf, sizeof(conf), "%.6f", static_cast<double>(item.confidence));
        return "<Item conf=" + std::string(conf) + " '" + item.text + "'>";
      });
  using State = std::tuple<std::string, float, norva_ocr::Box, std::string, int32_t, int32_t>;
  def_pickle<PyItem, State>(
      item, [](const PyItem& i) { return State{i.text, i.confidence, i.box, i.source, i.id, i.layout_id}; },
      [](const State& s) { return std::make_from_tuple<PyItem>(s); });
}

}  // namespace norva_py
