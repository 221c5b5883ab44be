#pragma once
// What a model file says of its first output, read without running it: for telling what kind
// of model a file holds when a stage refused it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace norva_ocr::engine {

// The declared shape of the model's first output (-1 for a dimension named or left open);
// nothing when the file cannot be opened as a model.
std::optional<std::vector<int64_t>> declared_output_shape(const std::string& path);

}  // namespace norva_ocr::engine
