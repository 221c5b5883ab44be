#include "engine/runtime_privacy.hpp"

#include <cstdlib>
#include <mutex>

namespace norva_ocr::engine {

void turn_runtime_telemetry_off() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* chosen = std::getenv(kRuntimeTelemetryVariable);
    if (chosen == nullptr || chosen[0] == '\0') setenv(kRuntimeTelemetryVariable, "1", 1);
  });
}

namespace {

// Before any environment can be made: see turn_runtime_telemetry_off.
[[maybe_unused]] const bool runtime_telemetry_off = (turn_runtime_telemetry_off(), true);

}  // namespace
}  // namespace norva_ocr::engine
