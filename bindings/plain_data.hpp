#pragma once
// Results as plain data: dicts, lists, str, int, float and bool only, keyed by the attribute
// names, so json, pandas and Arrow take them without knowing the result classes.

#include <nanobind/nanobind.h>

#include "py_item.hpp"
#include "py_layout.hpp"

namespace norva_py {

inline constexpr const char* kToDictDoc =
    "The fields as plain data: a dict keyed by the attribute names, the box as four [x, y] lists.";

nanobind::dict to_dict(const PyWord& word);
nanobind::dict to_dict(const PyItem& item);
nanobind::dict to_dict(const PyLayout& region);
nanobind::dict to_dict(const PyStructured& region);
nanobind::dict to_dict(const PyResult& result);

// A list of dicts from any sequence of result objects, of one class or mixed; TypeError naming
// the index of the first element that is not a result.
nanobind::list to_dicts(nanobind::handle results);

}  // namespace norva_py
