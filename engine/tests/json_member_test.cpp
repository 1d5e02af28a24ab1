/*
 * Checks with_member_set, which sets one member in a JSON text and gives nothing back when it
 * declines, against the slow route of parsing, assigning and writing again. A table fixes which
 * texts are taken and which are declined, one test covers a key and value that need escaping, and
 * a seeded generator supplies maps that are tried first as written and then damaged. Wherever the
 * quick path gives a result, it must equal the slow route's result byte for byte.
 */
#include "olmex_core/base/json_member.hpp"

#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "olmex_core/base/json_text.hpp"

namespace olmex {
namespace {

// The text read whole, the member set, the object written again: what the quick path must give.
std::optional<std::string> read_and_written(std::string_view text, const std::string& key,
                                            const Json& value) {
  // With exceptions off, a parse failure gives a discarded value, which is not an object. Broken
  // text, arrays and bare strings thus all start again from an empty object, so "not json" ends up
  // holding just the new member.
  Json object = Json::parse(text, nullptr, false);
  if (!object.is_object()) object = Json::object();
  object[key] = value;
  try {
    // Too deep a nesting becomes an empty optional, which equals no string, so a quick result for
    // such a text fails the comparison.
    return json_text(object);
  } catch (const JsonTooDeep&) {
    return std::nullopt;
  }
}

constexpr std::string_view kKey = "last_accessed_at";
const Json kStamp = "2026-05-01T10:00:00+00:00";

// For example, nested(2) gives "[[]]".
std::string nested(int arrays) { return std::string(arrays, '[') + std::string(arrays, ']'); }

TEST(JsonMember, SetsTheMemberOfTextsAsJsonTextWritesThem) {
  struct Case {
    std::string text;
    bool quick;  // false: the text is not in the written form, the caller reads it whole
  };
  // Taken texts have the member absent, first, last, in the middle and only inside a nested
  // object. The limits sit side by side: 63 arrays inside the object are taken and 64 declined,
  // and 18446744073709551615, the largest unsigned 64-bit value, is taken while one more is
  // declined. The \x7f byte stands in an ordinary literal between raw ones because raw literals
  // don't process escapes.
  const std::vector<Case> cases = {
      {"{}", true},
      {R"({"a": 1})", true},
      {R"({"last_accessed_at": "", "a": 1})", true},
      {R"({"a": 1, "last_accessed_at": "2020-01-01T00:00:00+00:00"})", true},
      {R"({"a": 1, "last_accessed_at": {"x": [1, 2]}, "b": null})", true},
      {R"({"a": {"last_accessed_at": 1}, "b": [true, false, null]})", true},
      {R"({"a": "é ✓ 😀 \" \\ \n \t \b \f \r \u0001 \u001f", "b": ")" "\x7f" R"("})", true},
      {R"({"é\n": -9223372036854775808, "b": 18446744073709551615, "c": 0, "d": -5})", true},
      {R"({"a": 1.5, "b": -0.0, "c": 1e+300, "d": 0.1})", true},
      {"{\"a\": " + nested(63) + "}", true},
      // Not as json_text writes: the whole read decides.
      {"{\"a\": " + nested(64) + "}", false},
      {R"({"a":1})", false},
      {R"({ "a": 1})", false},
      {R"({"a": 1,"b": 2})", false},
      {R"({"a": 1} )", false},
      {R"({"a": 1}x)", false},
      {R"({"a": 1, })", false},
      {R"({"a": [1,2]})", false},
      {R"({"a": "\u00e9"})", false},
      {R"({"a": "\/"})", false},
      {R"({"a": "\u001F"})", false},
      {R"({"a": "\u0009"})", false},
      {R"({"a": "\u007f"})", false},
      {R"({"a": "\ud83d\ude00"})", false},
      {"{\"a\": \"\t\"}", false},
      {"{\"a\": \"\xff\"}", false},
      {"{\"a\": \"\xc3\"}", false},
      {R"({"a": -0})", false},
      {R"({"a": 01})", false},
      {R"({"a": 1.0e0})", false},
      {R"({"a": 1E+300})", false},
      {R"({"a": 18446744073709551616})", false},
      {R"({"a": -9223372036854775809})", false},
      {R"({"a": 1, "a": 2})", false},
      {R"({"last_accessed_at": 1, "last_accessed_at": 2})", false},
      {R"({"x": {"b": 1, "b": 2}})", false},
      {R"({"a": tru})", false},
      {R"({"a": "open)", false},
      {R"([1, 2])", false},
      {R"("text")", false},
      {"", false},
      {"not json", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The key goes in plain, but the value goes in as JSON text, already quoted and escaped.
    const std::optional<std::string> quick =
        with_member_set(c.text, std::string(kKey), json_text(kStamp));
    ASSERT_EQ(quick.has_value(), c.quick);
    if (quick) EXPECT_EQ(*quick, read_and_written(c.text, std::string(kKey), kStamp));
  }
}

TEST(JsonMember, KeysAndValuesAreWrittenAsJsonTextWritesThem) {
  const std::string key = "clé \"1\"\n";
  const Json value = {{"x", "é\u0002"}, {"y", {1, 2.5}}};
  // The key is absent here, so it has to be added, with its quotes and newline escaped on the way.
  const std::string text = R"({"a": 1})";
  EXPECT_EQ(with_member_set(text, key, json_text(value)), read_and_written(text, key, value));
}

// Random maps of every shape, in the written form and then damaged one byte at a time: the quick
// path takes every written text, and whatever it takes it sets as the whole read and write does.
class RandomMaps {
 public:
  // A fixed seed repeats the same maps on each run with the same standard library, so a failure
  // can be reproduced.
  explicit RandomMaps(unsigned seed) : rng_(seed) {}

