#pragma once
// Pickling and copying of the read-only result classes, so results cross process boundaries
// (a multiprocessing worker's return value) and copy.copy / copy.deepcopy work.
//
// The state is a tuple of plain values; nested results travel as themselves. Unpickling makes
// an instance without a constructor (the classes have none a user may call) and __setstate__
// builds the record in place; a state of the wrong shape or types is a TypeError and leaves
// nothing half-built. No conversions: a state holds exactly what __getstate__ gives, so "1"
// for an int or a float beyond float32 is refused rather than read as something else.
// __reduce__ names that path for every protocol: the default reduction of protocols 0 and 1
// refuses a class with a native __new__ of its own.

#include <new>
#include <tuple>
#include <utility>

#include <nanobind/stl/tuple.h>

#include "bindings.hpp"

namespace norva_py {

template <class Record, class State, class ToState, class FromState>
void def_pickle(nb::class_<Record>& cls, ToState to_state, FromState from_state) {
  cls.def("__getstate__", [to_state](const Record& r) -> State { return to_state(r); })
      .def(
          "__setstate__", [from_state](Record& r, const State& s) { new (&r) Record(from_state(s)); },
          nb::arg("state").noconvert())
      .def("__reduce__", [](nb::handle self) {
        nb::object newobj = nb::module_::import_("copyreg").attr("__newobj__");
        return nb::make_tuple(newobj, nb::make_tuple(self.type()), self.attr("__getstate__")());
      });
}

}  // namespace norva_py
