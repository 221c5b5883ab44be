#pragma once
// The native record behind the Python class `Item`: one recognized text line.

#include <cstdint>
#include <string>

#include <nanobind/nanobind.h>

#include "norva_ocr/types.hpp"

namespace norva_py {

struct PyItem {
  std::string text;
  float confidence = 0.0f;
  norva_ocr::Box box{};
  std::string source;
  int32_t id = -1;
  int32_t layout_id = -1;

  static PyItem from(norva_ocr::OCRResultItem&& item) {
    return PyItem{std::move(item.text), item.confidence, item.box, std::move(item.source), item.id,
                  item.layout_id};
  }
};

// Four [x, y] lists, corners top-left, top-right, bottom-right, bottom-left; a new list per call.
nanobind::list box_to_list(const norva_ocr::Box& box);

}  // namespace norva_py
