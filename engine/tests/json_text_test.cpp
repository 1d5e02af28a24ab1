#include "olmex_core/base/json_text.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <utf8proc.h>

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

// The writer as it first was: every key and scalar through the library's own serialiser.
void write_through_library(const Json& value, std::string& out) {
  constexpr auto replace = Json::error_handler_t::replace;
  if (value.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : value.items()) {
      out += first ? "" : ", ";
      first = false;
      out += Json(key).dump(-1, ' ', false, replace) + ": ";
      write_through_library(item, out);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      out += i ? ", " : "";
      write_through_library(value[i], out);
    }
    out += ']';
  } else {
    out += value.dump(-1, ' ', false, replace);
  }
}

// A text of pieces that each take their own path through a writer: plain ASCII, the escaped
// characters, multi-byte characters, and broken sequences (stray, cut, overlong, surrogate,
// past U+10FFFF), some at the very end of the text.
std::string random_text(std::mt19937& rng) {
  static const std::vector<std::string> pieces = {
      "a", "mot ", "/", "\"", "\\", "\n", "\t", "\r", "\b", "\f", std::string(1, '\0'), "\x01",
      "\x1f", "\x7f", "é", "日本", "😀", "\u2028", "\xef\xbf\xbd", "\x80", "\xc3", "\xe2\x82",
      "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xf0\x9f\x98", "\xff", "\xfe"};
  std::string out;
  const int count = std::uniform_int_distribution<int>(0, 8)(rng);
  for (int i = 0; i < count; ++i) out += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(rng)];
  return out;
}

Json random_value(std::mt19937& rng, int depth) {
  const int kind = std::uniform_int_distribution<int>(0, depth < 4 ? 9 : 6)(rng);
  switch (kind) {
    case 0: return nullptr;
    case 1: return rng() % 2 == 0;
    case 2: {
      const std::int64_t edges[] = {0, -1, 7, std::numeric_limits<std::int64_t>::min(),
                                    std::numeric_limits<std::int64_t>::max()};
      return rng() % 2 ? Json(edges[rng() % 5]) : Json(static_cast<std::int64_t>(rng()) - (1LL << 31));
    }
    case 3: return Json(std::numeric_limits<std::uint64_t>::max() - rng() % 3);
    case 4: {
      const double edges[] = {0.0, -0.0, 0.1, 1e21, 1e-7, 5.0, std::nan(""),
                              std::numeric_limits<double>::infinity()};
      return rng() % 2 ? edges[rng() % 8] : std::uniform_real_distribution<double>(-1e6, 1e6)(rng);
    }
    case 5:
    case 6: return random_text(rng);
    case 7:
    case 8: {
      Json map = Json::object();
      const int count = std::uniform_int_distribution<int>(0, 4)(rng);
      for (int i = 0; i < count; ++i) map[random_text(rng)] = random_value(rng, depth + 1);
      return map;
    }
    default: {
      Json list = Json::array();
      const int count = std::uniform_int_distribution<int>(0, 4)(rng);
      for (int i = 0; i < count; ++i) list.push_back(random_value(rng, depth + 1));
      return list;
    }
  }
}

TEST(JsonText, WritesTheBytesOfTheLibrarysSerialiserOnRandomValues) {
  std::mt19937 rng(20261217);
  for (int round = 0; round < 3000; ++round) {
    const Json value = random_value(rng, 0);
    std::string expected;
    write_through_library(value, expected);
    ASSERT_EQ(json_text(value), expected) << "round " << round;
    std::string appended = "[";
    append_json_text(appended, value);
    ASSERT_EQ(appended, "[" + expected);
    if (value.is_string()) {
      std::string text_only;
      append_json_string(text_only, value.get_ref<const std::string&>());
      ASSERT_EQ(text_only, expected);
    }
  }
}

TEST(JsonText, AnAppendThatThrowsLeavesTheTextAsItWas) {
  Json deep = "leaf";
  for (int i = 0; i <= JSON_MAX_DEPTH; ++i) deep = Json::array({std::move(deep)});
  std::string out = "kept";
  EXPECT_THROW(append_json_text(out, Json::array({1, "x", deep})), JsonTooDeep);
  EXPECT_EQ(out, "kept");
}

// The string writer against the library's serialiser, which wrote every earlier text: every byte
// below 0x80 alone, every UTF-8 length, the invalid sequences it replaces, and random bytes.
TEST(JsonText, AStringHasTheLibrarysSerialiserBytes) {
  std::vector<std::string> texts = {
      "", "plain", "é", "€", "😀", "Café « 東京 » 😀", "\x7f",
      "\xff", "\x80", "\xc3", "a\xc3", "\xc3(", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
      "\xf0\x9f\x98", "ok \xe2\x82 then \"quote\"", std::string("nul\0inside", 11),
  };
  // Every ASCII byte also at each place of an eight-byte run, before and after valid UTF-8, and
  // broken sequences after long clean runs: the writer passes clean runs over eight at a time.
  for (int c = 0; c < 0x80; ++c) {
    const std::string byte(1, static_cast<char>(c));
    texts.push_back("<" + byte + ">");
    for (const std::size_t at : {0, 5, 7, 8, 13}) {
      texts.push_back(std::string(at, 'a') + byte + "bcdefghijklmnop");
      texts.push_back("é" + std::string(at, 'a') + byte + "bcdefghi");
    }
  }
  for (const char* broken : {"\xff", "\xc3", "\xe2\x82", "\xed\xa0\x80"}) {
    texts.push_back(std::string(17, 'x') + broken + "fin");
    texts.push_back("Un texte assez long, « été » " + std::string(broken));
  }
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
    EXPECT_EQ(out, "before " + Json(text).dump(-1, ' ', false, Json::error_handler_t::replace))
        << testing::PrintToString(text);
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

// Validity read plainly, a code point at a time through the library.
bool plain_is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                    static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

// Validity passes over runs of ASCII eight bytes at a time and checks two-byte characters
// itself: texts of ASCII runs of any length about such steps, two-byte characters, longer ones and
// broken pieces (overlong, surrogate, cut short, stray continuation), at every place.
TEST(Text, ValidityIsThatOfTheLibraryOnRandomTexts) {
  const std::vector<std::string> pieces = {"a", "abcdefg", "abcdefghijklmno", "é", "\xc2\x80", "\xdf\xbf",
                                           "€", "\xf0\x9f\x98\x80", "\xc0\xaf", "\xc1\xbf", "\xed\xa0\x80",
                                           "\xc3", "\xe2\x82", "\x80", "\xbf", "\xf8\x88\x80\x80\x80", "\xff",
                                           "\xc3\x28", "\x7f"};
  std::mt19937 rng(8123);
  std::size_t valid = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    for (int n = static_cast<int>(rng() % 12); n > 0; --n) {
      // Mostly clean pieces, so that a broken one often comes after long valid runs.
      const std::size_t pick = rng() % 4 == 0 ? rng() % pieces.size() : rng() % 8;
      text += pieces[pick];
    }
    SCOPED_TRACE(testing::PrintToString(text));
    const bool expected = plain_is_valid_utf8(text);
    ASSERT_EQ(text::is_valid_utf8(text), expected);
    valid += expected;
  }
  // Both answers come up often.
  EXPECT_GT(valid, 1000u);
  EXPECT_LT(valid, 3000u);
}

}  // namespace
}  // namespace olmex
