#include "olmex_core/base/json_text.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "olmex_core/base/text.hpp"

namespace olmex {
namespace {

TEST(JsonText, SharedStyle) {
  const Json value = {{"b", 1}, {"a", {1, 2.5, "é"}}, {"c", Json::object()}, {"d", nullptr}};
  EXPECT_EQ(json_text(value), R"({"b": 1, "a": [1, 2.5, "é"], "c": {}, "d": null})");
  EXPECT_EQ(json_text(Json::array()), "[]");
  EXPECT_EQ(json_text("quote\" and \n"), R"("quote\" and \n")");
}

TEST(JsonText, InvalidUtf8IsReplacedNotThrown) {
  const Json value = {{"k", std::string("ab\xff" "c")}};
  EXPECT_EQ(json_text(value), "{\"k\": \"ab\xEF\xBF\xBD" "c\"}");
  EXPECT_NO_THROW(json_text_indented(value));
}

// A value nested `levels` deep, built without recursion.
Json nested(int levels) {
  Json value = "leaf";
  for (int i = 0; i < levels; ++i) value = Json::array({std::move(value)});
  return value;
}

TEST(JsonText, NestingDeeperThanTheLimitIsRefused) {
  struct Case {
    const char* name;
    int levels;
    bool in_a_map;
    bool written;
  };
  const std::vector<Case> cases = {
      {"a scalar", 0, false, true},
      {"at the limit", JSON_MAX_DEPTH, false, true},
      {"one level past it", JSON_MAX_DEPTH + 1, false, false},
      {"a map around a list at the limit", JSON_MAX_DEPTH, true, false},
      {"25000 levels", 25000, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json value = nested(c.levels);
    if (c.in_a_map) {
      Json map = Json::object();
      map["k"] = std::move(value);
      value = std::move(map);
    }
    EXPECT_EQ(nests_deeper_than(value, JSON_MAX_DEPTH), !c.written);
    if (c.written) {
      EXPECT_NO_THROW(json_text(value));
      EXPECT_NO_THROW(json_text_indented(value));
    } else {
      EXPECT_THROW(json_text(value), JsonTooDeep);
      EXPECT_THROW(json_text_indented(value), JsonTooDeep);
      EXPECT_THROW(display_text(value), ValueError);
    }
  }
}

TEST(JsonText, TruthOfAValueFromOutside) {
  const struct {
    Json value;
    bool truth;
  } cases[] = {
      {nullptr, false},        {false, false},         {0, false},          {0u, false},
      {0.0, false},            {-0.0, false},          {"", false},         {Json::array(), false},
      {Json::object(), false}, {true, true},           {1, true},           {-1, true},
      {0.5, true},             {" ", true},            {"0", true},         {"false", true},
      {Json::array({0}), true}, {Json{{"a", nullptr}}, true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.value.dump());
    EXPECT_EQ(truthy(test.value), test.truth);
  }
}

TEST(Text, CountsAndCutsCodePoints) {
  EXPECT_EQ(text::length("héé"), 3u);
  EXPECT_EQ(text::prefix("héllo", 2), "hé");
  EXPECT_EQ(text::prefix("abc", 10), "abc");
  EXPECT_EQ(text::prefix("日本語", 0), "");
  EXPECT_EQ(text::repair_utf8("a\xc3"), "a\xEF\xBF\xBD");
  EXPECT_EQ(text::repair_utf8("déjà"), "déjà");
  EXPECT_FALSE(text::is_valid_utf8("\xed\xa0\x80"));  // a lone surrogate
  EXPECT_EQ(text::trim("  a b \n"), "a b");
}

TEST(Text, EveryInvalidByteCountsAsOneCharacter) {
  struct Case {
    std::string text;
    std::size_t length;
    std::string first_two;  // prefix(text, 2)
  };
  const std::vector<Case> cases = {
      {"\x80\x80\x80", 3, "\x80\x80"},        // stray continuation bytes
      {"a\xe2\x82", 3, "a\xe2"},               // a sequence cut short
      {"\xc3\xa9\xbf!", 3, "\xc3\xa9\xbf"},     // a valid character, then a stray byte
      {std::string(1000, '\x80'), 1000, "\x80\x80"},
  };
  for (const auto& [value, length, first_two] : cases) {
    EXPECT_EQ(text::length(value), length);
    EXPECT_EQ(text::length(text::repair_utf8(value)), length);
    EXPECT_EQ(text::prefix(value, 2), first_two);
  }
}

}  // namespace
}  // namespace olmex
