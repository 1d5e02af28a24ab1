#include "olmex_core/base/json_text.hpp"

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

#include "olmex_core/base/text.hpp"

namespace olmex {

namespace {

constexpr auto kReplaceInvalid = Json::error_handler_t::replace;

// Of the eight bytes of `chars` from `at`, those that may need a look, as the top bit of each
// (exact up to the first): quote, backslash, control characters and, until the text's bytes from
// its first non-ASCII one are known to be valid UTF-8, any from 0x80.
std::uint64_t bytes_to_look_at(std::string_view chars, std::size_t at, bool utf8_checked) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHigh = 0x8080808080808080;
  // The top bit of each byte of x below n (n at most 0x80).
  const auto below = [](std::uint64_t x, std::uint64_t n) { return (x - kOnes * n) & ~x & kHigh; };
  std::uint64_t word = 0;
  std::memcpy(&word, chars.data() + at, 8);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return (utf8_checked ? 0 : word & kHigh) | below(word, 0x20) | below(word ^ (kOnes * '"'), 1) |
         below(word ^ (kOnes * '\\'), 1);
}

// Appends `chars` quoted and escaped as the library's serialiser escapes it when it is valid UTF-8:
// quote, backslash and the control characters escaped (in lower-case hexadecimal when they have
// no short form), everything else as itself. Invalid text goes through the library, whose
// replacement of broken sequences is the one every earlier text was written with.
void write_string(std::string_view chars, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t start = out.size();
  out += '"';
  std::size_t plain = 0;  // where the bytes not yet copied begin
  bool checked = false;   // whether the bytes from the first non-ASCII one on are valid UTF-8
  for (std::size_t i = 0; i < chars.size(); ++i) {
    // Most texts need no escape: runs of eight bytes that need no look are passed over at once.
    while (i + 8 <= chars.size()) {
      if (const std::uint64_t marked = bytes_to_look_at(chars, i, checked)) {
        i += static_cast<std::size_t>(std::countr_zero(marked)) / 8;
        break;
      }
      i += 8;
    }
    if (i == chars.size()) break;
    const auto c = static_cast<unsigned char>(chars[i]);
    if (c >= 0x80 && !checked) {
      if (!text::is_valid_utf8(chars.substr(i))) {
        out.resize(start);
        out += Json(std::string(chars)).dump(-1, ' ', false, kReplaceInvalid);
        return;
      }
      checked = true;
    }
    // Bytes of multi-byte characters are never below 0x80, so only ASCII ones are escaped.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(chars, plain, i - plain);
    out += '\\';
    switch (c) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '\b': out += 'b'; break;
      case '\t': out += 't'; break;
      case '\n': out += 'n'; break;
      case '\f': out += 'f'; break;
      case '\r': out += 'r'; break;
      default:
        out += "u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    plain = i + 1;
  }
  out.append(chars, plain, chars.size() - plain);
  out += '"';
}

template <typename Integer>
void write_integer(Integer value, std::string& out) {
  char digits[24];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
  out.append(digits, end);
}

// The shared style, or the compact one (no white space between tokens), which is the library's
// own form of the value and like it takes any depth.
struct Style {
  std::string_view between_items;
  std::string_view after_key;
  bool compact;
};
constexpr Style kShared{", ", ": ", false};
constexpr Style kCompact{",", ":", true};

// `depth`: how many arrays and objects enclose `value`.
void write(const Json& value, std::string& out, int depth, const Style& style) {
  if (value.is_structured() && depth >= JSON_MAX_DEPTH) {
    if (!style.compact) throw JsonTooDeep();
    out += value.dump(-1, ' ', false, kReplaceInvalid);
    return;
  }
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.get_ref<const Json::object_t&>()) {
        if (!first) out += style.between_items;
        first = false;
        write_string(key, out);
        out += style.after_key;
        write(item, out, depth + 1, style);
      }
      out += '}';
      break;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += style.between_items;
        first = false;
        write(item, out, depth + 1, style);
      }
      out += ']';
      break;
    }
    case Json::value_t::string: write_string(value.get_ref<const std::string&>(), out); break;
    case Json::value_t::number_integer: write_integer(value.get<std::int64_t>(), out); break;
    case Json::value_t::number_unsigned: write_integer(value.get<std::uint64_t>(), out); break;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
    case Json::value_t::null: out += "null"; break;
    default:  // floats (the library's shortest round-trip form), binary and discarded values
      out += value.dump(-1, ' ', false, kReplaceInvalid);
  }
}

}  // namespace

JsonTooDeep::JsonTooDeep()
    : ValueError("JSON trop imbriqué : plus de " + std::to_string(JSON_MAX_DEPTH) +
                 " niveaux de listes et d'objets") {}

bool nests_deeper_than(const Json& value, int max_depth) {
  // Depth-first over the containers only, with the pending ones on a heap stack.
  std::vector<std::pair<const Json*, int>> pending;
  if (value.is_structured()) pending.emplace_back(&value, 1);
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    if (depth > max_depth) return true;
    for (const Json& item : *node) {
      if (item.is_structured()) pending.emplace_back(&item, depth + 1);
    }
  }
  return false;
}

std::string json_text(const Json& value) {
  std::string out;
  write(value, out, 0, kShared);
  return out;
}

void append_json_text(std::string& out, const Json& value) {
  const std::size_t start = out.size();
  try {
    write(value, out, 0, kShared);
  } catch (...) {
    out.resize(start);
    throw;
  }
}

void append_json_string(std::string& out, std::string_view text) { write_string(text, out); }

void append_compact_json_text(std::string& out, const Json& value) { write(value, out, 0, kCompact); }

std::string json_text_indented(const Json& value, int indent) {
  if (nests_deeper_than(value, JSON_MAX_DEPTH)) throw JsonTooDeep();
  return value.dump(indent, ' ', false, kReplaceInvalid);
}

std::size_t utf8_sequence_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t continuation = 0;
  unsigned char low = 0x80, high = 0xBF;  // range of the byte after the lead
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuation = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuation = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuation = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (at + continuation >= text.size()) return 0;
  for (std::size_t i = 1; i <= continuation; ++i) {
    const auto byte = static_cast<unsigned char>(text[at + i]);
    if (byte < (i == 1 ? low : 0x80) || byte > (i == 1 ? high : 0xBF)) return 0;
  }
  return continuation + 1;
}

std::string display_text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : json_text(value);
}

bool truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<long long>() != 0;
    case Json::value_t::number_unsigned: return value.get<unsigned long long>() != 0;
    case Json::value_t::number_float: return value.get<double>() != 0.0;
    case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !value.empty();
    case Json::value_t::binary: return !value.get_binary().empty();
    default: return false;  // null, and a discarded value
  }
}

std::string string_field(const Json& object, std::string_view key, std::string_view fallback) {
  if (!object.is_object()) return std::string(fallback);
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>()
                                                     : std::string(fallback);
}

}  // namespace olmex
