#pragma once
// The native record behind the Python class `Item`: one recognized text line.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "norva_ocr/types.hpp"

namespace norva_py {

// One word of a line: `Word`.
struct PyWord {
  std::string text;
  norva_ocr::Box box{};
  float confidence = 0.0f;
};

struct PyItem {
  std::string text;
  float confidence = 0.0f;
  norva_ocr::Box box{};
  std::string source;
  int32_t id = -1;
  int32_t layout_id = -1;
  // Present when the request asked for words, so that plain data says whether they were.
  std::optional<std::vector<PyWord>> words;

  // `words_asked`: the request asked for words (the item then carries its list, maybe empty).
  static PyItem from(norva_ocr::OCRResultItem&& item, bool words_asked) {
    PyItem out{std::move(item.text), item.confidence, item.box, std::move(item.source), item.id,
               item.layout_id, std::nullopt};
    if (words_asked) {
      out.words.emplace();
      out.words->reserve(item.words.size());
      for (auto& w : item.words) out.words->push_back(PyWord{std::move(w.text), w.box, w.confidence});
    }
    return out;
  }
};

// Four [x, y] lists, corners top-left, top-right, bottom-right, bottom-left; a new list per call.
nanobind::list box_to_list(const norva_ocr::Box& box);

}  // namespace norva_py
