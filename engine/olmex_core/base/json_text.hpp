#pragma once
// The one JSON text writer of the engine. Stored metadata, MCP results and REST replies share
// its style: ", " between items, ": " after keys, non-ASCII characters written as themselves,
// keys in their insertion order. Invalid UTF-8 is written as U+FFFD, never thrown on.
//
// A value nested deeper than JSON_MAX_DEPTH arrays and objects is refused (JsonTooDeep, no text
// comes out): writing goes down one call per level, and no value the engine makes comes near the
// limit, so only outside input reaches it, and outside input must not exhaust the stack.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "olmex_core/base/errors.hpp"

namespace olmex {

using Json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects that the engine reads or writes (a scalar is at depth 0,
// [] at 1).
inline constexpr int JSON_MAX_DEPTH = 64;

// A value nested deeper than JSON_MAX_DEPTH; the message says so in French.
class JsonTooDeep : public ValueError {
 public:
  JsonTooDeep();
};

// True when `value` nests arrays and objects deeper than `max_depth`. Constant stack space.
bool nests_deeper_than(const Json& value, int max_depth);

// One-line JSON text in the shared style. Throws JsonTooDeep.
std::string json_text(const Json& value);

// Appends json_text(value) to `out`; `out` is left as it was when it throws.
void append_json_text(std::string& out, const Json& value);

// Appends `value` as compact JSON text, the form the library's dump() gives: no white space
// between tokens, otherwise as json_text writes. Takes any depth, as the library does.
void append_compact_json_text(std::string& out, const Json& value);

// Appends the text `text` as json_text writes a string value: quoted, escaped, invalid UTF-8
// replaced. For replies written straight as text.
void append_json_string(std::string& out, std::string_view text);

// Indented JSON text (two spaces by default), as written to the user's settings file. Throws
// JsonTooDeep.
std::string json_text_indented(const Json& value, int indent = 2);

// The length of the well-formed UTF-8 sequence of two to four bytes that starts at `at` in `text`
// (no overlong form, no surrogate, nothing above U+10FFFF), 0 when none starts there.
std::size_t utf8_sequence_at(std::string_view text, std::size_t at);

// A value as messages show it: a string bare, anything else as its one-line JSON text.
std::string display_text(const Json& value);

// A value's truth as JSON from outside is read: false, null, zero, the empty text and empty
// lists and objects are false, everything else is true. Every flag or "is it given" test of an
// outside document goes through here, so that "" never counts as true in one place and false
// in another.
bool truthy(const Json& value);

// The string under `key` of the map `object`, or `fallback` when it is absent or not a string.
std::string string_field(const Json& object, std::string_view key, std::string_view fallback = "");

}  // namespace olmex
