/*
 * Defines the module-level functions of _norvaocr: set_det_config, profile_dump, build_info and
 * to_dicts. set_det_config rewrites the detectors' process-wide resize and DB post-processing
 * defaults. It gathers its named arguments and any extra keywords in a CallArguments, and replaces
 * each argument left at its in_use_argument() default with the value currently held in the
 * engine's base slots.
 */
#include <cstdint>
#include <string>

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "analysis/detection/det_params.hpp"
#include "arguments.hpp"
#include "bindings.hpp"
#include "norva_ocr/prof.hpp"
#include "pipeline/session/build_info.hpp"
#include "plain_data.hpp"

namespace norva_py {

void define_module_functions(nb::module_& m) {
  // None of these releases the interpreter lock: they are quick and touch process-wide state.
  m.def(
      "set_det_config",
      [](nb::handle limit_type, nb::handle limit_side_len, nb::handle max_side_limit, nb::handle thresh,
         nb::handle box_thresh, nb::handle unclip_ratio, const nb::kwargs& unknown) {
        const CallArguments a("set_det_config",
                              {{"limit_type", limit_type}, {"limit_side_len", limit_side_len},
                               {"max_side_limit", max_side_limit}, {"thresh", thresh},
                               {"box_thresh", box_thresh}, {"unclip_ratio", unclip_ratio}},
                              unknown);
        // What the caller leaves out stays as it is in use; every argument is checked first.
        const norva_ocr::detection::DetResizeParams resize = norva_ocr::detection::detail::det_resize_base_slot();
        // Both current settings are read into copies first. For example,
        // set_det_config(thresh=0.2) passes 0.2 for thresh and the other five values exactly as
        // read here.
        const norva_ocr::detection::DbParams db = norva_ocr::detection::detail::det_db_base_slot();
        // All six values are resolved before set_det_config is called, and each a.text, a.integer
        // or a.number conversion may raise. A bad argument therefore leaves the current settings
        // untouched.
        const std::string type = a.given("limit_type") ? a.text("limit_type") : resize.limit_type;
        const int64_t side = a.given("limit_side_len") ? a.integer("limit_side_len") : resize.limit_side_len;
        const int64_t cap = a.given("max_side_limit") ? a.integer("max_side_limit") : resize.max_side_limit;
        const double low = a.given("thresh") ? a.number("thresh") : db.thresh;
        const double box = a.given("box_thresh") ? a.number("box_thresh") : db.box_thresh;
        const double unclip = a.given("unclip_ratio") ? a.number("unclip_ratio") : db.unclip_ratio;
        // No range check is done here; any clamping is left to the engine's set_det_config.
        norva_ocr::detection::set_det_config(type, side, cap, low, box, unclip);
      },
      nb::arg("limit_type").none() = in_use_argument(), nb::arg("limit_side_len").none() = in_use_argument(),
      nb::arg("max_side_limit").none() = in_use_argument(), nb::arg("thresh").none() = in_use_argument(),
      nb::arg("box_thresh").none() = in_use_argument(), nb::arg("unclip_ratio").none() = in_use_argument(),
      nb::arg("kwargs"),
      nb::sig("def set_det_config(limit_type: str = ..., limit_side_len: int = ..., max_side_limit: int = ..., "
              "thresh: float = ..., box_thresh: float = ..., unclip_ratio: float = ...) -> None"),
      "Replace the detectors' process-wide resize and DB post-processing defaults; detectors "
      "read them when they load, so call it before Pipeline.init(). Each argument left out keeps "
      "the value in use, so set_det_config(max_side_limit=4096) changes that one alone. Values are "
      "clamped as the DET_ variables are (sides 32..4096, thresholds 0..1, unclip ratio 0.1..10); a "
      "NaN or infinite number, or a limit_type shorter than two characters, keeps the current value.");
  m.def(
      "profile_dump", [] { return norva_ocr::prof::dump_json(); },
      "Stage timings since the last call as one JSON text (reading resets them); all zero "
      "unless PROFILE_STAGES=1.");
  m.def(
      "build_info",
      [] {
        // build_info() is called once per call, and its three fields are copied into a new dict
        // each time.
        const norva_ocr::pipeline::BuildInfo info = norva_ocr::pipeline::build_info();
        nb::dict d;
        d["ort_version"] = info.ort_version;
        d["providers"] = info.providers;
        d["backends"] = info.backends;
        return d;
      },
      "The ONNX Runtime version, its execution providers and the registered backends.");
  // The nb::sig text sets only the signature that Python tools display; the objects accepted are
  // whatever to_dicts itself handles.
  m.def("to_dicts", &to_dicts, nb::arg("objs"),
        nb::sig("def to_dicts(objs: collections.abc.Iterable[Item | Word | LayoutRegion | StructuredRegion | "
                "LayoutResult]) -> list[dict]"),
        "The to_dict() of each result, in order, as one list: rows for pandas, Arrow or JSON lines.");
}

}  // namespace norva_py
