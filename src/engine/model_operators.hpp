#pragma once
// Which operators a model file's main graph holds, read from the file's bytes without loading
// it into a session: for telling an int8 model from a float one before any stage loads it.

#include <optional>
#include <string>
#include <string_view>

namespace norva_ocr::engine {

// Whether a node of the model's main graph has this operator type; nothing when the file
// cannot be read or is not a well-formed model.
std::optional<bool> model_has_operator(const std::string& path, std::string_view op_type);

namespace detail {

// The same over a serialized model held in memory.
std::optional<bool> serialized_model_has_operator(std::string_view model, std::string_view op_type);

}  // namespace detail
}  // namespace norva_ocr::engine
