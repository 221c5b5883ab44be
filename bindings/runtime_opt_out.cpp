#include <cstdlib>
#include <cstring>

#include "bindings.hpp"
#include "engine/runtime_privacy.hpp"

namespace norva_py {

// The engine sets the runtime's opt-out in the C environment when its code is loaded, but
// os.environ is the copy Python took at start-up, and a child started with
// env=dict(os.environ) gets only that copy: without the variable, the runtime in the child
// records into the home folder again. So os.environ is given the engine's value, unless it
// holds a value of the caller's already ("0" included; an empty one counts as unset, as it
// does for the engine).
void share_runtime_opt_out() {
  using norva_ocr::engine::kRuntimeTelemetryVariable;
  norva_ocr::engine::turn_runtime_telemetry_off();  // done at load already; does nothing again
  const char* value = std::getenv(kRuntimeTelemetryVariable);
  if (value == nullptr || value[0] == '\0') return;
  nb::object environ = nb::module_::import_("os").attr("environ");
  if (nb::len(environ.attr("get")(kRuntimeTelemetryVariable, "")) != 0) return;
  // A value that is not UTF-8 was set by other code in the C environment, not by the engine,
  // which sets "1": os.environ is left as it is rather than failing the import.
  const nb::object text = nb::steal(PyUnicode_DecodeUTF8(value, static_cast<Py_ssize_t>(std::strlen(value)), "strict"));
  if (!text.is_valid()) {
    PyErr_Clear();
    return;
  }
  environ[kRuntimeTelemetryVariable] = text;
}

}  // namespace norva_py
