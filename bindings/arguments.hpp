#pragma once
// The arguments of a Pipeline method, checked the way Python checks its own calls.
//
// nanobind matches arguments to parameters by position and keyword, but when anything does not
// fit it answers only "incompatible function arguments" with the signature. So each parameter
// is bound as a plain object (None included: .none()), a required one with missing_argument()
// as its default, and a trailing **kwargs collects the keywords that name no parameter. The
// method's body hands them all to a CallArguments, which names the misspelt keyword, the
// argument left out, or the argument of the wrong type. The signature is given with nb::sig.
// Too many positional arguments, or one given by position and keyword, still fail nanobind's
// matching and get its generic text.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>

namespace norva_py {

namespace nb = nanobind;

// The default of a required parameter: it stands for an argument the caller left out.
nb::handle missing_argument();

// The default of a parameter whose value in use stays when the caller leaves it out.
nb::handle in_use_argument();

class CallArguments {
 public:
  struct Param {
    const char* name;
    nb::handle value;
  };

  // `function` is the method's name as Python spells it ("Pipeline.init"); `params` are all
  // its parameters in order, with what nanobind matched to each. Raises TypeError, as Python
  // words it, for the first keyword that names no parameter (with the closest name, when one
  // is close), then for the required arguments left out.
  CallArguments(const char* function, std::initializer_list<Param> params, const nb::kwargs& unknown);

  nb::handle operator[](const char* name) const;

  // Whether the caller gave this argument (one defaulting to in_use_argument()).
  bool given(const char* name) const { return !(*this)[name].is(in_use_argument()); }

  // A path as open() takes one: str, bytes or an os.PathLike giving either, as the file
  // system's bytes (a str through the file system encoding, so a name that is not UTF-8 comes
  // back as it was). Anything else is a TypeError naming the argument; an os.PathLike whose
  // __fspath__ fails raises what it raised.
  std::string path(const char* name) const;

  // True, False, a numpy.bool_, or an integer (int, numpy integers) that is 0 or 1; anything
  // else is a TypeError naming the argument, never read for its truth.
  bool flag(const char* name) const;

  // A str, as UTF-8.
  std::string text(const char* name) const;

  // An integer (int, numpy integers: what __index__ gives), saturated to the int64 range so
  // that the callee's own range rule can say what it used; anything else is a TypeError.
  int64_t integer(const char* name) const;

  // A real number (float, int, numpy numbers: what __float__ gives), as a double, so that the
  // callee can say a huge value is out of range rather than infinite; anything else,
  // a str or a bool among them, is a TypeError.
  double number(const char* name) const;

 private:
  static constexpr const char* kFlagWanted = "True or False (numpy.bool_, 0 and 1 are taken too)";

  // TypeError "<function>(): <name> must be <wanted>, not <got>".
  [[noreturn]] void refuse(const char* name, const std::string& wanted, const nb::str& got) const;

  std::string function_;
  std::vector<Param> params_;
};

}  // namespace norva_py
