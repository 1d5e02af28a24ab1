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
