#pragma once
// Shared by the CoreML path tests: packages copied into fresh directories (every copy is a
// new package path, so a new compiled-model entry and a new Neural Engine service) with
// their manifest patched, settings set for one scope, and the rows of the tiny steps
// recognizer with what it must answer.
//
// The steps recognizer (tests/models/models_coreml.py) reads [n, 3, 4, 16] and gives per
// time step t (8 of them, 2 columns each) the softmax of the three channel means of its
// patch: the index is the strongest channel, the score exp(a) / (exp(a) + 2) for a patch
// holding `a` in one channel and 0 in the others.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/paths.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace norva_test {

constexpr int kStepsH = 4, kStepsW = 16, kSteps = 8;

inline nlohmann::json read_json(const std::string& path) {
  std::ifstream in(path);
  return nlohmann::json::parse(in);
}

inline void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Copies the test package `name` (under test_models/coreml) into `dir` as `as`, then lets
// `patch` change its manifest. Returns the copy's path.
inline std::string copy_package(const TempDir& dir, const std::string& name,
                                const std::function<void(nlohmann::json&)>& patch = {},
                                const std::string& as = "rec_ane_16.mlpackage") {
  const std::string to = dir.path() + "/" + as;
  std::filesystem::copy(test_model("coreml/" + name), to, std::filesystem::copy_options::recursive);
  if (patch) {
    nlohmann::json manifest = read_json(to + "/manifest.json");
    patch(manifest);
    write_text(to + "/manifest.json", manifest.dump());
  }
  return to;
}

// Rows for the steps recognizer: row j, step t puts `amplitude` in channel (seed + j + t) % 3.
struct StepsRows {
  std::vector<float> input;
  std::vector<int> indices;
  std::vector<float> scores;
};

inline StepsRows steps_rows(int rows, int seed, float amplitude = 1.0f) {
  StepsRows r;
  r.input.assign(static_cast<size_t>(rows) * 3 * kStepsH * kStepsW, 0.0f);
  const float score = std::exp(amplitude) / (std::exp(amplitude) + 2.0f);
  for (int j = 0; j < rows; ++j)
    for (int t = 0; t < kSteps; ++t) {
      const int channel = (seed + j + t) % 3;
      for (int y = 0; y < kStepsH; ++y)
        for (int x = 2 * t; x < 2 * t + 2; ++x)
          r.input[((static_cast<size_t>(j) * 3 + channel) * kStepsH + y) * kStepsW + x] = amplitude;
      r.indices.push_back(channel);
      r.scores.push_back(score);
    }
  return r;
}

}  // namespace norva_test
