#include "olmex_core/base/json_reader.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "olmex_core/server/transfer.hpp"

namespace olmex {
namespace {

// The same value with the same type at every node: 5 read as unsigned and 5 as signed compare
// equal as values, but are not what the general parser gives.
void expect_same_typed(const Json& quick, const Json& general, const std::string& where) {
  ASSERT_EQ(quick.type(), general.type()) << where;
  ASSERT_EQ(quick, general) << where;
  if (quick.is_object()) {
    auto q = quick.begin();
    for (auto g = general.begin(); g != general.end(); ++g, ++q) {
      ASSERT_EQ(q.key(), g.key()) << where;
      expect_same_typed(q.value(), g.value(), where + "/" + g.key());
    }
  } else if (quick.is_array()) {
    for (std::size_t i = 0; i < quick.size(); ++i) {
      expect_same_typed(quick[i], general[i], where + "/" + std::to_string(i));
    }
  }
  if (quick.is_number_float()) {
    ASSERT_EQ(quick.dump(), general.dump()) << where;  // the very same real, sign of zero included
  }
}

// Texts the quick reader reads, one of each kind.
std::vector<std::string> readable_texts() {
  return {
      // An import document of the usual shape, vectors of reals included.
      R"({"source": "olmex-local", "memories": [{"id": "m1", "content": "Café à 8 h", "tags": ["a", "b"],)"
      R"( "importance": 9, "embedding": [0.1234, -0.5, 1e-3, -2.5E+2, 0, -0, -0.0, 3.4028234663852886e38]}]})",
      // Numbers at the edges of their types.
      "[0, 1, -1, 9223372036854775807, -9223372036854775808, 9223372036854775808, "
      "18446744073709551615, 18446744073709551616, -9223372036854775809, 1.7976931348623157e308, "
      "2.2250738585072014e-308, 4.9e-324, 0.1, 123456789012345678901234567890]",
      // Escapes, surrogate pairs, every UTF-8 length, a NUL and DEL.
      R"(["\"\\\/\b\f\n\r\t", "\u00e9\u20AC\ud83d\ude00", "\u0000x", "é€😀", ")" "\x7f" R"("])",
      // White space everywhere, nesting, empty containers, literals, a repeated key.
      " \t\r\n{ \"a\" : [ [ ] , { } , true , false , null ] , \"b\" : 1 , \"a\" : 2 } \n",
      "\"bare text\"",
      "-12.5e-3",
      std::string(64, '[') + std::string(64, ']'),
  };
}

// Texts the quick reader declines: faults, and what it leaves to the general parser.
std::vector<std::string> declined_texts() {
  return {
      "", " ", "{", "[1,]", "{\"a\": 1,}", "{\"a\" 1}", "{1: 2}", "[1 2]", "01", "-", "1.", ".5", "1e", "+1",
      "tru", "nul", "[1] x", "[\"a\"", "\"\\x\"", "\"\\u12\"", "\"\\ud800\"", "\"\\udc00\"", "\"\\ud800\\u0041\"",
      "\"tab\there\"", "\"\xff\"", "\"\xc0\xaf\"", "\"\xe0\x80\xaf\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"",
      "\"\xc3\"", "[1e999]", "[-1e999]", "[1e-999]", "\xef\xbb\xbf[1]", "[0x10]", "NaN", "[Infinity]",
      std::string(65, '[') + std::string(65, ']'),
  };
}

TEST(JsonReaderTest, ReadsWhatTheGeneralParserReadsToTheSameTypedValue) {
  for (const std::string& text : readable_texts()) {
    const std::optional<Json> quick = read_json_quickly(text, 64);
    ASSERT_TRUE(quick.has_value()) << text;
    expect_same_typed(*quick, Json::parse(text), text);
  }
}

TEST(JsonReaderTest, DeclinesWhatItDoesNotReadAsTheGeneralParserWould) {
  for (const std::string& text : declined_texts()) EXPECT_FALSE(read_json_quickly(text, 64).has_value()) << text;
}

// The value of `text` as the general parser reads it and the general writer lays it out,
// `level` spaces deep.
std::string dumped(const std::string& text, int level) {
  std::string out;
  nlohmann::detail::serializer<Json> writer(nlohmann::detail::output_adapter<char>(out), ' ',
                                            Json::error_handler_t::replace);
  writer.dump(Json::parse(text), true, false, 1, static_cast<unsigned>(level));
  return out;
}

