#include "arguments.hpp"

#include <cstring>
#include <stdexcept>

#include <nanobind/stl/string.h>

namespace norva_py {

namespace {

// Messages are built as Python text: keywords and type names may hold any character.
[[noreturn]] void raise_type_error(const nb::str& message) {
  PyErr_SetObject(PyExc_TypeError, message.ptr());
  throw nb::python_error();
}

// Python's own list of names: 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
std::string quoted_names(const std::vector<const char*>& names) {
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    text += "'" + std::string(names[i]) + "'";
  }
  return text;
}

// A value's type as Python spells it in messages: "int", "numpy.int64", "pathlib.PosixPath".
nb::str type_of(nb::handle value) {
  const nb::handle type = value.type();
  const nb::object module = nb::getattr(type, "__module__", nb::none());
  const nb::object name = nb::getattr(type, "__qualname__");
  if (!nb::isinstance<nb::str>(module) || nb::str("builtins").equal(module)) return nb::str(name);
  return nb::str("{}.{}").format(module, name);
}

bool is_numpy_bool(nb::handle value) {
  // numpy's bool scalar, as numpy 2 names it and as numpy 1 did.
  const nb::str type = type_of(value);
  return type.equal(nb::str("numpy.bool")) || type.equal(nb::str("numpy.bool_"));
}

bool is_numpy_array(nb::handle value) {
  // Only when numpy is loaded: an array cannot exist before.
  const nb::object numpy = nb::steal(PyImport_GetModule(nb::str("numpy").ptr()));
  if (!numpy.is_valid()) {
    PyErr_Clear();
    return false;
  }
  const int is = PyObject_IsInstance(value.ptr(), numpy.attr("ndarray").ptr());
  if (is < 0) throw nb::python_error();
  return is == 1;
}

}  // namespace

nb::handle missing_argument() {
  // Never released: the methods that hold it as a default live as long as the interpreter.
  static const nb::handle missing = nb::module_::import_("builtins").attr("object")().release();
  return missing;
}

nb::handle in_use_argument() {
  static const nb::handle in_use = nb::module_::import_("builtins").attr("object")().release();
  return in_use;
}

CallArguments::CallArguments(const char* function, std::initializer_list<Param> params, const nb::kwargs& unknown)
    : function_(function), params_(params) {
  for (auto [key, value] : unknown) {  // the first one, as Python reports it
    nb::list names;
    for (const Param& p : params_) names.append(p.name);
    const nb::object close = nb::module_::import_("difflib").attr("get_close_matches")(key, names, 1);
    nb::str message = nb::str("{}() got an unexpected keyword argument '{}'").format(function_, key);
    if (nb::len(close) > 0) message = nb::str("{}. Did you mean '{}'?").format(message, close[0]);
    raise_type_error(message);
  }
  std::vector<const char*> left_out;
  for (const Param& p : params_)
    if (p.value.is(missing_argument())) left_out.push_back(p.name);
  if (left_out.empty()) return;
  const size_t n = left_out.size();
  raise_type_error(nb::str((function_ + "() missing " + std::to_string(n) + " required positional argument" +
                            (n == 1 ? "" : "s") + ": " + quoted_names(left_out))
                               .c_str()));
}

nb::handle CallArguments::operator[](const char* name) const {
  for (const Param& p : params_)
    if (std::strcmp(p.name, name) == 0) return p.value;
  throw std::logic_error(function_ + "() has no parameter " + name);
}

void CallArguments::refuse(const char* name, const std::string& wanted, const nb::str& got) const {
  raise_type_error(nb::str("{}(): {} must be {}, not {}").format(function_, name, wanted, got));
}

std::string CallArguments::path(const char* name) const {
  const nb::handle value = (*this)[name];
  if (!PyUnicode_Check(value.ptr()) && !PyBytes_Check(value.ptr()) && !nb::hasattr(value.type(), "__fspath__"))
    refuse(name, "a path (str, bytes or os.PathLike)", type_of(value));
  nb::object path = nb::steal(PyOS_FSPath(value.ptr()));
  if (path.is_valid() && PyUnicode_Check(path.ptr())) path = nb::steal(PyUnicode_EncodeFSDefault(path.ptr()));
  char* bytes = nullptr;
  Py_ssize_t size = 0;
  if (!path.is_valid() || PyBytes_AsStringAndSize(path.ptr(), &bytes, &size) != 0) throw nb::python_error();
  return std::string(bytes, static_cast<size_t>(size));
}

bool CallArguments::flag(const char* name) const {
  const nb::handle value = (*this)[name];
  if (value.is(Py_True) || value.is(Py_False) || is_numpy_bool(value)) {
    const int truth = PyObject_IsTrue(value.ptr());  // a look-alike's __bool__ may raise
    if (truth < 0) throw nb::python_error();
    return truth == 1;
  }
  // An array is not a flag, whatever it holds: np.array(1) would pass __index__ below while
  // np.array(True) does not.
  if (is_numpy_array(value)) refuse(name, kFlagWanted, type_of(value));
  // An integer is what __index__ gives; an array of bools has the method, and refuses.
  const nb::object index = nb::steal(PyIndex_Check(value.ptr()) ? PyNumber_Index(value.ptr()) : nullptr);
  if (!index.is_valid()) {
    if (PyErr_Occurred() != nullptr && PyErr_ExceptionMatches(PyExc_TypeError) == 0) throw nb::python_error();
    PyErr_Clear();
    refuse(name, kFlagWanted, type_of(value));
  }
  int overflow = 0;
  const long number = PyLong_AsLongAndOverflow(index.ptr(), &overflow);
  if (number == -1 && PyErr_Occurred()) throw nb::python_error();
  if (overflow == 0 && (number == 0 || number == 1)) return number == 1;
  // The value only when it is short: a huge int has no decimal text within Python's limits.
  refuse(name, kFlagWanted, overflow == 0 ? nb::str("{} {}").format(type_of(value), number) : type_of(value));
}

std::string CallArguments::text(const char* name) const {
  const nb::handle value = (*this)[name];
  if (!PyUnicode_Check(value.ptr())) refuse(name, "a str", type_of(value));
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (utf8 == nullptr) throw nb::python_error();
  return std::string(utf8, static_cast<size_t>(size));
}


int64_t CallArguments::integer(const char* name) const {
  const nb::handle value = (*this)[name];
  if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr())) refuse(name, "an int", type_of(value));
  const nb::object index = nb::steal(PyNumber_Index(value.ptr()));
  if (!index.is_valid()) throw nb::python_error();
  int overflow = 0;
  const long long number = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (number == -1 && PyErr_Occurred()) throw nb::python_error();
  if (overflow != 0) return overflow > 0 ? INT64_MAX : INT64_MIN;
  return static_cast<int64_t>(number);
}

double CallArguments::number(const char* name) const {
  const nb::handle value = (*this)[name];
  const bool real = PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr()) ||
                    nb::hasattr(value.type(), "__float__");
  if (PyBool_Check(value.ptr()) || !real) refuse(name, "a float", type_of(value));
  const double number = PyFloat_AsDouble(value.ptr());
  if (number == -1.0 && PyErr_Occurred()) throw nb::python_error();
  return number;
}

}  // namespace norva_py
