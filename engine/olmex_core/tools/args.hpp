#pragma once
// Typed reading of an operation's argument map. Every memory operation takes its arguments
// through these functions, so a value of the wrong JSON type is refused with the operation's own
// olmex::ValueError (a French message naming the key and the value), never with a JSON library
// exception, and no real ever reaches an integer through an unbounded conversion.
//
// Common rules: `arguments` that is not a map counts as an empty map; a key that is absent or
// null takes the fallback; the fallback itself is never checked.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "olmex_core/base/json_text.hpp"

namespace olmex::args {

// What an integer outside its bounds becomes.
enum class Outside {
  clamp,   // the nearest bound (a limit below 0 counts as 0, one above the cap as the cap)
  refuse,  // a ValueError
};

struct Bounds {
  std::int64_t min = std::numeric_limits<std::int64_t>::min();
  std::int64_t max = std::numeric_limits<std::int64_t>::max();
  Outside outside = Outside::clamp;
};

// An integer: a JSON integer, or a real with no fractional part (5.0 reads as 5). A real with a
// fraction, a text, a boolean, a list or a map is refused: "<key> doit être un entier : <value>".
// Out of bounds it is clamped or refused ("<key> doit être compris entre <min> et <max> :
// <value>"), reals as large as 1e300 included.
std::int64_t integer(const Json& arguments, std::string_view key, std::int64_t fallback,
                     Bounds bounds = {});
std::optional<std::int64_t> optional_integer(const Json& arguments, std::string_view key,
                                             Bounds bounds = {});

// A real: any JSON number. Anything else is refused: "<key> doit être un nombre : <value>".
double real(const Json& arguments, std::string_view key, double fallback);
std::optional<double> optional_real(const Json& arguments, std::string_view key);

// A boolean: JSON true or false only ("<key> doit être un booléen : <value>").
bool boolean(const Json& arguments, std::string_view key, bool fallback);

// A text: a JSON string only ("<key> doit être un texte : <value>").
std::string text(const Json& arguments, std::string_view key, std::string_view fallback = "");
std::optional<std::string> optional_text(const Json& arguments, std::string_view key);

// ---- Numbers read back from stored data, which outside imports may have filled with anything.

// `value` truncated toward zero and held within the integer range: NaN gives 0, anything beyond
// the range its nearest end.
std::int64_t bounded_integer(double value);

// a + b, held at the integer range's ends instead of overflowing.
std::int64_t saturating_add(std::int64_t a, std::int64_t b);

// The number under `key` of a stored map as an integer (reals through bounded_integer);
// `fallback` when it is absent or not a number.
std::int64_t stored_integer(const Json& map, std::string_view key, std::int64_t fallback);

}  // namespace olmex::args
