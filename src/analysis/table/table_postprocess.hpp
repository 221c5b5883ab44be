#pragma once
// One table region's structure + the page's text items -> its TableResult: lines inside the
// region are matched to the cells, empty cells are optionally re-read, HTML and grid built.

#include <functional>
#include <vector>

#include "analysis/table/structure_decode.hpp"
#include "norva_ocr/backend/records.hpp"
#include "norva_ocr/types.hpp"

namespace norva_ocr::table {

// Reads text boxes (page pixels) on the page; one answer per box, in box order.
using CellRecognizerFn = std::function<std::vector<backend::RecResult>(const std::vector<Box>&)>;

// `items`: all text items of the page, those centred in `region` take part; the cell quads
// move onto the page by the structure's crop origin. `cell_recognizer` may be empty (no
// re-reading).
backend::TableResult slanext_postprocess_region(const StructureResult& structure,
                                                const std::vector<OCRResultItem>& items,
                                                const Box& region,
                                                const CellRecognizerFn& cell_recognizer);

}  // namespace norva_ocr::table
