#include "olmex_core/base/json_member.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

#include "olmex_core/base/json_text.hpp"

namespace olmex {

namespace {

constexpr auto npos = std::string_view::npos;

// A whole number that reads as a 64-bit integer, which json_text writes back digit for digit.
bool plain_integer(std::string_view token) {
  const bool negative = token.front() == '-';
  const std::string_view digits = token.substr(negative ? 1 : 0);
  if (digits.empty() || (digits[0] == '0' && (digits.size() > 1 || negative))) return false;
  const char* end = token.data() + token.size();
  if (negative) {
    std::int64_t value = 0;
    const auto [ptr, error] = std::from_chars(token.data(), end, value);
    return error == std::errc() && ptr == end;
  }
  std::uint64_t value = 0;
  const auto [ptr, error] = std::from_chars(digits.data(), end, value);
  return error == std::errc() && ptr == end;
}

// Any other number (a real, an integer beyond 64 bits, a spelling json_text does not use) is
// written back and compared: rare in metadata, and exact whatever the number.
bool number_written_as_itself(std::string_view token) {
  const Json parsed = Json::parse(token, nullptr, false);
  return parsed.is_number() && json_text(parsed) == token;
}

// A walk over a text that goes on only while the text is as json_text writes it.
class WrittenForm {
 public:
  explicit WrittenForm(std::string_view text) : text_(text) {}

  bool done() const { return at_ == text_.size(); }

  // An object inside `depth` arrays and objects; `member(key text, value start, value end)` is
  // called for each member, the key as written (quotes included).
  template <typename Member>
  bool object(int depth, Member&& member) {
    if (depth >= JSON_MAX_DEPTH || !take("{")) return false;
    std::vector<std::string_view> keys;
    if (!take("}")) {
      do {
        const std::size_t key_start = at_;
        if (!string()) return false;
        keys.push_back(text_.substr(key_start, at_ - key_start));
        if (!take(": ")) return false;
        const std::size_t value_start = at_;
        if (!value(depth + 1)) return false;
        member(keys.back(), value_start, at_);
      } while (take(", "));
      if (!take("}")) return false;
    }
    // Written keys are equal exactly when the keys are: json_text has one spelling per text.
    std::sort(keys.begin(), keys.end());
    return std::adjacent_find(keys.begin(), keys.end()) == keys.end();
  }

 private:
  bool take(std::string_view token) {
    if (text_.substr(at_, token.size()) != token) return false;
    at_ += token.size();
    return true;
  }

  bool value(int depth) {
    if (done()) return false;
    switch (text_[at_]) {
      case '{': return object(depth, [](std::string_view, std::size_t, std::size_t) {});
      case '[': return array(depth);
      case '"': return string();
      case 't': return take("true");
      case 'f': return take("false");
      case 'n': return take("null");
      default: return number();
    }
  }

  bool array(int depth) {
    if (depth >= JSON_MAX_DEPTH || !take("[")) return false;
    if (take("]")) return true;
    do {
      if (!value(depth + 1)) return false;
    } while (take(", "));
    return take("]");
  }

  // Valid UTF-8 as itself; quote, backslash and control characters escaped, nothing else.
  bool string() {
    if (!take("\"")) return false;
    while (!done()) {
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!escape()) return false;
      } else if (c >= 0x80) {
        const std::size_t length = utf8_sequence_at(text_, at_);
        if (length == 0) return false;
        at_ += length;
      } else {
        ++at_;
      }
    }
    return false;
  }

  // The short form where there is one, else \u00 and two lower-case hexadecimal digits of a
  // control character.
  bool escape() {
    const std::string_view rest = text_.substr(at_ + 1);
    if (rest.empty()) return false;
    if (std::string_view("\"\\btnfr").find(rest[0]) != npos) {
      at_ += 2;
      return true;
    }
    constexpr std::string_view kHex = "0123456789abcdef";
    if (rest.size() < 5 || rest.substr(0, 3) != "u00") return false;
    const std::size_t high = kHex.find(rest[3]), low = kHex.find(rest[4]);
    if (high > 1 || low == npos) return false;
    const std::size_t code = high * 16 + low;
    if (code == '\b' || code == '\t' || code == '\n' || code == '\f' || code == '\r') return false;
    at_ += 6;
    return true;
  }

  bool number() {
    const std::size_t start = at_;
    while (!done() && std::string_view("-+.eE0123456789").find(text_[at_]) != npos) ++at_;
    const std::string_view token = text_.substr(start, at_ - start);
    return !token.empty() && (plain_integer(token) || number_written_as_itself(token));
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

std::optional<std::string> with_member_set(std::string_view object_text, std::string_view key,
                                           std::string_view value_text) {
  std::string key_text;
  append_json_string(key_text, key);
  std::size_t value_start = npos, value_end = npos;
  WrittenForm form(object_text);
  const auto find_key = [&](std::string_view member, std::size_t start, std::size_t end) {
    if (member == key_text) value_start = start, value_end = end;
  };
  const bool written = form.object(0, find_key);
  if (!written || !form.done()) return std::nullopt;
  std::string out;
  out.reserve(object_text.size() + key_text.size() + value_text.size() + 4);
  if (value_start != npos) {
    out.append(object_text, 0, value_start).append(value_text);
    out.append(object_text.substr(value_end));
    return out;
  }
  out.append(object_text, 0, object_text.size() - 1);
  if (object_text.size() > 2) out += ", ";
  out.append(key_text).append(": ").append(value_text) += '}';
  return out;
}

}  // namespace olmex
