#include "analysis/detection/det_params.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "norva_ocr/env.hpp"

namespace norva_ocr::detection::detail {

namespace {

constexpr int32_t kSideMin = 32;
constexpr int32_t kSideMax = 4096;

bool is_set(const char* name) { return env::detail::get_set(name) != nullptr; }

// A set variable that parses completely as a finite float, clamped; otherwise `given`.
float float_override(const char* name, float given, float lo, float hi) {
  const std::string text = env::get_string(name, "");
  if (text.empty()) return given;
  char* end = nullptr;
  const float v = std::strtof(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0' || !std::isfinite(v)) return given;
  return std::clamp(v, lo, hi);
}

}  // namespace

DetResizeParams& det_resize_base_slot() {
  static DetResizeParams params = kDetResizeDefault;
  return params;
}

DbParams& det_db_base_slot() {
  static DbParams params;
  return params;
}

DetResizeParams det_resize_from_env(const DetResizeParams& given) {
  DetResizeParams out = given;
  const std::string type = env::get_string("DET_LIMIT_TYPE", "");
  if (type.size() >= 2) {
    const bool max = std::tolower(static_cast<unsigned char>(type[0])) == 'm' &&
                     std::tolower(static_cast<unsigned char>(type[1])) == 'a';
    out.limit_type = max ? "max" : "min";
  }
  const bool side_given = is_set("DET_LIMIT_SIDE_LEN");
  out.limit_side_len = env::get_int_clamped("DET_LIMIT_SIDE_LEN", out.limit_side_len, kSideMin, kSideMax);
  out.max_side_limit = env::get_int_clamped("DET_MAX_SIDE_LIMIT", out.max_side_limit, kSideMin, kSideMax);
  // DET_MAX_SIDE can only lower the cap.
  out.max_side_limit =
      std::min(out.max_side_limit, env::get_int_clamped("DET_MAX_SIDE", out.max_side_limit, kSideMin, kSideMax));

  const bool given_min = given.limit_type.size() >= 2 && given.limit_type[1] == 'i';
  if (given_min && limit_is_max(out.limit_type) && !side_given) {
    out.limit_side_len = out.max_side_limit;
    std::fprintf(stderr,
                 "[DetConfig] DET_LIMIT_TYPE=max set without DET_LIMIT_SIDE_LEN; defaulting "
                 "limit_side_len to the max-side cap (%d)\n",
                 out.max_side_limit);
  }
  return out;
}

DbParams det_db_from_env(const DbParams& given) {
  DbParams out = given;
  out.thresh = float_override("DET_DB_THRESH", out.thresh, 0.0f, 1.0f);
  out.box_thresh = float_override("DET_BOX_THRESH", out.box_thresh, 0.0f, 1.0f);
  out.unclip_ratio = float_override("DET_UNCLIP", out.unclip_ratio, 0.1f, 10.0f);
  return out;
}

}  // namespace norva_ocr::detection::detail

namespace norva_ocr::detection {

void set_det_config(std::string_view limit_type, int32_t limit_side_len, int32_t max_side_limit,
                    float thresh, float box_thresh, float unclip_ratio) {
  detail::det_resize_base_slot() =
      DetResizeParams{std::string(limit_type), limit_side_len, max_side_limit};
  detail::det_db_base_slot() = DbParams{thresh, box_thresh, unclip_ratio};
}

}  // namespace norva_ocr::detection
