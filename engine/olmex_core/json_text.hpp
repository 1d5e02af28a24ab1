#pragma once
// The one JSON text writer of the engine. Stored metadata, MCP results and REST replies share
// its style: ", " between items, ": " after keys, non-ASCII characters written as themselves,
// keys in their insertion order. Invalid UTF-8 is written as U+FFFD, never thrown on.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace olmex {

using Json = nlohmann::ordered_json;

// One-line JSON text in the shared style.
std::string json_text(const Json& value);

// Indented JSON text (two spaces by default), as written to the user's settings file.
std::string json_text_indented(const Json& value, int indent = 2);

// A value as messages show it: a string bare, anything else as its one-line JSON text.
std::string display_text(const Json& value);

// The string under `key` of the map `object`, or `fallback` when it is absent or not a string.
std::string string_field(const Json& object, std::string_view key, std::string_view fallback = "");

}  // namespace olmex
