#pragma once
// Routing settings are read on every load, so tests set and clear variables in-process; the
// fixture clears every variable the loaders read and restores them afterwards.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "analysis/backend_routing/routing_config.hpp"
#include "norva_ocr/env.hpp"
#include "support/temp_dir.hpp"

namespace norva_ocr::backend_routing::routing_test {

inline constexpr const char* kRoutingVariables[] = {
    "NORVA_ROUTING_CONFIG", "FORMULA_BACKEND", "TABLE_BACKEND", "TABLE_SLANEXT_ENCODER_ONNX",
    "VLLM_TABLE_BASE_URL", "NORVA_TEST_ROUTING_KEY"};

class RoutingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kRoutingVariables) {
      const char* v = std::getenv(name);
      if (v != nullptr) saved_[name] = v;
      unsetenv(name);
    }
    dir_.emplace("routing");
  }

  void TearDown() override {
    for (const char* name : kRoutingVariables) {
      auto it = saved_.find(name);
      if (it != saved_.end()) setenv(name, it->second.c_str(), 1);
      else unsetenv(name);
    }
    dir_.reset();
  }

  static void set_env(const char* name, const char* value) {
    if (value != nullptr) setenv(name, value, 1);
    else unsetenv(name);
  }

  // Writes a routing file and points NORVA_ROUTING_CONFIG at it.
  std::string use_config(const std::string& body, const std::string& file = "routing.json") {
    const std::string path = dir_->write(file, body);
    setenv("NORVA_ROUTING_CONFIG", path.c_str(), 1);
    return path;
  }

  const std::string& dir() const { return dir_->path(); }

 private:
  std::map<std::string, std::string> saved_;
  std::optional<norva_test::TempDir> dir_;
};

// "kind/engine" for local backends, "kind/model" for remote ones, plus the path when set.
inline std::string describe(const BackendSpec& spec) {
  std::string s = std::string(kind_name(spec.kind)) + "/" +
                  (spec.kind == Kind::kLocal ? spec.engine : spec.model);
  if (!spec.model_path.empty()) s += "@" + spec.model_path;
  return s;
}

// Routes, then backends, each in key order: "formula>formula-env text>default |
// formula-env=local/ppformulanet_s".
inline std::string describe(const RoutingTable& table) {
  std::ostringstream s;
  for (const auto& [modality, target] : table.routes) s << modality << ">" << target << " ";
  s << "|";
  for (const auto& [name, spec] : table.backends) s << " " << name << "=" << describe(spec);
  return s.str();
}

// The message of the RoutingConfigError that `fn` throws, or a note that it threw none.
template <typename F>
std::string error_of(F fn) {
  try {
    fn();
  } catch (const RoutingConfigError& e) {
    return e.what();
  }
  return "<no error>";
}

inline bool registry_mentions(const std::string& text) {
  std::lock_guard<std::mutex> lock(env::detail::env_log_mu());
  for (const auto& [name, value] : env::detail::env_log())
    if (name == text || value.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace norva_ocr::backend_routing::routing_test
