#pragma once
// ONNX Runtime records usage on its own: the first environment of a process creates
// $HOME/.cache/Microsoft/DeveloperTools/.onnxruntime/ (or under $XDG_CACHE_HOME) with a
// persistent device id and an event database that gains a row per process, kept for upload to
// its vendor. A library embedded in other programs writes nothing of the kind, so the engine
// sets the runtime's own opt-out unless the caller chose a value, and turns the events off on
// every environment it makes (make_runtime_env).

namespace norva_ocr::engine {

// Read by the runtime when its first environment is made; "1" turns the recording off.
inline constexpr const char* kRuntimeTelemetryVariable = "ORT_DISABLE_TELEMETRY";

// Sets ORT_DISABLE_TELEMETRY=1 unless it holds a value already (the caller's stands, "0"
// included; an empty one counts as unset). Once per process; later calls do nothing.
//
// Runs while the engine's code is loaded (a static initialiser of the engine library): before
// main in a program linked with it, and for the Python module inside `import _norvaocr`, while
// the importing thread holds the interpreter lock. Either way no thread of the engine exists
// yet and none of its code runs, so the one write to the environment races with nothing of
// ours; threads of the caller's that read the environment without the interpreter lock meet
// the same write as from `os.environ[...] = ...`. Nothing later writes it.
void turn_runtime_telemetry_off();

}  // namespace norva_ocr::engine
