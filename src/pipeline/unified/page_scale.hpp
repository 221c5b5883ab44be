#pragma once
// Pages with a side larger than a backend can read are scaled down on the host before they
// are uploaded; every box the stages find on the scaled page is mapped back to the page's
// own pixels.

#include <cstdint>

#include "norva_ocr/types.hpp"
#include "pipeline/unified/ocr_pipeline_result.hpp"

namespace norva_ocr::pipeline {

// A page and the size its stages work at.
struct PageScale {
  int32_t rows = 0;
  int32_t cols = 0;
  int32_t scaled_rows = 0;
  int32_t scaled_cols = 0;

  bool scaled() const { return rows != scaled_rows || cols != scaled_cols; }
};

// The size a rows x cols page is read at when no side may exceed `max_side` (0 = no limit):
// the page itself when it fits, else the page scaled evenly so that its longer side is
// `max_side`, each side at least 1.
PageScale fit_page(int32_t rows, int32_t cols, int32_t max_side);

// A box on the scaled page in the page's own pixels.
Box map_box_to_page(const Box& box, const PageScale& scale);

// Every position in `result` (items, layout regions with their line metrics, tables with
// their cells, formulas, pending regions) from the scaled page to the page's own pixels.
void map_result_to_page(OcrPipelineResult& result, const PageScale& scale);

}  // namespace norva_ocr::pipeline
