#include "olmex_core/base/json_reader.hpp"

#include <charconv>
#include <cstdint>
#include <string>
#include <iterator>
#include <utility>
#include <vector>

namespace olmex {

namespace {

// Thrown inside the reader only, to give up on a text; never leaves this file.
struct Decline {};

class Reader {
 public:
  Reader(std::string_view text, int max_depth) : text_(text), max_depth_(max_depth) {}

  Json document() {
    skip_space();
    Json value = read_value(0);
    skip_space();
    if (at_ != text_.size()) throw Decline{};
    return value;
  }

 private:
  char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }

  void skip_space() {
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
      ++at_;
    }
  }

  void expect(char c) {
    if (peek() != c || at_ >= text_.size()) throw Decline{};
    ++at_;
  }

  // `depth`: how many arrays and objects enclose the value.
  Json read_value(int depth) {
    switch (peek()) {
      case '{': return read_object(depth + 1);
      case '[': return read_array(depth + 1);
      case '"': return Json(read_string());
      case 't': return read_word("true", Json(true));
      case 'f': return read_word("false", Json(false));
      case 'n': return read_word("null", Json(nullptr));
      default: return read_number();
    }
  }

  Json read_word(std::string_view word, Json value) {
    if (text_.substr(at_, word.size()) != word) throw Decline{};
    at_ += word.size();
    return value;
  }

  Json read_object(int depth) {
    if (depth > max_depth_) throw Decline{};
    ++at_;
    Json object = Json::object();
    skip_space();
    if (peek() == '}') {
      ++at_;
      return object;
    }
    while (true) {
      skip_space();
      if (peek() != '"') throw Decline{};
      std::string key = read_string();
      skip_space();
      expect(':');
      skip_space();
      // As the general parser does: a repeated key keeps its first place and its last value.
      object[std::move(key)] = read_value(depth);
      skip_space();
      const char next = peek();
      ++at_;
      if (next == '}') return object;
      if (next != ',') throw Decline{};
    }
  }

  Json read_array(int depth) {
    if (depth > max_depth_) throw Decline{};
    ++at_;
    Json array = Json::array();
    skip_space();
    if (peek() == ']') {
      ++at_;
      return array;
    }
    // The items gather in a list kept for this depth, then move into one block of their exact
    // size: a vector of hundreds of numbers would otherwise grow, and move, many times over.
    if (gathered_.size() < static_cast<std::size_t>(depth)) gathered_.resize(static_cast<std::size_t>(depth));
    while (true) {
      skip_space();
      Json item = read_value(depth);
      gathered_[static_cast<std::size_t>(depth) - 1].push_back(std::move(item));
      skip_space();
      const char next = peek();
      ++at_;
      if (next == ']') break;
      if (next != ',') throw Decline{};
    }
    std::vector<Json>& items = gathered_[static_cast<std::size_t>(depth) - 1];
    array.get_ref<Json::array_t&>().assign(std::make_move_iterator(items.begin()),
                                           std::make_move_iterator(items.end()));
    items.clear();
    return array;
  }

  // The text of the string at `at_` (its opening quote), escapes decoded, UTF-8 checked.
  std::string read_string() {
    ++at_;
    std::string out;
    while (true) {
      // Copy the plain run at once: most strings hold no escape and no control character.
      const std::size_t start = at_;
      while (at_ < text_.size()) {
        const auto c = static_cast<unsigned char>(text_[at_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++at_;
      }
      out.append(text_, start, at_ - start);
      if (at_ >= text_.size()) throw Decline{};
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        ++at_;
        return out;
      }
      if (c < 0x20) throw Decline{};
      if (c == '\\') {
        read_escape(out);
      } else {
        read_multibyte(out);
      }
    }
  }

  // One well-formed UTF-8 sequence of two to four bytes (no overlong form, no surrogate, nothing
  // above U+10FFFF), the bounds the general parser applies.
  void read_multibyte(std::string& out) {
    const auto lead = static_cast<unsigned char>(text_[at_]);
    int continuation = 0;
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
      throw Decline{};
    }
    if (at_ + continuation >= text_.size()) throw Decline{};
    for (int i = 1; i <= continuation; ++i) {
      const auto byte = static_cast<unsigned char>(text_[at_ + i]);
      if (byte < (i == 1 ? low : 0x80) || byte > (i == 1 ? high : 0xBF)) throw Decline{};
    }
    out.append(text_, at_, continuation + 1);
    at_ += continuation + 1;
  }

  unsigned hex4() {
    if (at_ + 4 > text_.size()) throw Decline{};
    unsigned value = 0;
    const char* first = text_.data() + at_;
    const auto [end, error] = std::from_chars(first, first + 4, value, 16);
    if (error != std::errc() || end != first + 4) throw Decline{};
    at_ += 4;
    return value;
  }

  void read_escape(std::string& out) {
    ++at_;
    if (at_ >= text_.size()) throw Decline{};
    const char c = text_[at_++];
    switch (c) {
      case '"': out += '"'; return;
      case '\\': out += '\\'; return;
      case '/': out += '/'; return;
      case 'b': out += '\b'; return;
      case 'f': out += '\f'; return;
      case 'n': out += '\n'; return;
      case 'r': out += '\r'; return;
      case 't': out += '\t'; return;
      case 'u': break;
      default: throw Decline{};
    }
    unsigned code = hex4();
    if (code >= 0xDC00 && code <= 0xDFFF) throw Decline{};
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (text_.substr(at_, 2) != "\\u") throw Decline{};
      at_ += 2;
      const unsigned second = hex4();
      if (second < 0xDC00 || second > 0xDFFF) throw Decline{};
      code = 0x10000 + ((code - 0xD800) << 10) + (second - 0xDC00);
    }
    append_utf8(out, code);
  }

  static void append_utf8(std::string& out, unsigned code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  void digits() {
    const std::size_t start = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    if (at_ == start) throw Decline{};
  }

  // A number of the JSON grammar. As the general parser types them: an integer without sign is
  // unsigned, with a minus sign signed, and one beyond 64 bits, or with a fraction or an
  // exponent, a real.
  Json read_number() {
    const std::size_t start = at_;
    const bool negative = peek() == '-';
    if (negative) ++at_;
    if (peek() == '0') {
      ++at_;
    } else {
      digits();
    }
    bool integral = true;
    if (peek() == '.') {
      ++at_;
      digits();
      integral = false;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++at_;
      if (peek() == '+' || peek() == '-') ++at_;
      digits();
      integral = false;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + at_;
    if (integral) {
      if (negative) {
        std::int64_t value = 0;
        if (std::from_chars(first, last, value).ec == std::errc()) return Json(value);
      } else {
        std::uint64_t value = 0;
        if (std::from_chars(first, last, value).ec == std::errc()) return Json(value);
      }
    }
    // A result out of range (beyond a real, or so small that it rounds to zero) is left to the
    // general parser, which refuses the one and keeps the other as it does.
    double real = 0;
    const auto [end, error] = std::from_chars(first, last, real);
    if (error != std::errc() || end != last) throw Decline{};
    return Json(real);
  }

  std::string_view text_;
  const int max_depth_;
  std::size_t at_ = 0;
  std::vector<std::vector<Json>> gathered_;  // per depth, the items of the array being read
};

}  // namespace

std::optional<Json> read_json_quickly(std::string_view text, int max_depth) {
  try {
    return Reader(text, max_depth).document();
  } catch (const Decline&) {
    return std::nullopt;
  }
}

}  // namespace olmex
