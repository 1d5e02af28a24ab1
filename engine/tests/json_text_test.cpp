#include "olmex_core/base/json_text.hpp"

#include <cstdint>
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

// The quick string writer against the general one: every byte below 0x80 alone, every UTF-8
// length, the invalid sequences the general writer replaces, and random bytes.
TEST(JsonText, AStringWrittenQuicklyHasTheGeneralWritersBytes) {
  std::vector<std::string> texts = {
      "", "plain", "é", "€", "😀", "Café « 東京 » 😀", "\x7f",
      "\xff", "\x80", "\xc3", "a\xc3", "\xc3(", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
      "\xf0\x9f\x98", "ok \xe2\x82 then \"quote\"", std::string("nul\0inside", 11),
  };
  for (int c = 0; c < 0x80; ++c) texts.push_back("<" + std::string(1, static_cast<char>(c)) + ">");
  std::uint32_t seed = 7;
  for (int i = 0; i < 300; ++i) {
    std::string text;
    for (int n = 0; n < i % 24; ++n) {
      seed = seed * 1103515245 + 12345;
      text += static_cast<char>(seed >> 16);
    }
    texts.push_back(text);
  }
  for (const std::string& text : texts) {
    std::string out = "before ";
    append_json_string(out, text);
    EXPECT_EQ(out, "before " + json_text(Json(text))) << testing::PrintToString(text);
  }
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
