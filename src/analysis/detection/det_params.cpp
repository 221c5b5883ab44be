/*
 * Turns set_det_config arguments and the DET_ environment variables into detection resize and DB
 * parameters by one set of rules: limit types become "max" or "min", sides are clamped to [32,
 * 4096], thresholds to [0, 1] and the unclip ratio to [0.1, 10]. set_det_config writes the two
 * process-wide default slots and logs a warning for each argument it cannot use as given.
 * det_resize_from_env and det_db_from_env lay the variables over whatever parameters they are
 * passed, and the resize one also reports which setting each limit answers to.
 */
#include "analysis/detection/det_params.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "norva_ocr/env.hpp"
#include "norva_ocr/log.hpp"

namespace norva_ocr::detection::detail {

namespace {

constexpr int32_t kSideMin = 32;
constexpr int32_t kSideMax = 4096;

struct FloatRange {
  float lo, hi;
};
constexpr FloatRange kThreshRange{0.0f, 1.0f};
constexpr FloatRange kUnclipRange{0.1f, 10.0f};

// Given to env::get_setting next to the DET_LIMIT_TYPE parser, as the words that setting accepts.
constexpr std::string_view kLimitTypeWords = "max or min (its first two letters decide, in either case)";

// A set variable that parses completely as a finite float, clamped; otherwise `given`.
float float_override(const char* name, float given, FloatRange range) {
  return env::get_float_clamped(name, given, range.lo, range.hi);
}

}  // namespace

env::Reading<std::string> read_limit_type(std::string_view text, const std::string& current) {
  std::optional<std::string> rule = limit_type_rule(text);
  // Only a text of fewer than two characters has no rule; it keeps `current` and is marked
  // unusable.
  if (!rule) return {current, false};
  // Any longer text gets a rule, but only "ma…" or "mi…" counts as usable: "xy" becomes "min" and
  // is flagged, while "MIN" and "Max" pass without a flag.
  const bool named = std::tolower(static_cast<unsigned char>(text[0])) == 'm' &&
                     (std::tolower(static_cast<unsigned char>(text[1])) == 'a' ||
                      std::tolower(static_cast<unsigned char>(text[1])) == 'i');
  return {std::move(*rule), named};
}

std::optional<std::string> limit_type_rule(std::string_view text) {
  // Guards the two index reads below, so a lone "m" gives nothing rather than a guess.
  if (text.size() < 2) return std::nullopt;
  const bool max = std::tolower(static_cast<unsigned char>(text[0])) == 'm' &&
                   std::tolower(static_cast<unsigned char>(text[1])) == 'a';
  // Lower-case "max" or "min" only, so limit_is_max, which compares case-sensitively, sees one
  // spelling.
  return std::string(max ? "max" : "min");
}

int32_t clamp_side(int64_t value) {
  // Clamped in 64 bits before narrowing, so 5000000000 becomes 4096 rather than a wrapped int32.
  return static_cast<int32_t>(std::clamp<int64_t>(value, kSideMin, kSideMax));
}

std::optional<float> finite_clamped(float value, float lo, float hi) {
  // std::clamp would hand NaN back unchanged, so non-finite values are refused before clamping.
  if (!std::isfinite(value)) return std::nullopt;
  return std::clamp(value, lo, hi);
}

DetResizeParams& det_resize_base_slot() {
  // Starts from the compiled defaults on first use; set_det_config writes through this reference.
  static DetResizeParams params = kDetResizeDefault;
  return params;
}

DbParams& det_db_base_slot() {
  static DbParams params;
  return params;
}

DetResizeParams det_resize_from_env(const DetResizeParams& given, DetLimitSettings* settings) {
  DetResizeParams out = given;
  DetLimitSettings names;
  out.limit_type = env::get_setting<std::string>(
      "DET_LIMIT_TYPE", out.limit_type, [&](const char* v) { return read_limit_type(v, out.limit_type); },
      kLimitTypeWords);
  out.max_side_limit = env::get_int_clamped("DET_MAX_SIDE_LIMIT", out.max_side_limit, kSideMin, kSideMax);
  // DET_MAX_SIDE can only lower the cap.
  const int32_t lowered = env::get_int_clamped("DET_MAX_SIDE", out.max_side_limit, kSideMin, kSideMax);
  // `lowered` was read with the current cap as its default, so an unset variable changes nothing:
  // with a cap of 1280, DET_MAX_SIDE=960 gives 960, while 2000 is ignored.
  if (lowered < out.max_side_limit) {
    out.max_side_limit = lowered;
    // Recorded so a shrink hint names the variable that actually set the cap.
    names.cap = "DET_MAX_SIDE";
  }

  // The side length a "max" rule defaults to is the cap: a value that cannot be read must not
  // leave the "min" rule's 64 in its place.
  const bool given_min = given.limit_type.size() >= 2 && given.limit_type[1] == 'i';
  // Only a switch from a given "min" to a resolved "max" makes the cap the default side: given
  // min/64, DET_LIMIT_TYPE=max and a cap of 1280 with no readable DET_LIMIT_SIDE_LEN, the side is
  // 1280.
  const bool side_from_cap = given_min && limit_is_max(out.limit_type);
  const int32_t side_unset = side_from_cap ? out.max_side_limit : out.limit_side_len;
  long long side = 0;
  const char* side_text = env::detail::get_set("DET_LIMIT_SIDE_LEN");
  // Parsed only to learn whether the variable is readable; the value used comes from
  // get_int_clamped below.
  const bool side_readable = side_text != nullptr && env::detail::parse_int(side_text, side);
  out.limit_side_len = env::get_int_clamped("DET_LIMIT_SIDE_LEN", side_unset, kSideMin, kSideMax);
  // The side length is then the cap, so a hint about it names whichever variable set the cap.
  if (side_from_cap && !side_readable) {
    names.side = names.cap;
    log::log_msg(log::kInfo,
                 "DET_LIMIT_TYPE=max set without DET_LIMIT_SIDE_LEN; limit_side_len defaults to the "
                 "max-side cap",
                 "limit_side_len", static_cast<int32_t>(out.max_side_limit));
  }
  if (settings != nullptr) *settings = names;
  return out;
}

DbParams det_db_from_env(const DbParams& given) {
  DbParams out = given;
  // Each reading falls back to the value in `given`, so an unset or unparsable variable leaves it.
  out.thresh = float_override("DET_DB_THRESH", out.thresh, kThreshRange);
  out.box_thresh = float_override("DET_BOX_THRESH", out.box_thresh, kThreshRange);
  out.unclip_ratio = float_override("DET_UNCLIP", out.unclip_ratio, kUnclipRange);
  return out;
}

namespace {

// An argument that set_det_config takes otherwise than given: the caller hears what is used.
void say_replaced(const char* name, const std::string& value, const std::string& used) {
  log::log_msg(log::kWarn, "set_det_config: a value cannot be used as given; it uses `used` instead", "name", name,
               "value", log::shown_value(value), "used", log::shown_value(used));
}

// A number the caller gave that lies outside what the engine takes: clamped, and said.
void say_out_of_range(const char* name, const std::string& value, const std::string& used) {
  log::log_msg(log::kWarn, "set_det_config: a value is out of range; it uses `used` instead", "name", name, "value",
               value, "used", used);
}

// %g keeps the text short: 1e39 prints as 1e+39 and 0.45 as 0.45.
std::string shown_number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

int32_t set_side(const char* name, int64_t value) {
  const int32_t used = clamp_side(value);
  // Compared with the 64-bit input, so only a real change is reported: 5000 logs 5000 and 4096.
  if (used != value) say_out_of_range(name, std::to_string(value), std::to_string(used));
  return used;
}

// Taken as the double the caller passed: a finite number beyond float's range (1e39) is out of
// range, not infinite. A NaN or an infinity leaves the default as it was; the caller hears why.
void set_float(const char* name, double value, FloatRange range, float& slot) {
  if (std::isfinite(value)) {
    // Clamped as a double: a thresh of 1.5 becomes 1.0 and is reported, while 0.3 is stored
    // without a warning.
    const double used = std::clamp(value, static_cast<double>(range.lo), static_cast<double>(range.hi));
    if (used != value) say_out_of_range(name, shown_number(value), shown_number(used));
    slot = static_cast<float>(used);
    return;
  }
  log::log_msg(log::kWarn, "set_det_config: a value is not a finite number; keeping the current one", "name",
               name, "value", shown_number(value), "kept", env::detail::shown(slot));
}

}  // namespace

}  // namespace norva_ocr::detection::detail

