#pragma once
// How deep the lists and maps of a JSON text nest, read from its brackets alone: a check made
// before parsing (or decoding) a text whose depth must be bounded.

#include <cstddef>
#include <string_view>

namespace olmex {

// True when `text` nests arrays and objects deeper than `max_depth` (strings are skipped with
// their escapes; the text need not be valid JSON). Runs in constant stack space.
inline bool text_nests_deeper_than(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace olmex
