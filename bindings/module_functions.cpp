#include <cstdint>
#include <string>

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "analysis/detection/det_params.hpp"
#include "bindings.hpp"
#include "norva_ocr/prof.hpp"
#include "pipeline/session/build_info.hpp"
#include "plain_data.hpp"

namespace norva_py {

void define_module_functions(nb::module_& m) {
  // None of these releases the interpreter lock: they are quick and touch process-wide state.
  m.def(
      "set_det_config",
      [](const std::string& limit_type, int64_t limit_side_len, int64_t max_side_limit,
         float thresh, float box_thresh, float unclip_ratio) {
        norva_ocr::detection::set_det_config(limit_type, limit_side_len, max_side_limit, thresh,
                                             box_thresh, unclip_ratio);
      },
      nb::arg("limit_type"), nb::arg("limit_side_len"), nb::arg("max_side_limit"),
      nb::arg("thresh"), nb::arg("box_thresh"), nb::arg("unclip_ratio"),
      "Replace the detectors' process-wide resize and DB post-processing defaults; detectors "
      "read them when they load, so call it before Pipeline.init(). Values are clamped as the "
      "DET_ variables are (sides 32..4096, thresholds 0..1, unclip ratio 0.1..10); a NaN or "
      "infinite number, or a limit_type shorter than two characters, keeps the current value.");
  m.def(
      "profile_dump", [] { return norva_ocr::prof::dump_json(); },
      "Stage timings since the last call as one JSON text (reading resets them); all zero "
      "unless PROFILE_STAGES=1.");
  m.def(
      "build_info",
      [] {
        const norva_ocr::pipeline::BuildInfo info = norva_ocr::pipeline::build_info();
        nb::dict d;
        d["ort_version"] = info.ort_version;
        d["providers"] = info.providers;
        d["backends"] = info.backends;
        return d;
      },
      "The ONNX Runtime version, its execution providers and the registered backends.");
  m.def("to_dicts", &to_dicts, nb::arg("results"),
        nb::sig("def to_dicts(results: collections.abc.Iterable[Item | LayoutRegion | StructuredRegion | "
                "LayoutResult]) -> list[dict]"),
        "The to_dict() of each result, in order, as one list: rows for pandas, Arrow or JSON lines.");
}

}  // namespace norva_py