namespace norva_ocr::detection {

void set_det_config(std::string_view limit_type, int64_t limit_side_len, int64_t max_side_limit,
                    double thresh, double box_thresh, double unclip_ratio) {
  DetResizeParams& resize = detail::det_resize_base_slot();
  // Short texts are refused here, not passed to read_limit_type, so the warning can state the
  // two-character rule.
  if (limit_type.size() < 2) {
    log::log_msg(log::kWarn,
                 "set_det_config: limit_type needs at least two characters (\"max\" or \"min\"); keeping "
                 "the current one",
                 "value", log::shown_value(limit_type), "kept", resize.limit_type);
  } else {
    env::Reading<std::string> type = detail::read_limit_type(limit_type, resize.limit_type);
    // A longer text outside "ma…" and "mi…" is still applied, as "min", and the warning names that
    // replacement.
    if (!type.usable) detail::say_replaced("limit_type", std::string(limit_type), type.value);
    resize.limit_type = std::move(type.value);
  }
  // Sides are always written, clamped, whether or not the limit type above was accepted.
  resize.limit_side_len = detail::set_side("limit_side_len", limit_side_len);
  resize.max_side_limit = detail::set_side("max_side_limit", max_side_limit);

  DbParams& db = detail::det_db_base_slot();
  // Each float reaches its slot only when finite; otherwise the slot keeps its earlier value.
  detail::set_float("thresh", thresh, detail::kThreshRange, db.thresh);
  detail::set_float("box_thresh", box_thresh, detail::kThreshRange, db.box_thresh);
  detail::set_float("unclip_ratio", unclip_ratio, detail::kUnclipRange, db.unclip_ratio);
}

}  // namespace norva_ocr::detection
