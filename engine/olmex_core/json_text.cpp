/*
 * Turns JSON values into text and reads string fields with a fallback. Objects and arrays are
 * walked here because the library's one-line dump puts no space after commas and colons; scalars
 * and indented text are left to that dump.
 */
#include "olmex_core/json_text.hpp"

namespace olmex {

namespace {

constexpr auto kReplaceInvalid = Json::error_handler_t::replace;

// Appends to `out` and calls itself for nested values, so {"a":[1,2]} comes out as {"a": [1, 2]}
// and the call depth follows the nesting.
void write(const Json& value, std::string& out) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ", ";
        first = false;
        // Made a JSON string so that quotes and control characters in a key are escaped.
        out += Json(key).dump(-1, ' ', false, kReplaceInvalid);
        out += ": ";
        write(item, out);
      }
      out += '}';
      break;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        write(item, out);
      }
      out += ']';
      break;
    }
    default:
      out += value.dump(-1, ' ', false, kReplaceInvalid);
  }
}

}  // namespace

std::string json_text(const Json& value) {
  std::string out;
  write(value, out);
  return out;
}

std::string json_text_indented(const Json& value, int indent) {
  return value.dump(indent, ' ', false, kReplaceInvalid);
}

std::string display_text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : json_text(value);
}

std::string string_field(const Json& object, std::string_view key, std::string_view fallback) {
  // A value of another type, null included, gives the fallback.
  if (!object.is_object()) return std::string(fallback);
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>()
                                                     : std::string(fallback);
}

}  // namespace olmex
