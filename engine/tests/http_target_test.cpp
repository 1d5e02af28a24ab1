/*
 * Checks on literal inputs how a request target's escapes are decoded and how its query splits
 * into ordered pairs.
 */
#include "olmex_core/server/http_target.hpp"

#include <gtest/gtest.h>

namespace olmex::http {
namespace {

TEST(HttpTarget, PercentDecoding) {
  struct Case {
    std::string text;
    bool plus_is_space;
    std::string decoded;
  };
  // With plus_is_space, a literal + becomes a space but %2B still yields a plus, so a decoded byte
  // is not converted again.
  const std::vector<Case> cases = {
      {"/api/memory/m%20one", false, "/api/memory/m one"},
      {"a%0Ab%0dc", false, "a\nb\rc"},
      {"%E2%82%AC", false, "\xE2\x82\xAC"},
      {"100%", false, "100%"},      // a lone sign stays
      {"%zz%4", false, "%zz%4"},    // so do signs without two hexadecimal digits
      {"a+b", false, "a+b"},
      {"a+b%2B", true, "a b+"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.text, c.plus_is_space), c.decoded) << c.text;
}

TEST(HttpTarget, QueryPairsInTheirOrder) {
  const api::Pairs expected = {{"q", "jardin potager"}, {"limit", "5"}, {"q", "a=b"}, {"flag", ""}};
  // Empty pieces and a piece with an empty name are dropped, and a repeated name keeps both
  // values. Splitting comes before decoding, so %3D stays inside its value.
  EXPECT_EQ(parse_query("q=jardin+potager&limit=5&&=skipped&q=a%3Db&flag"), expected);
  // Only the first = separates name from value.
  EXPECT_EQ(parse_query("q=a=b"), (api::Pairs{{"q", "a=b"}}));
  EXPECT_TRUE(parse_query("").empty());
}

}  // namespace
}  // namespace olmex::http
