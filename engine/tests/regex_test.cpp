/*
 * Runs the pattern wrapper over UTF-8 text and checks what each search yields: groups, nested
 * callbacks, zero-width matches, byte offsets. Failure shows up in two places, at search time when
 * a limit is hit and at construction when the syntax is bad.
 */
#include "olmex_core/base/regex.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace olmex::regex {
namespace {

TEST(Regex, UnicodeClassesAndGroups) {
  const Pattern word(R"((\w+)(?:-(\d+))?)");
  std::vector<std::string> found;
  word.for_each("été-12 naïve", [&](const Match& m) {
    found.push_back(std::string(m.text(1)) + "|" + (m.has(2) ? std::string(m.text(2)) : "-"));
  });
  EXPECT_EQ(found, (std::vector<std::string>{"été|12", "naïve|-"}));
}

TEST(Regex, NestedSearchesKeepTheirOwnMatches) {
  const Pattern outer(R"([a-z]+ [0-9]+)");
  const Pattern inner(R"([0-9])");
  std::vector<std::string> outers;
  outer.for_each("ab 12 cd 34", [&](const Match& m) {
    int digits = 0;
    inner.for_each(m.text(), [&](const Match&) { ++digits; });
    outers.push_back(std::string(m.text()) + ":" + std::to_string(digits));
  });
  EXPECT_EQ(outers, (std::vector<std::string>{"ab 12:2", "cd 34:2"}));
}

TEST(Regex, OverlappingAndEmptyMatchesAdvance) {
  // The lookahead consumes nothing, so the search must step forward itself; in "aaaa" it holds at
  // offsets 0, 1 and 2, hence 3.
  const Pattern pair("(?=(aa))");
  int count = 0;
  pair.for_each("aaaa", [&](const Match&) { ++count; });
  EXPECT_EQ(count, 3);
  const Pattern caseless("ÉTÉ", kCaseless);
  EXPECT_TRUE(caseless.find("un été chaud").has_value());
}

TEST(Regex, InvalidUtf8IsSearchedNotRejected) {
  const Pattern digits("[0-9]+");
  const auto span = digits.find(std::string("\xff\xfe 42"));
  ASSERT_TRUE(span.has_value());
  // Offsets count bytes: two invalid ones and a space come before "42".
  EXPECT_EQ(span->first, 3u);
}

TEST(Regex, RunawaySearchGivesUp) {
  const Pattern runaway(R"(^(\w+\s?)+$)");
  EXPECT_THROW(runaway.find(std::string(64, 'a') + "!"), LimitExceeded);
  EXPECT_THROW(Pattern("(unclosed"), std::logic_error);
}

}  // namespace
}  // namespace olmex::regex
