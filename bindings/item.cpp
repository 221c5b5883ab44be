#include <cstdio>
#include <string>

#include <nanobind/stl/string.h>

#include "bindings.hpp"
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
  nb::class_<PyItem>(m, "Item")
      .def_ro("text", &PyItem::text)
      .def_ro("confidence", &PyItem::confidence)
      .def_prop_ro("box", [](const PyItem& item) { return box_to_list(item.box); })
      .def_ro("source", &PyItem::source)
      .def_ro("id", &PyItem::id)
      .def_ro("layout_id", &PyItem::layout_id)
      .def("__repr__", [](const PyItem& item) {
        char conf[64];
        std::snprintf(conf, sizeof(conf), "%.6f", static_cast<double>(item.confidence));
        return "<Item conf=" + std::string(conf) + " '" + item.text + "'>";
      });
}

}  // namespace norva_py
