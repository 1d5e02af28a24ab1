/*
 * Checks the UTC text writer on fixed instants, where a six-digit fraction appears just when the
 * microseconds are not zero, then checks the clock reader against a reading taken moments before,
 * comparing down to the second.
 */
#include <regex>

#include <gtest/gtest.h>

#include "olmex_core/helpers.hpp"

namespace olmex::helpers {
namespace {

using namespace std::chrono;

TEST(NowIso, MicrosecondsAndOffset) {
  const auto at = sys_days{2026y / 4 / 3} + 7h + 5min + 9s + 250ms;
  EXPECT_EQ(iso_utc(at), "2026-04-03T07:05:09.250000+00:00");
  EXPECT_EQ(iso_utc(sys_days{2026y / 4 / 3} + 7h), "2026-04-03T07:00:00+00:00");
  EXPECT_EQ(iso_utc(sys_days{2026y / 1 / 1} + 1us), "2026-01-01T00:00:00.000001+00:00");
}

TEST(NowIso, ReadsTheClock) {
  const std::string before = iso_utc(Clock::now());
  const std::string now = now_iso();
  EXPECT_LE(before.substr(0, 19), now.substr(0, 19));
  EXPECT_EQ(now.substr(now.size() - 6), "+00:00");
}

}  // namespace
}  // namespace olmex::helpers
