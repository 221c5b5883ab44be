#pragma once
// Process-wide detection defaults (written by set_det_config, read by detectors when they
// load) and the DET_ environment overrides applied on top of them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "norva_ocr/env.hpp"

namespace norva_ocr::detection {

struct DetResizeParams {
  // Held by value: a caller's string may be gone by the time a detector loads. A text
  // beginning with "ma" selects the longer-side rule, anything else the shorter-side rule.
  std::string limit_type = "min";
  int32_t limit_side_len = 64;
  int32_t max_side_limit = 1280;
};

struct DbParams {
  float thresh = 0.2f;
  float box_thresh = 0.45f;
  // The unclip offset is area x ratio / perimeter of the raw contour, whose ragged perimeter
  // keeps it small: at 1.4 boxes hug the ink and the recognizer runs words together; from
  // 2.5 on, rendered pages read back with their spaces. With PP-OCRv6, of the ratios 1.5 to
  // 3.0, 2.5 has the lowest character error over clean and degraded (100 dpi, tilted, noisy,
  // JPEG) pages together (bench/page_bench.py --sweep).
  float unclip_ratio = 2.5f;
};

inline const DetResizeParams kDetResizeDefault{"min", 64, 1280};

// True when `limit_type` selects the longer-side ("max") rule; never reads past its end.
inline bool limit_is_max(std::string_view limit_type) {
  return limit_type.size() >= 2 && limit_type[0] == 'm' && limit_type[1] == 'a';
}

// Replaces the process-wide defaults that detectors read when they load; detectors already
// loaded keep what they read. Values are clamped and refused by the rules of the DET_
// variables: sides to [32, 4096], thresholds to [0, 1], the unclip ratio to [0.1, 10]; a
// limit type of fewer than two characters and a NaN or infinite number keep the current
// default. Every argument not used as given gets a warning line naming it, the value given
// and the value used. No lock is taken: call it before pipelines are initialised.
void set_det_config(std::string_view limit_type, int64_t limit_side_len, int64_t max_side_limit,
                    double thresh, double box_thresh, double unclip_ratio);

namespace detail {

// The process-wide defaults; no lock: written only before detectors load.
DetResizeParams& det_resize_base_slot();
DbParams& det_db_base_slot();

// The rules shared by the DET_ variables and set_det_config.
// "max" for a text beginning "ma" in either case, "min" for any other text of at least two
// characters; nothing for a shorter text.
std::optional<std::string> limit_type_rule(std::string_view text);
// limit_type_rule's answer for a limit type text; usable when the text begins "ma" or "mi" in
// either case (the words the setting knows). A text of fewer than two characters keeps
// `current`, unusable.
env::Reading<std::string> read_limit_type(std::string_view text, const std::string& current);
// A side length or cap clamped to [32, 4096].
int32_t clamp_side(int64_t value);
// A finite value clamped to [lo, hi]; nothing for NaN or an infinity.
std::optional<float> finite_clamped(float value, float lo, float hi);

// The settings a detector's resize limits answer to, for the hint of a page shrunk past
// reading: the one to raise for each limit.
struct DetLimitSettings {
  const char* cap = "DET_MAX_SIDE_LIMIT";   // "DET_MAX_SIDE" when that lowered the cap
  const char* side = "DET_LIMIT_SIDE_LEN";  // the cap's own when the side length is the cap
};

// DET_LIMIT_TYPE, DET_LIMIT_SIDE_LEN, DET_MAX_SIDE_LIMIT and DET_MAX_SIDE on top of `given`,
// and, in `settings` when given, which setting each limit answers to. A DET_LIMIT_SIDE_LEN
// that does not parse counts as unset: under a "max" rule the variables chose over a "min"
// one given, the side length is the cap.
DetResizeParams det_resize_from_env(const DetResizeParams& given, DetLimitSettings* settings = nullptr);
// DET_DB_THRESH, DET_BOX_THRESH and DET_UNCLIP on top of `given`.
DbParams det_db_from_env(const DbParams& given);

}  // namespace detail
}  // namespace norva_ocr::detection
