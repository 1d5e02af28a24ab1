#include "olmex_core/base/json_reader.hpp"

#include <gtest/gtest.h>

#include <string>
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

TEST(JsonReaderTest, ReadsWhatTheGeneralParserReadsToTheSameTypedValue) {
  const std::vector<std::string> texts = {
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
  for (const std::string& text : texts) {
    const std::optional<Json> quick = read_json_quickly(text, 64);
    ASSERT_TRUE(quick.has_value()) << text;
    expect_same_typed(*quick, Json::parse(text), text);
  }
}

TEST(JsonReaderTest, DeclinesWhatItDoesNotReadAsTheGeneralParserWould) {
  const std::vector<std::string> texts = {
      "", " ", "{", "[1,]", "{\"a\": 1,}", "{\"a\" 1}", "{1: 2}", "[1 2]", "01", "-", "1.", ".5", "1e", "+1",
      "tru", "nul", "[1] x", "[\"a\"", "\"\\x\"", "\"\\u12\"", "\"\\ud800\"", "\"\\udc00\"", "\"\\ud800\\u0041\"",
      "\"tab\there\"", "\"\xff\"", "\"\xc0\xaf\"", "\"\xe0\x80\xaf\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"",
      "\"\xc3\"", "[1e999]", "[-1e999]", "[1e-999]", "\xef\xbb\xbf[1]", "[0x10]", "NaN", "[Infinity]",
      std::string(65, '[') + std::string(65, ']'),
  };
  for (const std::string& text : texts) EXPECT_FALSE(read_json_quickly(text, 64).has_value()) << text;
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
      (void)Json::parse(text);
      ADD_FAILURE() << "the general parser read " << text;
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
