#pragma once
// A quick reader of JSON text for large documents (an import file of thousands of memories with
// their vectors): one pass over the text, numbers read with std::from_chars. It answers only for
// text that the general parser (Json::parse) reads, and then with exactly its value, number types
// included; for anything else it declines, and the caller asks the general parser, which finds
// the fault and describes it. Beside it, a writer that lays such a text out as the engine's
// indented writer would lay out its value, and a splitter of an object into its members, both
// without making the values. The functions are safe from any thread; a QuickMembers serves one
// thread at a time.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "olmex_core/base/json_text.hpp"

namespace olmex {

// The value of `text` when it is one JSON value (surrounded by white space at most) nesting
// arrays and objects at most `max_depth` deep, as Json::parse gives it. None when the text is not
// valid JSON, nests deeper, or holds what this reader leaves to the general parser: a number
// beyond the range of a real or so small that it rounds to zero, a byte order mark.
std::optional<Json> read_json_quickly(std::string_view text, int max_depth);

// Whether read_json_quickly(text, max_depth) gives a value, found without making it.
bool reads_quickly(std::string_view text, int max_depth);

// The top-level parts of the array or object that `text` is (white space around it allowed),
// found in one pass without reading them: the text of each item of an array, or of each member's
// value of an object with the member's key decoded and, for a value that is an array, the texts
// of its items. None when the text is no array or object, or when its brackets, commas, colons
// and keys are not where they should be. The parts themselves are not checked: the text is one
// JSON value nesting at most `max_depth` deep exactly when every part is read by
// read_json_quickly(part, max_depth - 1), an array member of an object being read whole or item
// by item at max_depth - 2. That is how a large text is read on several threads; a fault inside a
// part may move the cut, but only into a part that the reader declines.
struct QuickParts {
  bool object = false;
  std::vector<std::string> keys;                       // an object's, in order, repeats kept
  std::vector<std::string_view> values;                // each part's text
  std::vector<std::vector<std::string_view>> items;    // an object's: its array values' items
};
std::optional<QuickParts> cut_quickly(std::string_view text);

// Appends to `out` the value of `text`, as read_json_quickly(text, max_depth) reads it, laid out
// as the engine's indented writer lays it out one space per level, `level` spaces deep (the
// value's own line already started): the bytes that dumping that value with an indent of 1 at
// that depth gives, written without making the value. False, with `out` as it was, where
// read_json_quickly declines, and for an object that holds a key twice (read, it keeps the key's
// first place and its last value).
bool write_indented_quickly(std::string_view text, int level, int max_depth, std::string& out);

// Appends to `out` the text of `text`, one JSON string (quotes included), escapes decoded. False,
// with `out` as it was, where read_json_quickly declines it.
bool read_string_quickly(std::string_view text, std::string& out);

// The members of a JSON object as its text holds them: each key decoded, each value as the text
// it is (the white space around it left out), none of them made into a value. Reading another
// object reuses the room of the last.
class QuickMembers {
 public:
  // Reads `text` as one object. False, holding no member, where read_json_quickly(text,
  // max_depth) declines or gives no object, and for an object that holds a key twice.
  bool read(std::string_view text, int max_depth);

  std::size_t size() const { return count_; }
  const std::string& key(std::size_t i) const { return keys_[i]; }
  std::string_view value(std::size_t i) const { return values_[i]; }

 private:
  std::vector<std::string> keys_;
  std::vector<std::string_view> values_;
  std::size_t count_ = 0;
};

}  // namespace olmex
