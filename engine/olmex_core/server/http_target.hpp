#pragma once
// Reading a request target: its path and its query, as the routes and handlers see them.

#include <string>
#include <string_view>

#include "olmex_core/server/api.hpp"

namespace olmex::http {

// `text` with each "%XX" (two hexadecimal digits) replaced by its byte; any other "%" stays as
// sent. With `plus_is_space`, "+" reads as a space (query texts).
std::string percent_decode(std::string_view text, bool plus_is_space = false);

// The pairs of a query text ("a=1&b=2", without "?") in their order, each side decoded with "+"
// as a space; a piece without "=" has an empty value, a piece with an empty name is skipped.
api::Pairs parse_query(std::string_view query);

}  // namespace olmex::http
