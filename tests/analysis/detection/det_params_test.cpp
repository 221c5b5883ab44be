/*
 * Tests the detector's resize and DB-threshold settings: the input size a page maps to under the
 * "min" or "max" limit rule and the cap, and the overrides from DET_ environment variables and
 * set_det_config with their clamping and logged lines. Also tested is which setting gets named
 * when a page was shrunk. Tests reading the environment run in an EXPECT_EXIT child via
 * norva_test::in_child, so setenv stays in that process; the child's empty string means success.
 * Tests touching the process-wide base parameters through det_resize_base_slot and
 * det_db_base_slot restore them afterwards.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "analysis/detection/det_params.hpp"
#include "analysis/detection/ort_paddle_det.hpp"
#include "support/child.hpp"
#include "support/log_lines.hpp"

namespace norva_ocr::detection {
namespace {

// Default ("min", 64, 1280) on 1000 x 700: the shorter side already reaches 64, so only rounding
// to multiples of 32 applies, 1000 to 992 and 700 to 704. On 40 x 3000 the min rule gives 64 x
// 4800, the cap scales it to about 17 x 1280, and rows round up to the 32 minimum.
TEST(DetTargetSize, FollowsLimitRuleRoundingAndCap) {
  struct Case {
    int rows, cols;
    DetResizeParams params;
    int h, w;
  } cases[] = {
      {1000, 700, kDetResizeDefault, 992, 704},
      {40, 3000, kDetResizeDefault, 32, 1280},  // 64 x 4800, then the cap
      {2000, 1000, {"max", 960, 1280}, 960, 480},
      {10, 500, {"max", 960, 1280}, 32, 512},
      {16, 500, {"max", 960, 1280}, 32, 512},  // 16/32 rounds half away from zero
      {48, 48, {"", 64, 1280}, 64, 64},        // an empty type is the shorter-side rule
      {3000, 3000, {"ma", 960, 4096}, 960, 960},
      // Settings no caller can reach through set_det_config still convert without overflow:
      // every side saturates at the largest multiple of 32 an int holds.
      {100, 100, {"min", INT32_MAX, INT32_MAX}, 2147483616, 2147483616},
      {INT32_MAX, 1, {"min", 4096, INT32_MAX}, 2147483616, 4096},
      {100, 100, {"max", 64, -5}, 32, 32},
  };
  for (const auto& c : cases) {
    const cv::Size s = detail::det_target_size(c.rows, c.cols, c.params);
    EXPECT_EQ(s.height, c.h) << c.rows << "x" << c.cols;
    EXPECT_EQ(s.width, c.w) << c.rows << "x" << c.cols;
  }
}

// Only the first two characters decide, case-sensitively: "ma" counts as max, "m", "" and "MAX" do
// not.
TEST(DetLimitType, LongerSideOnlyForTextBeginningMa) {
  EXPECT_TRUE(limit_is_max("max"));
  EXPECT_TRUE(limit_is_max("ma"));
  EXPECT_FALSE(limit_is_max("m"));
  EXPECT_FALSE(limit_is_max(""));
  EXPECT_FALSE(limit_is_max("MAX"));  // stored texts are already "max" or "min"
  EXPECT_FALSE(limit_is_max("min"));
}

TEST(DetLimitType, DefaultsHoldTheirOwnText) {
  // The base slot is process-wide; it is saved first and restored at the end so later tests see
  // the original.
  std::string caller = "max";
  DetResizeParams& slot = detail::det_resize_base_slot();
  const DetResizeParams saved = slot;
  slot.limit_type = caller;
  caller = "min";  // the caller's string changes or dies; the default keeps its copy
  EXPECT_EQ(slot.limit_type, "max");
  slot = saved;
}

std::string check_resize(const char* type, const char* side, const char* cap, const char* max_side,
                         const DetResizeParams& given, const DetResizeParams& want,
                         bool want_line) {
  // A null value unsets the variable so an earlier case's setting cannot carry over.
  auto put = [](const char* name, const char* v) { v ? setenv(name, v, 1) : unsetenv(name); };
  put("DET_LIMIT_TYPE", type);
  put("DET_LIMIT_SIDE_LEN", side);
  put("DET_MAX_SIDE_LIMIT", cap);
  put("DET_MAX_SIDE", max_side);
  DetResizeParams got;
  // stderr is captured to find the info line said when "max" is chosen without a side length.
  const std::string err = norva_test::capture_stderr([&] { got = detail::det_resize_from_env(given); });
  const auto said = norva_ocr::testing_support::find_log_line(err, "DET_LIMIT_TYPE=max set without DET_LIMIT_SIDE_LEN");
  // The line only counts at info level and when its limit_side_len equals the side length actually
  // used.
  const bool line = said.has_value() && said->level == "info" &&
                    said->fields.value("limit_side_len", -1) == got.limit_side_len;
  // A mismatch returns a description of what was got; callers concatenate results, so an empty
  // total means every case matched.
  if (got.limit_type != want.limit_type || got.limit_side_len != want.limit_side_len ||
      got.max_side_limit != want.max_side_limit || line != want_line)
    return std::string("type=") + (type ? type : "-") + " got " + got.limit_type + " " +
           std::to_string(got.limit_side_len) + " " + std::to_string(got.max_side_limit) +
           " line=" + std::to_string(line) + " err=" + err;
  return "";
}

TEST(DetResizeFromEnv, OverridesOnTopOfGivenValues) {
  EXPECT_EXIT(norva_test::in_child([] {
                const DetResizeParams d = kDetResizeDefault;
                std::string f;
                // "MAX" over the default is read as "max"; the side length of 64 came from the min
                // rule, so the cap 1280 is substituted and the info line said. With
                // DET_MAX_SIDE=960 both side and cap become 960.
                f += check_resize("MAX", nullptr, nullptr, nullptr, d, {"max", 1280, 1280}, true);
                f += check_resize("MAX", nullptr, nullptr, "960", d, {"max", 960, 960}, true);
                f += check_resize("m", nullptr, nullptr, nullptr, d, {"min", 64, 1280}, false);
                f += check_resize("mi", nullptr, nullptr, nullptr, {"max", 960, 1280}, {"min", 960, 1280}, false);
                f += check_resize("max", "800", nullptr, nullptr, d, {"max", 800, 1280}, false);
                // A side length that cannot be read counts as unset: the cap, not the "min" rule's 64.
                f += check_resize("max", "8x", nullptr, nullptr, d, {"max", 1280, 1280}, true);
                f += check_resize("max", "1280x", nullptr, "640", d, {"max", 640, 640}, true);
                f += check_resize(nullptr, "1280x", nullptr, nullptr, d, {"min", 64, 1280}, false);
                f += check_resize("max", "abc", nullptr, nullptr, {"max", 960, 1280}, {"max", 960, 1280}, false);
                // A side of 9000 clamps to 4096 and a cap of 10 rises to 32; DET_MAX_SIDE of 5000
                // never raises the 1280 cap, and unreadable values keep the given ones.
                f += check_resize(nullptr, "9000", "10", nullptr, d, {"min", 4096, 32}, false);
                f += check_resize(nullptr, nullptr, nullptr, "5000", d, {"min", 64, 1280}, false);
                f += check_resize(nullptr, nullptr, "2000x", "abc", d, {"min", 64, 1280}, false);
                // Already "max": no cap substitution and no line.
                f += check_resize("max", nullptr, nullptr, nullptr, {"max", 960, 1280}, {"max", 960, 1280}, false);
                // An empty given type has no second character to read.
                f += check_resize("max", nullptr, nullptr, nullptr, {"", 64, 1280}, {"max", 64, 1280}, false);
                return f;
              }),
              ::testing::ExitedWithCode(0), "");
}

// The limit that shrank a page, named by the setting to raise: the cap (DET_MAX_SIDE_LIMIT, or
// DET_MAX_SIDE when that lowered it), or the side length of a "max" rule (DET_LIMIT_SIDE_LEN,
// or the cap's setting when the side length defaulted to the cap).
TEST(DetShrinkLimit, NamesTheSettingWhoseLimitShrankThePage) {
  struct Case {
    const char* type;
    const char* side;
    const char* cap;
    const char* max_side;
    int rows, cols;
    const char* setting;  // nullptr: nothing shrank the page
    int32_t value;
  };
  // 4000 x 576 under the default: the longer side passes 1280, so the cap's setting is named with
  // 1280. With a 4096 cap, 3000 rows are not shrunk and nothing is named.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, nullptr, 4000, 576, "DET_MAX_SIDE_LIMIT", 1280},
      {nullptr, nullptr, "4096", nullptr, 16000, 576, "DET_MAX_SIDE_LIMIT", 4096},
      {nullptr, nullptr, "4096", nullptr, 3000, 576, nullptr, 0},
      {nullptr, nullptr, nullptr, "640", 4000, 576, "DET_MAX_SIDE", 640},
      {nullptr, nullptr, "800", "2000", 4000, 576, "DET_MAX_SIDE_LIMIT", 800},  // DET_MAX_SIDE lowered nothing
      {"max", "960", nullptr, nullptr, 4000, 576, "DET_LIMIT_SIDE_LEN", 960},
      {"max", "1280x", nullptr, nullptr, 4000, 576, "DET_MAX_SIDE_LIMIT", 1280},
      {"max", nullptr, nullptr, "640", 4000, 576, "DET_MAX_SIDE", 640},
      {"max", "960", nullptr, nullptr, 800, 600, nullptr, 0},
      // A thin strip is enlarged to 64 rows by the "min" rule, then the cap shrinks it.
      {nullptr, nullptr, nullptr, nullptr, 40, 3000, "DET_MAX_SIDE_LIMIT", 1280},
      {nullptr, nullptr, nullptr, nullptr, 1000, 700, nullptr, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(norva_test::in_child([&] {
                  auto put = [](const char* name, const char* v) { v ? setenv(name, v, 1) : unsetenv(name); };
                  put("DET_LIMIT_TYPE", c.type);
                  put("DET_LIMIT_SIDE_LEN", c.side);
                  put("DET_MAX_SIDE_LIMIT", c.cap);
                  put("DET_MAX_SIDE", c.max_side);
                  // det_resize_from_env records in names which setting supplied each limit;
                  // det_shrink_limit uses it to name the one that shrank the page.
                  detail::DetLimitSettings names;
                  DetResizeParams params;
                  // Captured only to keep the info line out of the test's output.
                  norva_test::capture_stderr([&] { params = detail::det_resize_from_env(kDetResizeDefault, &names); });
                  const detail::ShrinkLimit got = detail::det_shrink_limit(c.rows, c.cols, params, names);
                  const std::string got_text = std::string(got.setting ? got.setting : "none") + " " +
                                               std::to_string(got.value);
                  const std::string want = std::string(c.setting ? c.setting : "none") + " " +
                                           std::to_string(c.setting ? c.value : 0);
                  return got_text == want ? std::string() : "got " + got_text + ", want " + want;
                }),
                ::testing::ExitedWithCode(0), "")
        << c.rows << "x" << c.cols << " type=" << (c.type ? c.type : "-") << " side=" << (c.side ? c.side : "-")
        << " cap=" << (c.cap ? c.cap : "-") << " max_side=" << (c.max_side ? c.max_side : "-");
  }
}

TEST(DetDbFromEnv, ParsesClampsAndKeepsBadValues) {
  EXPECT_EXIT(norva_test::in_child([] {
                std::string f;
                // Each variable is set, read over DbParams defaults, then unset, so every check
                // starts from a clean environment; failures accumulate in f.
                auto expect = [&](const char* name, const char* v, float DbParams::*field, float want) {
                  setenv(name, v, 1);
                  const DbParams got = detail::det_db_from_env(DbParams{});
                  unsetenv(name);
                  if (got.*field != want) f += std::string(name) + "=" + v + " gave " + std::to_string(got.*field) + "; ";
                };
                // 1.5 clamps to 1 and a negative box threshold to 0, while nan, inf and the
                // trailing text of "0.3x" are refused, keeping the default 0.2.
                expect("DET_DB_THRESH", "1.5", &DbParams::thresh, 1.0f);
                expect("DET_DB_THRESH", "nan", &DbParams::thresh, 0.2f);
                expect("DET_DB_THRESH", "0.3x", &DbParams::thresh, 0.2f);
                expect("DET_DB_THRESH", "inf", &DbParams::thresh, 0.2f);
                expect("DET_BOX_THRESH", "0.6", &DbParams::box_thresh, 0.6f);
                expect("DET_BOX_THRESH", "-2", &DbParams::box_thresh, 0.0f);
                // An unclip ratio of 0 rises to its floor of 0.1.
                expect("DET_UNCLIP", "0", &DbParams::unclip_ratio, 0.1f);
                expect("DET_UNCLIP", "2.5", &DbParams::unclip_ratio, 2.5f);
                return f;
              }),
              ::testing::ExitedWithCode(0), "");
}

// set_det_config clamps and refuses as the DET_ variables do; a refused value keeps the
// default it would have replaced, and every argument not used as given is said, naming the
// argument, the value given and the value used.
TEST(SetDetConfig, ClampsAndRefusesLikeTheEnvironment) {
  struct Case {
    const char* type;
    int64_t side, cap;
    double thresh, box_thresh, unclip;
    DetResizeParams resize;
    DbParams db;
    std::vector<std::string> warnings;  // "name=... value=... used=..." (or kept=...), in order
  };
  // One prefix per outcome: a value replaced outright, a value clamped into range, and a
  // non-finite value refused with the current one kept.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const DetResizeParams start{"min", 64, 1280};
  const DbParams start_db{0.2f, 0.45f, 2.5f};
  const std::string replaced = "warn: set_det_config: a value cannot be used as given; it uses `used` instead ";
  const std::string out_of_range = "warn: set_det_config: a value is out of range; it uses `used` instead ";
  const std::string not_finite = "warn: set_det_config: a value is not a finite number; keeping the current one ";
  // Ranges traced by the cases: side and cap clamp to 32..4096, both thresholds to 0..1 and unclip
  // to 0.1..10. "MAXIMUM" is taken as max; a side of 2147483647 and a cap of 2^40 become 4096,
  // thresh 1.5 becomes 1, box -2 becomes 0 and unclip 0 becomes 0.1.
  const Case cases[] = {
      {"max", 960, 4000, 0.3f, 0.6f, 1.5f, {"max", 960, 4000}, {0.3f, 0.6f, 1.5f}, {}},
      {"MAXIMUM", 2147483647, 1LL << 40, 1.5f, -2.0f, 0.0f, {"max", 4096, 4096}, {1.0f, 0.0f, 0.1f},
       {out_of_range + "name=limit_side_len value=2147483647 used=4096",
        out_of_range + "name=max_side_limit value=1099511627776 used=4096", out_of_range + "name=thresh value=1.5 used=1",
        out_of_range + "name=box_thresh value=-2 used=0", out_of_range + "name=unclip_ratio value=0 used=0.1"}},
      {"mi", -7, 10, 0.0f, 1.0f, 99.0f, {"min", 32, 32}, {0.0f, 1.0f, 10.0f},
       {out_of_range + "name=limit_side_len value=-7 used=32", out_of_range + "name=max_side_limit value=10 used=32",
        out_of_range + "name=unclip_ratio value=99 used=10"}},
      // The example that reads nothing on every page: the value used is said.
      {"min", 64, 1280, 0.2f, 2.0f, 2.5f, start, {0.2f, 1.0f, 2.5f}, {out_of_range + "name=box_thresh value=2 used=1"}},
      // A finite number beyond float's range is out of range like 2, not infinite.
      {"min", 64, 1280, 0.2, 1e39, -1e300, start, {0.2f, 1.0f, 0.1f},
       {out_of_range + "name=box_thresh value=1e+39 used=1", out_of_range + "name=unclip_ratio value=-1e+300 used=0.1"}},
      {"bogus", 64, 1280, 0.2f, 0.45f, 2.5f, start, start_db, {replaced + "name=limit_type value=bogus used=min"}},
      {"m", 64, 1280, nan, 0.45f, 2.5f, start, start_db,
       {"warn: set_det_config: limit_type needs at least two characters (\"max\" or \"min\"); keeping the current "
        "one value=m kept=min",
        not_finite + "name=thresh value=nan kept=0.2"}},
      {"min", 64, 1280, nan, 0.5f, 2.5f, start, {0.2f, 0.5f, 2.5f}, {not_finite + "name=thresh value=nan kept=0.2"}},
      {"min", 64, 1280, 0.3f, inf, -inf, start, {0.3f, 0.45f, 2.5f},
       {not_finite + "name=box_thresh value=inf kept=0.45", not_finite + "name=unclip_ratio value=-inf kept=2.5"}},
  };
  // References to the process-wide bases; every case starts from the same values so cases stay
  // independent, and the saved copies are put back after the loop.
  DetResizeParams& resize = detail::det_resize_base_slot();
  DbParams& db = detail::det_db_base_slot();
  const DetResizeParams saved = resize;
  const DbParams saved_db = db;
  for (const Case& c : cases) {
    resize = start;
    db = start_db;
    const std::string err = norva_test::capture_stderr(
        [&] { set_det_config(c.type, c.side, c.cap, c.thresh, c.box_thresh, c.unclip); });
    SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.side) + ": " + err);
    EXPECT_EQ(resize.limit_type, c.resize.limit_type);
    EXPECT_EQ(resize.limit_side_len, c.resize.limit_side_len);
    EXPECT_EQ(resize.max_side_limit, c.resize.max_side_limit);
    EXPECT_EQ(db.thresh, c.db.thresh);
    EXPECT_EQ(db.box_thresh, c.db.box_thresh);
    EXPECT_EQ(db.unclip_ratio, c.db.unclip_ratio);
    // log_rows keeps the lines carrying these fields, in order, so the count, order and wording of
    // warnings must all match.
    EXPECT_EQ(norva_ocr::testing_support::log_rows(err, {"name", "value", "used", "kept"}), c.warnings);
  }
  resize = saved;
  db = saved_db;
}

}  // namespace
}  // namespace norva_ocr::detection
