/*
 * Turns the native result records into plain Python dicts and lists. `to_dicts` walks any Python
 * iterable and hands each element to `append_dict`, which picks the matching `to_dict` overload by
 * class. Vectors of records nested inside an item or a `PyResult` go through `dict_list`, so a
 * `PyResult` becomes one dict holding lists of item, layout, table and formula dicts. No state is
 * shared between calls.
 */
#include "plain_data.hpp"

#include <string>
#include <vector>

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

namespace norva_py {

namespace nb = nanobind;

namespace {

// Needs a `to_dict` overload for `Record`; an empty vector gives an empty list.
template <class Record>
nb::list dict_list(const std::vector<Record>& records) {
  nb::list out;
  for (const Record& r : records) out.append(to_dict(r));
  return out;
}

// Dispatches on the result class; false when `obj` is none of them.
bool append_dict(nb::list& out, nb::handle obj) {
  if (nb::isinstance<PyItem>(obj)) {
    // Casting to a const reference reads the record held by the Python object rather than building
    // a new one.
    out.append(to_dict(nb::cast<const PyItem&>(obj)));
  } else if (nb::isinstance<PyWord>(obj)) {
    out.append(to_dict(nb::cast<const PyWord&>(obj)));
  } else if (nb::isinstance<PyLayout>(obj)) {
    out.append(to_dict(nb::cast<const PyLayout&>(obj)));
  } else if (nb::isinstance<PyStructured>(obj)) {
    out.append(to_dict(nb::cast<const PyStructured&>(obj)));
  } else if (nb::isinstance<PyResult>(obj)) {
    out.append(to_dict(nb::cast<const PyResult&>(obj)));
  } else {
    return false;
  }
  return true;
}

}  // namespace

// Keys in the order the attributes are declared; floats widen from float32 as the attributes do.
nb::dict to_dict(const PyWord& word) {
  nb::dict d;
  d["text"] = word.text;
  d["box"] = box_to_list(word.box);
  // Widening keeps the exact float32 value, so 0.9f reaches Python as 0.8999999761581421.
  d["confidence"] = static_cast<double>(word.confidence);
  return d;
}

// "words" only when the request asked for them: plain data of other requests stays as it was.
nb::dict to_dict(const PyItem& item) {
  nb::dict d;
  d["text"] = item.text;
  d["confidence"] = static_cast<double>(item.confidence);
  d["box"] = box_to_list(item.box);
  d["source"] = item.source;
  d["id"] = item.id;
  d["layout_id"] = item.layout_id;
  // Words asked but none found gives "words": []; words not asked leaves the key out.
  if (item.words) d["words"] = dict_list(*item.words);
  return d;
}

nb::dict to_dict(const PyLayout& region) {
  nb::dict d;
  d["label"] = region.label;
  d["score"] = static_cast<double>(region.score);
  d["box"] = box_to_list(region.box);
  d["id"] = region.id;
  d["parent_id"] = region.parent_id;
  d["source"] = region.source;
  return d;
}

nb::dict to_dict(const PyStructured& region) {
  nb::dict d;
  d["layout_id"] = region.layout_id;
  d["content"] = region.content;
  d["score"] = static_cast<double>(region.score);
  d["box"] = box_to_list(region.box);
  return d;
}

nb::dict to_dict(const PyResult& r) {
  nb::dict d;
  d["items"] = dict_list(r.items);
  d["layout"] = dict_list(r.layout);
  // The vector caster turns this into a list of Python ints.
  d["reading_order"] = nb::cast(r.reading_order);
  d["tables"] = dict_list(r.tables);
  d["formulas"] = dict_list(r.formulas);
  d["text_degraded"] = r.text_degraded;
  d["text_warning"] = r.text_warning;
  d["table_degraded"] = r.table_degraded;
  d["table_warning"] = r.table_warning;
  d["formula_degraded"] = r.formula_degraded;
  d["formula_warning"] = r.formula_warning;
  d["layout_degraded"] = r.layout_degraded;
  d["layout_warning"] = r.layout_warning;
  return d;
}

nb::list to_dicts(nb::handle results) {
  nb::list out;
  // Counts only for the error message: for [item, 5] the TypeError names index 1.
  size_t index = 0;
  for (nb::handle obj : results) {
    // When an element fails, the list built so far is dropped and nothing is returned.
    if (!append_dict(out, obj))
      throw nb::type_error(("to_dicts() takes results (Item, Word, LayoutRegion, StructuredRegion, LayoutResult); "
                            "the one at index " +
                            std::to_string(index) + " is " + nb::type_name(obj.type()).c_str())
                               .c_str());
    ++index;
  }
  return out;
}

}  // namespace norva_py
