/*
 * Tests the per-site log rate limiter: parsing of the count:window setting, the per-slot allow
 * decision, and the wrapper that writes a suppressed-logs summary before the next allowed line.
 * Explicit millisecond timestamps go to the detail::*_at functions, so windows roll over without a
 * real clock.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "norva_ocr/log_ratelimit.hpp"

namespace norva_ocr::log {
namespace {

// Unparseable counts keep 10, leading digits win over trailing junk, zero and negative counts are
// kept, and a window that is absent, non-numeric or not positive becomes 1000.
TEST(RateLimitSetting, ParsesCountAndWindow) {
  struct Case {
    const char* value;
    int32_t max;
    int64_t window;
  } cases[] = {
      {nullptr, 10, 1000}, {"5:200", 5, 200}, {"5:0", 5, 1000}, {"5:abc", 5, 1000},
      {"5:", 5, 1000},     {"abc", 10, 1000}, {"7xyz", 7, 1000}, {" +3:50ms", 3, 50},
      {"0", 0, 1000},      {"-3", -3, 1000},  {"4:-9", 4, 1000},  {"", 10, 1000},
  };
  for (const auto& c : cases) {
    RateLimitConfig cfg = detail::parse_ratelimit(c.value);
    EXPECT_EQ(cfg.max, c.max) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(cfg.window_ms, c.window) << (c.value ? c.value : "(unset)");
  }
}

TEST(RateLimitAllow, WindowPassesMaxThenReportsDrops) {
  RateLimitSlot slot;
  const RateLimitConfig cfg{10, 1000};
  int allowed = 0;
  int suppressed = -1;
  for (int i = 0; i < 25; ++i) {
    // Calls 4 ms apart stay inside one window; drops are only reported once it rolls over.
    allowed += detail::ratelimit_allow_at(slot, suppressed, cfg, 5000 + i * 4) ? 1 : 0;
    EXPECT_EQ(suppressed, 0);
  }
  EXPECT_EQ(allowed, 10);
  // 6000 ends the window begun at 5000, so this call passes and reports its 25 - 10 = 15 drops.
  EXPECT_TRUE(detail::ratelimit_allow_at(slot, suppressed, cfg, 6000));
  EXPECT_EQ(suppressed, 15);
  // The new window starts clean: nothing is reported twice.
  EXPECT_TRUE(detail::ratelimit_allow_at(slot, suppressed, cfg, 7001));
  EXPECT_EQ(suppressed, 0);
}

TEST(RateLimitAllow, OffBelowOneAndSitesIndependent) {
  RateLimitSlot off;
  int suppressed = -1;
  // A max below one turns limiting off.
  for (int i = 0; i < 50; ++i)
    EXPECT_TRUE(detail::ratelimit_allow_at(off, suppressed, RateLimitConfig{0, 1000}, 100));
  EXPECT_EQ(suppressed, 0);

  RateLimitSlot a, b;
  const RateLimitConfig cfg{2, 1000};
  // Each slot counts on its own: a drops its third call while b still gets two.
  EXPECT_TRUE(detail::ratelimit_allow_at(a, suppressed, cfg, 10));
  EXPECT_TRUE(detail::ratelimit_allow_at(a, suppressed, cfg, 11));
  EXPECT_FALSE(detail::ratelimit_allow_at(a, suppressed, cfg, 12));
  EXPECT_TRUE(detail::ratelimit_allow_at(b, suppressed, cfg, 12));
  EXPECT_TRUE(detail::ratelimit_allow_at(b, suppressed, cfg, 13));
  EXPECT_EQ(b.suppressed.load(), 0);
  EXPECT_EQ(a.suppressed.load(), 1);
}

int count_of(const std::string& s, const std::string& needle) {
  int n = 0;
  for (size_t p = s.find(needle); p != std::string::npos; p = s.find(needle, p + 1)) ++n;
  return n;
}

TEST(LogLimited, WritesSuppressedLineBeforeNextAllowedMessage) {
  RateLimitSlot slot;
  const RateLimitConfig cfg{3, 1000};
  testing::internal::CaptureStderr();
  // Calls at 100..107 ms write three lines and drop five; the call at 1200 opens a new window, so
  // a summary with count 5 comes before it.
  for (int i = 0; i < 8; ++i)
    detail::log_limited_at(slot, "site.cpp:7", cfg, 100 + i, kWarn, "crop dropped", "n",
                           static_cast<int32_t>(i));
  detail::log_limited_at(slot, "site.cpp:7", cfg, 1200, kWarn, "crop dropped", "n", 99);
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_of(out, "crop dropped"), 4);
  EXPECT_EQ(count_of(out, "[suppressed logs]"), 1);
  const size_t supp = out.find("[suppressed logs]");
  // Searched by field, not by digits: a timestamp can contain "99" too.
  const size_t last = std::min(out.find("\"n\":99"), out.find("n=99"));
  ASSERT_NE(last, std::string::npos) << out;
  EXPECT_LT(supp, last);
  EXPECT_NE(out.find("site.cpp:7"), std::string::npos);
  EXPECT_TRUE(out.find("\"count\":5") != std::string::npos ||
              out.find("count=5") != std::string::npos)
      << out;
}

TEST(LogLimited, SiteMacroNamesFileAndLine) {
  const std::string site = NORVA_LOG_SITE;
  EXPECT_NE(site.find("log_ratelimit_test.cpp:"), std::string::npos);
  // Two lines up is the NORVA_LOG_SITE expansion; inserting a line between them breaks this check.
  EXPECT_EQ(site.substr(site.rfind(':') + 1), std::to_string(__LINE__ - 2));
}

}  // namespace
}  // namespace norva_ocr::log