  Json map(int depth) {
    Json out = Json::object();
    // Up to 7 members at the top and 3 further down. A key drawn twice overwrites its earlier
    // value, so the map never holds duplicates.
    for (int n = pick(depth == 0 ? 8 : 4); n > 0; --n) out[key()] = value(depth + 1);
    return out;
  }

  // One byte or piece inserted, taken out or written over.
  std::string damaged(std::string text) {
    static const std::vector<std::string> pieces = {" ", "0", "\\", "u", "\"", ",", "\xff", "1",
                                                    "e", ".", "-", "}", "{", "[", "\t", "é"};
    // The position may equal the size: an insertion then appends, while removal and overwriting
    // leave the text as it was.
    const auto at = static_cast<std::size_t>(pick(static_cast<int>(text.size()) + 1));
    switch (pick(3)) {
      case 0: text.insert(at, one_of(pieces)); break;
      case 1: if (at < text.size()) text.erase(at, 1); break;
      // Only the first byte of the piece is used, so "é" leaves a lone lead byte, which is broken
      // UTF-8 unless a fitting byte follows.
      default: if (at < text.size()) text[at] = one_of(pieces)[0];
    }
    return text;
  }

  // Gives 0 to n - 1, so n must be at least 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  template <typename T>
  const T& one_of(const std::vector<T>& choices) {
    // The reference points into the vector passed in. Callers that pass a temporary must copy the
    // element within the same expression, as value() does by returning a Json.
    return choices[static_cast<std::size_t>(pick(static_cast<int>(choices.size())))];
  }

 private:
  std::string key() {
    static const std::vector<std::string> keys = {"last_accessed_at", "type", "importance", "tags",
                                                  "é", "a\"b", "\n", "", "k😀", "x\\y"};
    return one_of(keys);
  }

  std::string text() {
    // The lone \xff is not valid UTF-8. The table has that raw byte declined, yet every written
    // map must be taken, so json_text is also held to writing such strings in an acceptable form.
    static const std::vector<std::string> pieces = {"a", "Z", " ", "é", "✓", "😀", "\"", "\\", "/",
                                                    "\n", "\x01", "\x1f", "\x7f", "\xff", "\u00a0"};
    std::string out;
    for (int n = pick(6); n > 0; --n) out += one_of(pieces);
    return out;
  }

  Json value(int depth) {
    // The last two choices, list and map, are open only below depth 3. Members of the top map
    // start at depth 1, so containers nest at most three deep, counting the top map, and the
    // recursion ends.
    switch (pick(depth < 3 ? 9 : 7)) {
      case 0: return text();
      case 1: return pick(1000) - 500;
      case 2: return one_of(std::vector<Json>{std::numeric_limits<std::int64_t>::min(),
                                              std::numeric_limits<std::uint64_t>::max(), 0});
      case 3: return one_of(std::vector<double>{0.1, -0.0, 1.0, 2.5e-8, 1e300, 123456.789});
      case 4: return pick(2) == 0;
      case 5: return nullptr;
      case 6: return "2026-0" + std::to_string(1 + pick(9)) + "-01T00:00:00+00:00";
      case 7: {
        Json list = Json::array();
        for (int n = pick(4); n > 0; --n) list.push_back(value(depth + 1));
        return list;
      }
      default: return map(depth);
    }
  }

  std::mt19937 rng_;
};

TEST(JsonMember, RandomMapsSetAsTheWholeReadAndWriteSets) {
  RandomMaps maps(2026);
  int taken_damaged = 0, declined_damaged = 0;
  for (int round = 0; round < 3000; ++round) {
    const std::string written = json_text(maps.map(0));
    // One round in four sets an integer instead of a string, so the new value isn't always quoted.
    const Json value = maps.pick(4) == 0
                           ? Json(round)
                           : Json("2026-05-01T10:0" + std::to_string(round % 10) + ":00+00:00");
    const std::string value_text = json_text(value);
    const std::optional<std::string> quick = with_member_set(written, std::string(kKey), value_text);
    ASSERT_TRUE(quick.has_value()) << written;
    ASSERT_EQ(*quick, read_and_written(written, std::string(kKey), value)) << written;

    const std::string damaged = maps.damaged(written);
    // Damage can leave a text in the written form, as when a digit put after the 1 in {"a": 1}
    // makes it 10, so either outcome is allowed here.
    const std::optional<std::string> quick_damaged =
        with_member_set(damaged, std::string(kKey), value_text);
    // Declining is always acceptable for damaged text, so there is nothing to compare and the
    // round is only counted.
    if (!quick_damaged) {
      ++declined_damaged;
      continue;
    }
    ++taken_damaged;
    ASSERT_EQ(quick_damaged, read_and_written(damaged, std::string(kKey), value)) << damaged;
  }
  // Both ways out were taken: damage that keeps the written form, and damage that leaves it.
  EXPECT_GT(taken_damaged, 0);
  EXPECT_GT(declined_damaged, 0);
}

}  // namespace
}  // namespace olmex
