#pragma once
// UTF-8 text helpers. Every length, limit and cut of the engine counts code points, never bytes,
// and goes through these functions.

#include <cstddef>
#include <string>
#include <string_view>

namespace olmex::text {

// Returns `s` with every invalid UTF-8 sequence replaced by U+FFFD; valid text is unchanged.
std::string repair_utf8(std::string_view s);

// True when `s` is valid UTF-8.
bool is_valid_utf8(std::string_view s);

// Number of code points in `s` (an invalid byte counts as one).
std::size_t length(std::string_view s);

// The first `n` code points of `s` (all of `s` when it is shorter). Never splits a code point.
std::string_view prefix(std::string_view s, std::size_t n);

// Byte just after the code point that starts at byte `i` of `s`; s.size() + 1 when `i` is at
// or past the end, so that a scan moving by code points always ends.
std::size_t next_code_point(std::string_view s, std::size_t i);

// White space at both ends removed (ASCII white space, as for environment values and paths).
std::string_view trim(std::string_view s);

// True for a letter or a number of any script (Unicode categories L and N).
bool is_letter_or_digit(char32_t cp);

// True for white space as Unicode defines it for text: space separators (the no-break spaces
// included) and the blank, segment and paragraph separator controls.
bool is_white_space(char32_t cp);

// White space at both ends removed, Unicode's included (a title of no-break spaces is empty).
// Invalid bytes count as text.
std::string_view trim_white_space(std::string_view s);

// ASCII letters lower-cased; other bytes unchanged.
std::string ascii_lower(std::string_view s);

// Every letter lower-cased as Unicode maps it one code point to one ("É" gives "é"). Invalid
// UTF-8 becomes U+FFFD first.
std::string lower(std::string_view s);

// Unicode case folding, for comparing names without regard to letter case ("Straße" and
// "STRASSE" fold alike). Invalid UTF-8 becomes U+FFFD first.
std::string case_fold(std::string_view s);

}  // namespace olmex::text
