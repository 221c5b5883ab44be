// Every setting read from the environment says, once per process, when its value is not one
// it can use as given: the setting, the value given and the value used. The values used stay
// what each setting's rule gives. Settings are read once per process, so each row runs in a
// fresh child.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "analysis/classification/cls_all_boxes.hpp"
#include "analysis/detection/det_params.hpp"
#include "analysis/layout/layout_postprocess.hpp"
#include "analysis/table/cell_matcher.hpp"
#include "apple/stages/rec_discovery.hpp"
#include "engine/ort_env.hpp"
#include "engine/ort_session_policy.hpp"
#include "engine/ort_threads.hpp"
#include "engine/usable_cores.hpp"
#include "norva_ocr/decode_limits.hpp"
#include "norva_ocr/env.hpp"
#include "norva_ocr/log.hpp"
#include "norva_ocr/log_ratelimit.hpp"
#include "norva_ocr/prof.hpp"
#include "pipeline/unified/stage_batcher.hpp"
#include "pipeline/unified/structure_dispatch.hpp"
#include "pipeline/unified/table_crop.hpp"
#include "support/child.hpp"
#include "support/log_lines.hpp"

namespace norva_ocr {
namespace {

std::string text(float v) { return env::detail::shown(v); }
std::string text(int64_t v) { return std::to_string(v); }
std::string text(bool on) { return on ? "on" : "off"; }

// Each reader as the engine calls it, giving the value it uses as text.
using Reader = std::function<std::string()>;

const Reader kOrtNumThreads = [] { return text(int64_t{host_ort_intra_op_threads(4, 8)}); };
// What every session uses when ORT_NUM_THREADS sets nothing, on 8 usable cores.
constexpr const char* kEachSessionsDefault =
    "each session's default: 4 (text stages, formulas), 2 (layout), 8 (table encoder, one per usable core)";
const Reader kDetDb = [] {
  const detection::DbParams p = detection::detail::det_db_from_env(detection::DbParams{});
  return text(p.thresh) + " " + text(p.box_thresh) + " " + text(p.unclip_ratio);
};
const Reader kDetResize = [] {
  const detection::DetResizeParams p = detection::detail::det_resize_from_env(detection::kDetResizeDefault);
  return p.limit_type + " " + text(int64_t{p.limit_side_len}) + " " + text(int64_t{p.max_side_limit});
};
const Reader kLogLevel = [] { return text(int64_t{log::config().min_level}); };
const Reader kLogFormat = [] { return text(log::config().text); };
const Reader kRateLimit = [] { return log::shown(log::ratelimit_config()); };
const Reader kImageDim = [] { return text(int64_t{decode::max_image_dim()}); };
const Reader kImagePixels = [] { return text(decode::max_image_pixels()); };
const Reader kProfile = [] { return text(prof::enabled()); };
const Reader kClsAllBoxes = [] { return text(classification::cls_all_boxes_enabled()); };
const Reader kMergeMode = [] { return text(int64_t{layout::layout_merge_mode()}); };
const Reader kTableCrop = [] {
  const pipeline::detail::TableCropSettings& s = pipeline::detail::table_crop_settings();
  return text(s.detunion) + " " + text(s.margin);
};
const Reader kMatchInter = [] { return text(table::match_inter_threshold()); };
const Reader kMatchFallback = [] { return text(table::match_fallback_threshold()); };
const Reader kFormulaPad = [] { return text(int64_t{pipeline::detail::formula_crop_pad()}); };
const Reader kCoremlFlags = [] { return text(int64_t{engine::coreml_flags_setting()}); };
const Reader kSpin = [] { return text(engine::intra_op_spinning()); };
const Reader kDetBatch = [] {
  const pipeline::DetBatchConfig c = pipeline::resolve_det_batching(backend::BackendCaps{}, nullptr);
  return text(int64_t{c.preferred_batch_size}) + " " + text(int64_t{c.max_queue_delay_us});
};
const Reader kRecBuckets = [] { return env::detail::shown(apple::rec_bucket_candidates()); };
const Reader kAneWorkers = [] { return text(int64_t{env::get_int_clamped("NORVA_APPLE_ANE_WORKERS", 2, 1, 64)}); };
const Reader kOcrModel = [] { return apple::resolve_rec_tier("m/rec", "m/dict.txt", 18710); };
const Reader kGlobalThreads = [] { return text(int64_t{engine::global_pool_size()}); };

struct Row {
  const char* setting;
  const char* value;
  const Reader* read;
  std::string used;     // what the reader gives
  const char* said;     // the warning's `used` field; nullptr: no warning
};

// In a child: the reader, twice, gives `used`, and the log holds exactly the one warning (or
// none), naming the setting, the value and the value used.
std::string check(const Row& row) {
  setenv(row.setting, row.value, 1);
  std::string got, again;
  const std::string err = norva_test::capture_stderr([&] {
    got = (*row.read)();
    again = (*row.read)();
  });
  if (got != row.used || again != row.used) return "used " + got + " then " + again + ", not " + row.used;
  std::string rows;
  int count = 0;
  for (const testing_support::LogLine& line : testing_support::parse_log_lines(err)) {
    if (line.msg != log::kUnusableSettingMessage) continue;
    ++count;
    rows = line.level + " setting=" + line.fields.value("setting", "") + " value=" + line.fields.value("value", "") +
           " used=" + line.fields.value("used", "") + (line.fields.value("expected", "").empty() ? " no expected" : "");
  }
  const std::string want = row.said == nullptr ? ""
                                               : std::string("warn setting=") + row.setting + " value=" + row.value +
                                                     " used=" + row.said;
  if ((row.said == nullptr ? 0 : 1) != count || rows != want) return "said [" + rows + "] want [" + want + "]: " + err;
  return {};
}

TEST(SettingWarnings, AnUnusableValueIsSaidOnceWithTheValueUsed) {
  const std::string cores = std::to_string(engine::usable_cores());
  const Row rows[] = {
      // The examples; the values used are the ones the rules always gave.
      // Each session has its own default, so the warning names what each uses.
      {"ORT_NUM_THREADS", "abc", &kOrtNumThreads, "4", kEachSessionsDefault},
      {"ORT_NUM_THREADS", "-5", &kOrtNumThreads, "4", kEachSessionsDefault},
      {"ORT_NUM_THREADS", "0", &kOrtNumThreads, "4", kEachSessionsDefault},
      {"ORT_NUM_THREADS", "8x", &kOrtNumThreads, "8", "8"},
      {"ORT_NUM_THREADS", "3", &kOrtNumThreads, "3", nullptr},
      {"ORT_GLOBAL_THREADS", "abc", &kGlobalThreads, cores, cores.c_str()},
      {"ORT_GLOBAL_THREADS", "1", &kGlobalThreads, "1", nullptr},
      {"DET_UNCLIP", "abc", &kDetDb, "0.2 0.45 2.5", "2.5"},
      {"DET_UNCLIP", "0", &kDetDb, "0.2 0.45 0.1", "0.1"},
      {"DET_BOX_THRESH", "2", &kDetDb, "0.2 1 2.5", "1"},
      {"DET_DB_THRESH", "nan", &kDetDb, "0.2 0.45 2.5", "0.2"},
      {"DET_DB_THRESH", "0.3", &kDetDb, "0.3 0.45 2.5", nullptr},
      {"DET_LIMIT_TYPE", "bogus", &kDetResize, "min 64 1280", "min"},
      {"DET_LIMIT_TYPE", "m", &kDetResize, "min 64 1280", "min"},
      {"DET_LIMIT_TYPE", "Maximum", &kDetResize, "max 1280 1280", nullptr},
      {"DET_LIMIT_SIDE_LEN", "9000", &kDetResize, "min 4096 1280", "4096"},
      {"DET_MAX_SIDE_LIMIT", "2000x", &kDetResize, "min 64 1280", "1280"},
      {"LOG_LEVEL", "bogus", &kLogLevel, "1", "info"},
      {"LOG_LEVEL", "Warning", &kLogLevel, "2", nullptr},
      {"LOG_FORMAT", "xml", &kLogFormat, "off", "json"},
      {"NOCR_LOG_RATELIMIT", "abc", &kRateLimit, "10:1000", "10:1000"},
      {"NOCR_LOG_RATELIMIT", "7xyz", &kRateLimit, "7:1000", "7:1000"},
      {"NOCR_LOG_RATELIMIT", "5:200", &kRateLimit, "5:200", nullptr},
      // A count beyond 32 bits is clamped to the nearest one within, and said.
      {"NOCR_LOG_RATELIMIT", "4294967297", &kRateLimit, "2147483647:1000", "2147483647:1000"},
      {"NOCR_LOG_RATELIMIT", "4294967296:50", &kRateLimit, "2147483647:50", "2147483647:50"},
      {"NOCR_LOG_RATELIMIT", "2147483648", &kRateLimit, "2147483647:1000", "2147483647:1000"},
      {"NOCR_LOG_RATELIMIT", "-4294967297", &kRateLimit, "-2147483648:1000", "-2147483648:1000"},
      {"NOCR_LOG_RATELIMIT", "2147483647", &kRateLimit, "2147483647:1000", nullptr},
      {"MAX_IMAGE_DIM", "2048px", &kImageDim, "16384", "16384"},
      {"MAX_IMAGE_DIM", "100000", &kImageDim, "65535", "65535"},
      {"MAX_IMAGE_PIXELS_MP", "0", &kImagePixels, "1000000", "1"},
      {"PROFILE_STAGES", "true", &kProfile, "off", "off"},
      {"PROFILE_STAGES", "0", &kProfile, "off", nullptr},
      {"CLS_ALL_BOXES", "maybe", &kClsAllBoxes, "off", "off"},
      {"CLS_ALL_BOXES", "Off", &kClsAllBoxes, "off", nullptr},
      {"LAYOUT_MERGE_MODE", "biggest", &kMergeMode, "0", "all"},
      {"TABLE_CROP_MODE", "DetUnion", &kTableCrop, "off 0.03", "off"},
      {"TABLE_CROP_MARGIN", "2", &kTableCrop, "off 1", "1"},
      {"TABLE_CROP_MARGIN", "0x1p-2", &kTableCrop, "off 0.03", "0.03"},
      {"TABLE_MATCH_INTER", "7", &kMatchInter, "1", "1"},
      {"TABLE_MATCH_FALLBACK", "abc", &kMatchFallback, "0.15", "0.15"},
      {"FORMULA_CROP_PAD", "100", &kFormulaPad, "64", "64"},
      {"COREML_FLAGS", "0xZZ", &kCoremlFlags, "32", "32"},
      {"ORT_SPIN", "no", &kSpin, "on", "on"},
      {"NORVA_DET_BATCH", "lots", &kDetBatch, "0 0", "off"},
      {"NORVA_DET_BATCH", "9999", &kDetBatch, "4096 0", "4096"},
      {"NORVA_DET_BATCH_DELAY_US", "-1", &kDetBatch, "1 0", "0"},
      {"NORVA_APPLE_REC_BUCKETS", "320x,480", &kRecBuckets, "320", "320"},
      {"NORVA_APPLE_ANE_WORKERS", "100", &kAneWorkers, "64", "64"},
      {"OCR_MODEL", "Small", &kOcrModel, apple::kRecTierSmallOrMedium, "(none)"},
  };
  for (const Row& row : rows) {
    EXPECT_EXIT(norva_test::in_child([&] { return check(row); }), ::testing::ExitedWithCode(0), "")
        << row.setting << "=" << row.value;
  }
}

// The latch holds the setting and its value: a later, different unusable value (the
// environment changed before another Pipeline) is said again, naming the value now used; the
// same value is not. A value of 100 kB is shown by its head and its length, so the line keeps
// every field and is not cut.
TEST(SettingWarnings, EachUnusableValueIsSaidOnceAndAHugeOneIsShortened) {
  EXPECT_EXIT(norva_test::in_child([] {
                const std::string huge(100000, '7');
                std::string said;
                const std::string err = norva_test::capture_stderr([&] {
                  for (const std::string& value : {std::string("abc"), std::string("abc"), std::string("2000x"), huge,
                                                   huge, std::string("abc")}) {
                    setenv("DET_MAX_SIDE_LIMIT", value.c_str(), 1);
                    detection::detail::det_resize_from_env(detection::kDetResizeDefault);
                  }
                });
                for (const testing_support::LogLine& line : testing_support::parse_log_lines(err)) {
                  if (line.msg != log::kUnusableSettingMessage) continue;
                  said += line.fields.value("value", "") + " used=" + line.fields.value("used", "") +
                          (line.fields.contains("truncated") ? " truncated" : "") +
                          (line.fields.contains("expected") ? "" : " no expected") + "\n";
                }
                const std::string want = "abc used=1280\n2000x used=1280\n" + huge.substr(0, log::kShownValueBytes) +
                                         "... (100000 bytes) used=4096\n";
                return said == want ? std::string() : "said:\n" + said + "want:\n" + want;
              }),
              ::testing::ExitedWithCode(0), "");
}

// LOG_LEVEL configures the logger that says it: the warning comes once the logger is set up,
// on the first line of any level, and never again.
TEST(SettingWarnings, AnUnusableLogLevelIsSaidByTheLoggerItConfigures) {
  EXPECT_EXIT(norva_test::in_child([] {
                setenv("LOG_LEVEL", "verbose", 1);
                const std::string err = norva_test::capture_stderr([] {
                  log::log_msg(log::kDebug, "below the level");
                  log::log_msg(log::kInfo, "first");
                  log::log_msg(log::kInfo, "second");
                });
                const std::string said = testing_support::log_messages(err);
                const std::string want = std::string(log::kUnusableSettingMessage) + "\nfirst\nsecond\n";
                return said == want ? std::string() : "logged:\n" + said;
              }),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace norva_ocr