TEST(JsonReaderTest, WritesTextIndentedAsTheGeneralWriterWritesItsValue) {
  std::vector<std::string> texts = readable_texts();
  texts.push_back(R"({"list": [1.50, 1E5, -0, 1e300, 5e-324, "\u00e9\/"], "map": {"k": {}}, "ok": [[]]})");
  for (const std::string& text : texts) {
    if (text.find("\"a\" : 2") != std::string::npos) continue;  // the repeated key, below
    for (const int level : {0, 3}) {
      std::string out = "kept";
      ASSERT_TRUE(write_indented_quickly(text, level, 64, out)) << text;
      EXPECT_EQ(out, "kept" + dumped(text, level)) << text;
    }
  }
  std::vector<std::string> declined = declined_texts();
  // A repeated key keeps its first place and its last value when read: it is not rewritten.
  declined.insert(declined.end(), {R"({"a": 1, "b": 2, "a": 3})", R"([{"x": {"a": 1, "a": 1}}])"});
  declined.push_back(std::string(9, '[') + std::string(9, ']'));  // deeper than asked below
  for (const std::string& text : declined) {
    std::string out = "kept";
    EXPECT_FALSE(write_indented_quickly(text, 1, 8, out)) << text;
    EXPECT_EQ(out, "kept") << text;
  }
}

TEST(JsonReaderTest, SplitsAnObjectIntoItsMembersAndReadsAString) {
  QuickMembers members;
  ASSERT_TRUE(members.read(" { \"a\" : [1, {\"b\": \"}\"}] ,\"k\\u00e9\\\"\":\"x\\\"y\" , \"n\": -0.5e1 } ", 64));
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members.key(0), "a");
  EXPECT_EQ(members.value(0), R"([1, {"b": "}"}])");
  EXPECT_EQ(members.key(1), "ké\"");
  EXPECT_EQ(members.value(1), R"("x\"y")");
  EXPECT_EQ(members.value(2), "-0.5e1");
  std::string text = ">";
  EXPECT_TRUE(read_string_quickly(members.value(1), text));
  EXPECT_EQ(text, ">x\"y");
  ASSERT_TRUE(members.read("{}", 64));
  EXPECT_EQ(members.size(), 0u);
  for (const std::string& refused : {std::string(R"({"a": 1, "a": 2})"), std::string("[1]"), std::string("\"x\""),
                                     std::string(R"({"a": 1} x)"), std::string(R"({"a": [[1]]})"), std::string(R"({"a": 1e999})")}) {
    EXPECT_FALSE(members.read(refused, 2)) << refused;
    EXPECT_EQ(members.size(), 0u) << refused;
  }
  for (const std::string& refused : {std::string("\"open"), std::string("\"\\x\""), std::string("1"), std::string("\"a\" x")}) {
    text = ">";
    EXPECT_FALSE(read_string_quickly(refused, text)) << refused;
    EXPECT_EQ(text, ">");
  }
}

// The value of `text` read from the parts that cut_quickly gives, an object's array values item
// by item; none where the cut or the reading of a part declines.
std::optional<Json> read_from_parts(std::string_view text, int max_depth) {
  const std::optional<QuickParts> parts = cut_quickly(text);
  if (!parts) return std::nullopt;
  Json value = parts->object ? Json::object() : Json::array();
  for (std::size_t i = 0; i < parts->values.size(); ++i) {
    std::optional<Json> part;
    const bool list = parts->object && parts->values[i].find_first_not_of(" \n\r\t") != std::string_view::npos &&
                      parts->values[i][parts->values[i].find_first_not_of(" \n\r\t")] == '[';
    if (list) {
      part = Json::array();
      for (const std::string_view item : parts->items[i]) {
        std::optional<Json> read = read_json_quickly(item, max_depth - 2);
        if (!read) return std::nullopt;
        part->push_back(std::move(*read));
      }
    } else {
      part = read_json_quickly(parts->values[i], max_depth - 1);
    }
    if (!part) return std::nullopt;
    // As the general parser does: a repeated key keeps its first place and its last value.
    if (parts->object) {
      value[parts->keys[i]] = std::move(*part);
    } else {
      value.push_back(std::move(*part));
    }
  }
  return value;
}

