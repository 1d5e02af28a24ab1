/*
 * Pins down how values are read out of a JSON map by key, under two policies. The argument readers
 * throw ValueError on a wrong type and return the caller's fallback when the key is absent or
 * null. The stored-number helpers do not refuse: they truncate, clamp or fall back, so odd stored
 * data still yields an integer. Tables of cases cover the edges where a double or an unsigned
 * value does not fit in int64.
 */
#include "olmex_core/tools/args.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "olmex_core/base/errors.hpp"

namespace olmex::args {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(Args, IntegersAcceptWholeNumbersOnlyAndHoldTheirBounds) {
  // Leaving outside unset clamps to the nearest bound, while Outside::refuse throws: 9000 under
  // limit reads as 500, but 36501 under days is refused.
  const Bounds limit{.min = 0, .max = 500};
  const Bounds days{.min = 0, .max = 36'500, .outside = Outside::refuse};
  struct Case {
    const char* name;
    Json value;
    Bounds bounds;
    std::optional<std::int64_t> read;  // none: refused
  };
  // Casting a double such as 1e300 to int64 is undefined in C++, so the range has to be settled
  // before any conversion. The last row is exactly 2^63, one more than kMax, and must come back as
  // kMax. A real is accepted only when it is whole: 5.0 reads as 5, 2.5 is refused.
  const std::vector<Case> cases = {
      {"plain integer", 42, limit, 42},
      {"integral real", 5.0, limit, 5},
      {"below the floor counts as the floor", -3, limit, 0},
      {"above the cap counts as the cap", 9000, limit, 500},
      {"huge real clamps", 1e300, limit, 500},
      {"huge negative real clamps", -1e300, limit, 0},
      {"unsigned beyond int64 clamps", Json(std::uint64_t{18'000'000'000'000'000'000u}), limit, 500},
      {"fraction refused", 2.5, limit, std::nullopt},
      {"text refused", "12", limit, std::nullopt},
      {"boolean refused", true, limit, std::nullopt},
      {"list refused", Json::array({1}), limit, std::nullopt},
      {"map refused", Json::object(), limit, std::nullopt},
      {"in range kept", 90, days, 90},
      {"bounds are inclusive", 36'500, days, 36'500},
      {"zero is allowed", 0, days, 0},
      {"negative refused", -5, days, std::nullopt},
      {"one past the cap refused", 36'501, days, std::nullopt},
      {"1e300 refused", 1e300, days, std::nullopt},
      {"unbounded keeps the largest real below 2^63", 9.2e18, {}, 9'200'000'000'000'000'000},
      {"unbounded clamps 2^63 to the range", 9223372036854775808.0, {}, kMax},
  };
  for (const auto& test : cases) {
    const Json arguments = {{"n", test.value}};
    if (test.read) {
      // The fallback 7 is no row's expected value, so a reader that wrongly fell back would show
      // up here.
      EXPECT_EQ(integer(arguments, "n", 7, test.bounds), *test.read) << test.name;
    } else {
      EXPECT_THROW(integer(arguments, "n", 7, test.bounds), ValueError) << test.name;
    }
  }
}

TEST(Args, AbsentNullOrNoMapTakesTheFallbackUnchecked) {
  // The fallback 50 lies outside 0 to 10 and still comes back as is: bounds apply to values the
  // caller sent, not to the default.
  EXPECT_EQ(integer(Json::object(), "n", 50, {.min = 0, .max = 10}), 50);
  EXPECT_EQ(integer({{"n", nullptr}}, "n", 50), 50);
  // An array has no keys, so it is treated like a map without "n" instead of being refused.
  EXPECT_EQ(integer(Json::array({1, 2}), "n", 3), 3);
  EXPECT_EQ(optional_integer(Json::object(), "n"), std::nullopt);
  EXPECT_EQ(real(nullptr, "x", 0.5), 0.5);
  EXPECT_TRUE(boolean(Json::object(), "b", true));
  EXPECT_EQ(text(Json::object(), "t", "défaut"), "défaut");
  EXPECT_EQ(optional_text({{"t", nullptr}}, "t"), std::nullopt);
}

TEST(Args, OtherKindsReadTheirOwnJsonTypeOnly) {
  const Json arguments = {{"real", 0.92}, {"whole", 1}, {"flag", false}, {"word", "oui"}};
  EXPECT_DOUBLE_EQ(real(arguments, "real", 0), 0.92);
  // A whole number passes as a real, but the same 1 is refused as a boolean or a text below: no
  // other conversion between kinds is made.
  EXPECT_DOUBLE_EQ(real(arguments, "whole", 0), 1.0);
  EXPECT_FALSE(boolean(arguments, "flag", true));
  EXPECT_EQ(text(arguments, "word"), "oui");
  EXPECT_THROW(real(arguments, "word", 0), ValueError);
  EXPECT_THROW(boolean(arguments, "whole", false), ValueError);
  EXPECT_THROW(boolean(arguments, "word", false), ValueError);
  EXPECT_THROW(text(arguments, "whole"), ValueError);
}

TEST(Args, RefusalsNameTheKeyAndTheValue) {
  const Bounds days{.min = 0, .max = 36'500, .outside = Outside::refuse};
  // The first two calls capture days by reference, which is sound because it outlives the loop
  // that runs them. A refused text appears in its message without quotes.
  const std::vector<std::pair<std::function<void()>, const char*>> cases = {
      {[&] { integer({{"days", 2.5}}, "days", 90, days); }, "days doit être un entier : 2.5"},
      {[&] { integer({{"days", -5}}, "days", 90, days); },
       "days doit être compris entre 0 et 36500 : -5"},
      {[] { boolean({{"dry_run", "yes"}}, "dry_run", false); }, "dry_run doit être un booléen : yes"},
      {[] { real({{"threshold", "haut"}}, "threshold", 0.9); }, "threshold doit être un nombre : haut"},
      {[] { text({{"project", 3}}, "project"); }, "project doit être un texte : 3"},
  };
  for (const auto& [call, message] : cases) {
    try {
      call();
      // Reached only when the call did not throw. An exception of another type passes the catch
      // below and fails the test as well.
      ADD_FAILURE() << "accepted: " << message;
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(), message);
    }
  }
}

TEST(Args, StoredNumbersAreBoundedAndSumsSaturate) {
  struct Case {
    const char* name;
    Json stored;
    std::int64_t read;
  };
  // Unlike integer(), which refuses fractions and text, stored_integer cuts 7.9 to 7 and answers
  // the fallback 5 for "8".
  const std::vector<Case> cases = {
      {"integer", 7, 7},
      {"real truncates", 7.9, 7},
      {"huge real", 1e300, kMax},
      {"huge negative real", -1e300, kMin},
      {"integer limit", kMax, kMax},
      {"unsigned beyond int64", Json(std::numeric_limits<std::uint64_t>::max()), kMax},
      {"text is not a number", "8", 5},
      {"absent", nullptr, 5},
  };
  for (const auto& test : cases) {
    // A null in the table stands for a missing key, so the map is left empty instead of holding a
    // null under "k".
    const Json map = test.stored.is_null() ? Json::object() : Json{{"k", test.stored}};
    EXPECT_EQ(stored_integer(map, "k", 5), test.read) << test.name;
  }
  // NaN compares false with every bound, so clamping alone would not catch it; it reads as 0.
  EXPECT_EQ(bounded_integer(std::numeric_limits<double>::quiet_NaN()), 0);
  // Signed overflow is undefined in C++, so kMax + 1 has to be detected before adding. Both ends
  // of the range hold, and ordinary sums are unaffected.
  EXPECT_EQ(saturating_add(kMax, 1), kMax);
  EXPECT_EQ(saturating_add(kMin, -1), kMin);
  EXPECT_EQ(saturating_add(41, 1), 42);
}

}  // namespace
}  // namespace olmex::args
