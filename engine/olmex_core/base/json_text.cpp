#include "olmex_core/base/json_text.hpp"

#include <utility>
#include <vector>

namespace olmex {

namespace {

constexpr auto kReplaceInvalid = Json::error_handler_t::replace;

// `depth`: how many arrays and objects enclose `value`.
void write(const Json& value, std::string& out, int depth) {
  if (value.is_structured() && depth >= JSON_MAX_DEPTH) throw JsonTooDeep();
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ", ";
        first = false;
        out += Json(key).dump(-1, ' ', false, kReplaceInvalid);
        out += ": ";
        write(item, out, depth + 1);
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
        write(item, out, depth + 1);
      }
      out += ']';
      break;
    }
    default:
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
  write(value, out, 0);
  return out;
}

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

void append_json_string(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  out += '"';
  std::size_t copied = 0;  // text before this is in `out`
  for (std::size_t at = 0; at < text.size();) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++at;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t length = utf8_sequence_at(text, at);
      if (length == 0) {
        // The general writer's rules for replacing invalid sequences hold there.
        out.resize(start);
        out += Json(text).dump(-1, ' ', false, kReplaceInvalid);
        return;
      }
      at += length;
      continue;
    }
    out.append(text, copied, at - copied);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      }
    }
    copied = ++at;
  }
  out.append(text, copied, text.size() - copied);
  out += '"';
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
