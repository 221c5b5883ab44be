/*
 * Compiles each model package once per process and remembers its compiled location in a map
 * guarded by a mutex that is held across compilation. A failure is logged and not stored, so a
 * later call for the same package tries again.
 */
#include "apple/coreml/compiled_models.hpp"

#include <map>
#include <mutex>

#include "apple/platform/coreml.hpp"
#include "apple/platform/system_log.hpp"

namespace norva_ocr::apple {

std::string coreml_compiled_url(const std::string& package) {
  // Never destroyed: model services created from these locations live until the process exits.
  static auto* mu = new std::mutex;
  static auto* compiled = new std::map<std::string, std::string>;
  std::lock_guard<std::mutex> lock(*mu);
  // A cached location is returned without checking that it still exists on disk.
  if (const auto it = compiled->find(package); it != compiled->end()) return it->second;
  std::string location, error;
  if (!platform::compile_model(package, location, error)) {
    platform::system_log("[apple] CoreML compile failed for %s: %s", package.c_str(), error.c_str());
    return {};
  }
  compiled->emplace(package, location);
  return location;
}

}  // namespace norva_ocr::apple
