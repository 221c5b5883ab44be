/*
 * Tests the environment readers and the image-size limits that read their settings from them. Each
 * case runs under EXPECT_EXIT, in gtest's death-test child process, so its setenv and unsetenv
 * calls, and anything the readers keep, do not reach other cases. The lambda returns an empty
 * string on success or a note on what differed. registry_value inspects env's record of the
 * variables it has read.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "norva_ocr/decode_limits.hpp"
#include "norva_ocr/env.hpp"
#include "support/child.hpp"

namespace norva_ocr {
namespace {

using norva_test::in_child;
using ::testing::ExitedWithCode;

// Holds env's mutex while scanning. It returns "<absent>" rather than an empty string, so a
// variable recorded with an empty value still differs from one never recorded.
std::string registry_value(const std::string& name) {
  std::lock_guard<std::mutex> lock(env::detail::env_log_mu());
  for (const auto& [n, v] : env::detail::env_log())
    if (n == name) return v;
  return "<absent>";
}

TEST(Env, IntegerParseAndClamp) {
  struct Case {
    const char* value;
    int32_t want;
  };
  // Default 7, range 0 to 50. Unset, empty, trailing space or letters, and non-numeric text fall
  // back to 7. A leading space and "+" are accepted. -3 clamps to 0 and 99 to 50, and a number too
  // large for any integer also clamps to 50 rather than falling back.
  const Case cases[] = {{nullptr, 7}, {"", 7},    {"12", 12},   {" 12", 12}, {"12 ", 7}, {"+5", 5},
                        {"-3", 0},    {"99", 50}, {"abc", 7},   {"3x", 7},   {"99999999999999999999", 50}};
  for (const Case& c : cases) {
    EXPECT_EXIT(in_child([&] {
                  if (c.value) setenv("NORVA_TEST_INT", c.value, 1);
                  int32_t got = env::get_int_clamped("NORVA_TEST_INT", 7, 0, 50);
                  return got == c.want ? std::string() : "got " + std::to_string(got);
                }),
                ExitedWithCode(0), "")
        << (c.value ? c.value : "(unset)");
  }
}

TEST(Env, FlagWords) {
  struct Case {
    const char* value;
    bool enabled;
    bool is_one;
  };
  // flag_enabled takes 1 and words in any letter case, while flag_is_one takes only an exact "1".
  // "2" and " 1" enable neither.
  const Case cases[] = {{"1", true, true},    {"ON", true, false}, {"Yes", true, false}, {"TRUE", true, false},
                        {"0", false, false},  {"2", false, false}, {" 1", false, false}, {nullptr, false, false}};
  for (const Case& c : cases) {
    EXPECT_EXIT(in_child([&] {
                  if (c.value) setenv("NORVA_TEST_FLAG", c.value, 1);
                  if (env::flag_enabled("NORVA_TEST_FLAG") != c.enabled) return std::string("flag_enabled");
                  if (env::flag_is_one("NORVA_TEST_FLAG") != c.is_one) return std::string("flag_is_one");
                  return std::string();
                }),
                ExitedWithCode(0), "")
        << (c.value ? c.value : "(unset)");
  }
}

TEST(Env, RegistryKeepsFirstValueAndSkipsUnset) {
  EXPECT_EXIT(in_child([] {
                setenv("NORVA_TEST_S", "first", 1);
                unsetenv("NORVA_TEST_UNSET");
                // get_string reads the environment again on each call, but the record must keep
                // the first value it saw.
                if (env::get_string("NORVA_TEST_S", "d") != "first") return std::string("value");
                setenv("NORVA_TEST_S", "second", 1);
                if (env::get_string("NORVA_TEST_S", "d") != "second") return std::string("re-read");
                if (registry_value("NORVA_TEST_S") != "first") return "registry: " + registry_value("NORVA_TEST_S");
                // Falling back to the default for an unset variable must not add it to the record.
                if (env::get_string("NORVA_TEST_UNSET", "dflt") != "dflt") return std::string("default");
                if (registry_value("NORVA_TEST_UNSET") != "<absent>") return std::string("unset recorded");
                return std::string();
              }),
              ExitedWithCode(0), "");
}

TEST(DecodeLimits, SettingsClampAndDefault) {
  struct Case {
    const char* dim;
    const char* mp;
    int32_t want_dim;
    int64_t want_pixels;
  };
  // Sides clamp to 64 through 65535, and megapixels clamp to 1 through 4096 (5000 gives
  // 4,096,000,000). Text with a suffix or no digits keeps the defaults of 16384 and 128,000,000.
  const Case cases[] = {{nullptr, nullptr, 16384, 128000000}, {"100000", "0", 65535, 1000000},
                        {"10", "5000", 64, 4096000000},       {"-5", "-1", 64, 1000000},
                        {"2048px", "abc", 16384, 128000000}};
  for (const Case& c : cases) {
    EXPECT_EXIT(in_child([&] {
                  if (c.dim) setenv("MAX_IMAGE_DIM", c.dim, 1);
                  if (c.mp) setenv("MAX_IMAGE_PIXELS_MP", c.mp, 1);
                  if (decode::max_image_dim() != c.want_dim) return "dim " + std::to_string(decode::max_image_dim());
                  if (decode::max_image_pixels() != c.want_pixels) return std::string("pixels");
                  return std::string();
                }),
                ExitedWithCode(0), "")
        << (c.dim ? c.dim : "(unset)");
  }
}

TEST(DecodeLimits, DefaultLimitsAcceptAndReject) {
  EXPECT_EXIT(in_child([] {
                unsetenv("MAX_IMAGE_DIM");
                unsetenv("MAX_IMAGE_PIXELS_MP");
                // 16384 x 7812 = 127,991,808 pixels, just under the default 128,000,000. 12000 x
                // 11000 = 132,000,000 is over it, and 12000 x 10000 = 120,000,000 is under it.
                if (decode::image_too_large(16384, 7812)) return std::string("16384x7812 rejected");
                if (!decode::image_too_large(16385, 10)) return std::string("width not rejected");
                if (!decode::image_too_large(10, 16385)) return std::string("height not rejected");
                if (!decode::image_too_large(12000, 11000)) return std::string("area not rejected");
                if (decode::exceeds_max_pixels(12000, 10000)) return std::string("120 MP rejected");
                return std::string();
              }),
              ExitedWithCode(0), "");
}

}  // namespace
}  // namespace norva_ocr
