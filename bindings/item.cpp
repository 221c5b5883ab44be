/*
 * Exposes recognised lines and their words to Python as the read-only classes Item and Word, each
 * with attributes, to_dict() and a repr. Both are made picklable through def_pickle, with a tuple
 * state that std::make_from_tuple turns back into the record. box_to_list hands each box out as
 * fresh nested lists of corner coordinates, and layout_result.cpp uses it for regions too. An Item
 * keeps its words as an optional, so a line whose words were never asked differs from one that has
 * none.
 */
#include <cstdio>
#include <string>

#include <optional>
#include <tuple>
#include <vector>

#include <nanobind/stl/array.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "bindings.hpp"
#include "picklable.hpp"
#include "plain_data.hpp"
#include "py_item.hpp"

namespace norva_py {

// Turns a Box into [[x, y], ...], one pair per corner in the Box's own order. Each call builds new
// lists, so a caller who edits them never changes the stored record.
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
  auto word = nb::class_<PyWord>(m, "Word");
  word.def_ro("text", &PyWord::text)
      .def_prop_ro("box", [](const PyWord& w) { return box_to_list(w.box); })
      .def_ro("confidence", &PyWord::confidence)
      .def("to_dict", [](const PyWord& w) { return to_dict(w); }, kToDictDoc)
      .def("__repr__", [](const PyWord& w) {
        // Six decimals, as "%.6f" prints them: a confidence of 0.9 shows as conf=0.900000.
        char conf[64];
        std::snprintf(conf, sizeof(conf), "%.6f", static_cast<double>(w.confidence));
        return "<Word conf=" + std::string(conf) + " '" + w.text + "'>";
      });
  using WordState = std::tuple<std::string, norva_ocr::Box, float>;
  // make_from_tuple passes the tuple's elements by position, so WordState's order must match the
  // order in which PyWord takes text, box and confidence.
  def_pickle<PyWord, WordState>(
      word, [](const PyWord& w) { return WordState{w.text, w.box, w.confidence}; },
      [](const WordState& s) { return std::make_from_tuple<PyWord>(s); });

  auto item = nb::class_<PyItem>(m, "Item");
  item
      .def_ro("text", &PyItem::text)
      .def_ro("confidence", &PyItem::confidence)
      .def_prop_ro("box", [](const PyItem& item) { return box_to_list(item.box); })
      .def_ro("source", &PyItem::source)
      .def_ro("id", &PyItem::id)
      .def_ro("layout_id", &PyItem::layout_id)
      .def_prop_ro(
          "words", [](const PyItem& item) { return item.words ? *item.words : std::vector<PyWord>{}; },
          "The line's words (text, box, confidence), in reading order; empty unless the call "
          "asked for them with words=True.")
      .def("to_dict", [](const PyItem& i) { return to_dict(i); }, kToDictDoc)
      .def("__repr__", [](const PyItem& item) {
        char conf[64];
        std::snprintf(conf, sizeof(conf), "%.6f", static_cast<double>(item.confidence));
        return "<Item conf=" + std::string(conf) + " '" + item.text + "'>";
      });
  // The words travel as None when they were not asked, so that to_dict() of a copy matches.
  using State = std::tuple<std::string, float, norva_ocr::Box, std::string, int32_t, int32_t,
                           std::optional<std::vector<PyWord>>>;
  def_pickle<PyItem, State>(
      item,
      [](const PyItem& i) { return State{i.text, i.confidence, i.box, i.source, i.id, i.layout_id, i.words}; },
      [](const State& s) { return std::make_from_tuple<PyItem>(s); });
}

}  // namespace norva_py
