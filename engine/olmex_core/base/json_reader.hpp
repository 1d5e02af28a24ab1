#pragma once
// A quick reader of JSON text for large documents (an import file of thousands of memories with
// their vectors): one pass over the text, numbers read with std::from_chars. It answers only for
// text that the general parser (Json::parse) reads, and then with exactly its value, number types
// included; for anything else it declines, and the caller asks the general parser, which finds
// the fault and describes it. Stateless; safe from any thread.

#include <optional>
#include <string_view>

#include "olmex_core/base/json_text.hpp"

namespace olmex {

// The value of `text` when it is one JSON value (surrounded by white space at most) nesting
// arrays and objects at most `max_depth` deep, as Json::parse gives it. None when the text is not
// valid JSON, nests deeper, or holds what this reader leaves to the general parser: a number
// beyond the range of a real or so small that it rounds to zero, a byte order mark.
std::optional<Json> read_json_quickly(std::string_view text, int max_depth);

}  // namespace olmex