// Reading a text from its parts gives what reading it whole gives, and declines what that
// declines: the texts above, and texts whose strings and nesting hold the quotes, escapes,
// brackets and commas that the cut is made at, or shift them.
TEST(JsonReaderTest, ReadingTheCutPartsGivesTheValueOfTheWholeText) {
  std::string memories;
  for (int i = 0; i < 50; ++i) {
    if (i > 0) memories += i % 7 == 0 ? " ,\n " : ",";
    memories += R"({"id": "m)" + std::to_string(i) + R"(", "content": "a ] b } c, \"d\" [ {\\", "tags": ["x,y", "]"],)"
                R"( "importance": )" + std::to_string(i % 10) + R"(, "embedding": [0.5, -1e-3, )" + std::to_string(i) + "]}";
  }
  std::vector<std::string> texts = readable_texts();
  for (const std::string& declined : declined_texts()) texts.push_back(declined);
  const std::vector<std::string> seams = {
      "{\"source\": \"olmex-local\", \"memories\": [" + memories + "], \"plans\": []}",
      "[" + memories + "]",
      R"({"a": ["]", "[", ",", "}", "{", "\"", "\\"], "b": {"c": [1, [2, {"d": "]"}]]}})",
      " [ ] ", "{ }", R"({"a": [ ]})", R"({"a": [1, 2], "b": [3]} )", R"({"a": 1, "a": [1]})",
      R"({"a": [1, 2] x})", R"({"a": [1, 2] [3]})", "[1, 2]]", R"({"a": [1, 2], })", R"({"a": [1,, 2]})",
      R"({"a": [1, ]})", R"({"a": [, 1]})", R"({"a": [1, 2}})", R"(["a\"", 1])", R"(["a\\", 1])", R"(["a\\\"", 1])",
      R"(["a\", 1])", R"({"a\": 1})", R"({"a": [1, 2)", "[{\"a\": 1}, {\"a\": }]", "{\"a\"}", "{\"a\" : 1 \"b\": 2}",
      "[" + std::string(63, '[') + std::string(63, ']') + ", 1]",
      "{\"a\": [" + std::string(62, '[') + std::string(62, ']') + "]}",
      "{\"a\": [" + std::string(63, '[') + std::string(63, ']') + "]}",
  };
  texts.insert(texts.end(), seams.begin(), seams.end());
  for (const std::string& text : texts) {
    const std::optional<Json> whole = read_json_quickly(text, 64);
    const std::optional<Json> parts = read_from_parts(text, 64);
    const bool container = whole && (whole->is_array() || whole->is_object());
    ASSERT_EQ(parts.has_value(), container) << text;
    if (container) expect_same_typed(*parts, *whole, text.substr(0, 60));
    EXPECT_EQ(reads_quickly(text, 64), whole.has_value()) << text;
  }
}

// What the quick reader declines, the import's reading of a document hands to the general
// parser: the same values (a byte order mark, a tiny real) and the same faults, word for word.
TEST(JsonReaderTest, AnImportDocumentKeepsTheGeneralParsersValuesAndMessages) {
  EXPECT_EQ(transfer::parse_document("\xef\xbb\xbf[1]"), Json::parse("\xef\xbb\xbf[1]"));
  EXPECT_EQ(transfer::parse_document("[1e-999]").dump(), Json::parse("[1e-999]").dump());
  const std::vector<std::string> faults = {
      "", "{", "[1,]", "01", "tru", "[1] x", "\"\\ud800\"", "\"\xff\"", "[1e999]", "{\"importance\": -1e999}",
  };
  for (const std::string& text : faults) {
    std::string expected;
    try {
      const Json read = Json::parse(text);
      ADD_FAILURE() << "the general parser read " << text << " as " << read.dump();
    } catch (const Json::exception& error) {
      expected = error.what();
    }
    try {
      (void)transfer::parse_document(text);
      ADD_FAILURE() << "read " << text;
    } catch (const transfer::DocumentError& error) {
      EXPECT_EQ(error.what(), expected) << text;
    }
  }
  try {
    (void)transfer::parse_document(std::string(65, '[') + std::string(65, ']'));
    ADD_FAILURE() << "a document too deep was read";
  } catch (const transfer::DocumentError& error) {
    EXPECT_EQ(std::string(error.what()), "imbrication de plus de 64 niveaux");
  }
}

}  // namespace
}  // namespace olmex
