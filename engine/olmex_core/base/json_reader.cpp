#include "olmex_core/base/json_reader.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <deque>
#include <cstdint>
#include <string>
#include <iterator>
#include <utility>
#include <vector>

namespace olmex {

namespace {

// Thrown inside the reader only, to give up on a text; never leaves this file.
struct Decline {};

// The tokens of one JSON text, read as the general parser reads them; what it would read
// otherwise, or refuse, is declined.
class Scanner {
 public:
  Scanner(std::string_view text, int max_depth) : text_(text), max_depth_(max_depth) {}

 protected:
  // Reads the end of the text: white space at most.
  void finish() {
    skip_space();
    if (at_ != text_.size()) throw Decline{};
  }

  // Steps over the literal `word` (true, false, null).
  void read_word(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) throw Decline{};
    at_ += word.size();
  }

  // Steps into the array or object that starts at `at_`, `depth` deep: false when it is empty,
  // and then stepped over whole.
  bool enter(int depth, char close) {
    if (depth > max_depth_) throw Decline{};
    ++at_;
    skip_space();
    if (peek() != close) return true;
    ++at_;
    return false;
  }

  // Reads a member's key, decoded into `key`, and the colon after it.
  void read_key(std::string& key) {
    skip_space();
    if (peek() != '"') throw Decline{};
    read_string(key);
    skip_space();
    expect(':');
    skip_space();
  }

  // After an item of an array or an object: true when another follows, false at `close`.
  bool another(char close) {
    skip_space();
    const char next = peek();
    ++at_;
    if (next == close) return false;
    if (next != ',') throw Decline{};
    return true;
  }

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

  // Appends the text of the string at `at_` (its opening quote), escapes decoded, UTF-8 checked.
  void read_string(std::string& out) {
    ++at_;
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
        return;
      }
      if (c < 0x20) throw Decline{};
      if (c == '\\') {
        read_escape(out);
      } else {
        read_multibyte(out);
      }
    }
  }

  // One well-formed UTF-8 sequence of two to four bytes, the bounds the general parser applies.
  void read_multibyte(std::string& out) {
    const std::size_t length = utf8_sequence_at(text_, at_);
    if (length == 0) throw Decline{};
    out.append(text_, at_, length);
    at_ += length;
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
  std::size_t at_ = 0;

 private:
  const int max_depth_;
};

class Reader : public Scanner {
 public:
  using Scanner::Scanner;

  Json document() {
    skip_space();
    Json value = read_value(0);
    finish();
    return value;
  }

 private:
  // `depth`: how many arrays and objects enclose the value.
  Json read_value(int depth) {
    switch (peek()) {
      case '{': return read_object(depth + 1);
      case '[': return read_array(depth + 1);
      case '"': {
        std::string text;
        read_string(text);
        return Json(std::move(text));
      }
      case 't':
        read_word("true");
        return Json(true);
      case 'f':
        read_word("false");
        return Json(false);
      case 'n':
        read_word("null");
        return Json(nullptr);
      default: return read_number();
    }
  }

  Json read_object(int depth) {
    Json object = Json::object();
    if (!enter(depth, '}')) return object;
    while (true) {
      std::string key;
      read_key(key);
      // As the general parser does: a repeated key keeps its first place and its last value.
      object[std::move(key)] = read_value(depth);
      if (!another('}')) return object;
    }
  }

  Json read_array(int depth) {
    Json array = Json::array();
    if (!enter(depth, ']')) return array;
    // The items gather in a list kept for this depth, then move into one block of their exact
    // size: a vector of hundreds of numbers would otherwise grow, and move, many times over.
    if (gathered_.size() < static_cast<std::size_t>(depth)) gathered_.resize(static_cast<std::size_t>(depth));
    while (true) {
      skip_space();
      Json item = read_value(depth);
      gathered_[static_cast<std::size_t>(depth) - 1].push_back(std::move(item));
      if (!another(']')) break;
    }
    std::vector<Json>& items = gathered_[static_cast<std::size_t>(depth) - 1];
    array.get_ref<Json::array_t&>().assign(std::make_move_iterator(items.begin()),
                                           std::make_move_iterator(items.end()));
    items.clear();
    return array;
  }

  std::vector<std::vector<Json>> gathered_;  // per depth, the items of the array being read
};

// Writes the value of a JSON text as the engine's indented writer lays it out, one space per
// level, token by token: the value itself is never made.
class Rewriter : public Scanner {
 public:
  Rewriter(std::string_view text, int max_depth, std::string& out) : Scanner(text, max_depth), out_(out) {}

  void document(int level) {
    skip_space();
    write_value(level, 0);
    finish();
  }

 private:
  // `level`: the spaces before the line the value starts on; `depth`: the arrays and objects
  // that enclose it.
  void write_value(int level, int depth) {
    switch (peek()) {
      case '{': return write_object(level, depth + 1);
      case '[': return write_array(level, depth + 1);
      case '"': {
        text_read_.clear();
        read_string(text_read_);
        return append_json_string(out_, text_read_);
      }
      case 't':
      case 'f':
      case 'n': {
        const std::string_view word = peek() == 't' ? "true" : peek() == 'f' ? "false" : "null";
        read_word(word);
        out_ += word;
        return;
      }
      default: return append_number(read_number());
    }
  }

  void write_object(int level, int depth) {
    if (!enter(depth, '}')) {
      out_ += "{}";
      return;
    }
    out_ += "{\n";
    if (keys_.size() < static_cast<std::size_t>(depth)) keys_.resize(static_cast<std::size_t>(depth));
    std::vector<std::string>& keys = keys_[static_cast<std::size_t>(depth) - 1];
    keys.clear();
    while (true) {
      std::string key;
      read_key(key);
      // A repeated key keeps its first place and takes its last value: not something a text
      // can be written out as while it is read.
      for (const std::string& seen : keys) {
        if (seen == key) throw Decline{};
      }
      out_.append(static_cast<std::size_t>(level) + 1, ' ');
      append_json_string(out_, key);
      out_ += ": ";
      keys.push_back(std::move(key));
      write_value(level + 1, depth);
      if (!another('}')) break;
      out_ += ",\n";
    }
    out_ += '\n';
    out_.append(static_cast<std::size_t>(level), ' ');
    out_ += '}';
  }

  void write_array(int level, int depth) {
    if (!enter(depth, ']')) {
      out_ += "[]";
      return;
    }
    out_ += "[\n";
    while (true) {
      skip_space();
      out_.append(static_cast<std::size_t>(level) + 1, ' ');
      write_value(level + 1, depth);
      if (!another(']')) break;
      out_ += ",\n";
    }
    out_ += '\n';
    out_.append(static_cast<std::size_t>(level), ' ');
    out_ += ']';
  }

  // A number as the general writer writes it: integers in decimal, reals in their shortest
  // form that reads back the same.
  void append_number(const Json& number) {
    std::array<char, 64> digits;
    char* end = nullptr;
    if (number.is_number_unsigned()) {
      end = std::to_chars(digits.begin(), digits.end(), number.get<std::uint64_t>()).ptr;
    } else if (number.is_number_integer()) {
      end = std::to_chars(digits.begin(), digits.end(), number.get<std::int64_t>()).ptr;
    } else {
      end = nlohmann::detail::to_chars(digits.begin(), digits.end(), number.get<double>());
    }
    out_.append(digits.begin(), end);
  }

  std::string& out_;
  std::string text_read_;                      // the string being written, decoded
  // Per depth, the keys of the object being written; a deque, since an object deeper down adds
  // a depth while the keys of those above it are in use.
  std::deque<std::vector<std::string>> keys_;
};

// Steps over the values of a JSON text, checking them as the reader would read them.
class Skipper : public Scanner {
 public:
  using Scanner::Scanner;

  // The members of the object that the text is: each key decoded into `keys`, each value's text
  // into `values`; their number.
  std::size_t members(std::vector<std::string>& keys, std::vector<std::string_view>& values) {
    skip_space();
    if (peek() != '{') throw Decline{};
    std::size_t count = 0;
    if (enter(1, '}')) {
      do {
        if (keys.size() <= count) keys.emplace_back();
        std::string& key = keys[count];
        key.clear();
        read_key(key);
        for (std::size_t i = 0; i < count; ++i) {
          if (keys[i] == key) throw Decline{};
        }
        const std::size_t start = at_;
        skip_value(1);
        if (values.size() <= count) values.emplace_back();
        values[count++] = text_.substr(start, at_ - start);
      } while (another('}'));
    }
    finish();
    return count;
  }

  // Steps over the one value the text is.
  void document() {
    skip_space();
    skip_value(0);
    finish();
  }

  // The string the text is, decoded, appended to `out`.
  void string(std::string& out) {
    skip_space();
    if (peek() != '"') throw Decline{};
    read_string(out);
    finish();
  }

 private:
  void skip_value(int depth) {
    switch (peek()) {
      case '{':
      case '[': {
        const char close = peek() == '{' ? '}' : ']';
        if (!enter(depth + 1, close)) return;
        do {
          if (close == '}') {
            skipped_.clear();
            read_key(skipped_);
          }
          skip_space();
          skip_value(depth + 1);
        } while (another(close));
        return;
      }
      case '"': skipped_.clear(); return read_string(skipped_);
      case 't': return read_word("true");
      case 'f': return read_word("false");
      case 'n': return read_word("null");
      default: (void)read_number();
    }
  }

  std::string skipped_;
};

// ---- Cutting a large text into parts read apart

std::size_t after_space(std::string_view text, std::size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\n' || text[at] == '\r' || text[at] == '\t')) ++at;
  return at;
}

// Just past the closing quote of the string whose opening quote is text[at], or npos when the
// text ends first. A quote after an odd run of backslashes is escaped; nothing else is checked.
std::size_t string_end(std::string_view text, std::size_t at) {
  for (std::size_t from = at + 1;;) {
    const auto* quote = static_cast<const char*>(std::memchr(text.data() + from, '"', text.size() - from));
    if (!quote) return std::string_view::npos;
    const auto end = static_cast<std::size_t>(quote - text.data());
    std::size_t run = end;
    while (run > at + 1 && text[run - 1] == '\\') --run;
    if ((end - run) % 2 == 0) return end + 1;
    from = end + 1;
  }
}

// The bytes that the cut looks at: quotes and brackets, and, where the cut is made, commas. The
// rest (numbers above all) is passed over a byte at a time with one look-up.
using ByteSet = std::array<bool, 256>;
constexpr ByteSet byte_set(std::string_view bytes) {
  ByteSet set{};
  for (const char c : bytes) set[static_cast<unsigned char>(c)] = true;
  return set;
}
constexpr ByteSet kCutAt = byte_set("\"[]{},");
constexpr ByteSet kNested = byte_set("\"[]{}");

// Where the value that starts at text[at] ends: at the comma or closing bracket that follows it
// outside every string and bracket, or npos when the text ends first. When the value is an array
// and `items` is given, the texts of its items are appended to `items`, and a value that goes on
// after the array's end gives npos. Nothing else is checked: a bracket of the wrong kind leaves a
// part that the reader declines.
std::size_t value_end(std::string_view text, std::size_t at, std::vector<std::string_view>* items) {
  at = after_space(text, at);
  const bool list = items && at < text.size() && text[at] == '[';
  std::size_t depth = 0;
  std::size_t item = at + 1;  // where the array's current item starts
  for (std::size_t i = at; i < text.size(); ++i) {
    const ByteSet& wanted = depth <= 1 ? kCutAt : kNested;
    while (i < text.size() && !wanted[static_cast<unsigned char>(text[i])]) ++i;
    if (i == text.size()) break;
    switch (text[i]) {
      case '"':
        i = string_end(text, i);
        if (i == std::string_view::npos) return i;
        --i;
        break;
      case '[':
      case '{': ++depth; break;
      case ']':
      case '}':
        if (depth == 0) return i;
        if (list && depth == 1) {
          if (text[i] != ']') return std::string_view::npos;
          const std::string_view last = text.substr(item, i - item);
          if (!items->empty() || after_space(last, 0) != last.size()) items->push_back(last);
          const std::size_t next = after_space(text, i + 1);
          const bool ends = next < text.size() && (text[next] == ',' || text[next] == ']' || text[next] == '}');
          return ends ? next : std::string_view::npos;
        }
        --depth;
        break;
      case ',':
        if (depth == 0) return i;
        if (list && depth == 1) {
          items->push_back(text.substr(item, i - item));
          item = i + 1;
        }
        break;
      default: break;
    }
  }
  return std::string_view::npos;
}

// The parts of the array or object that starts at text[at]; `at` moves past its closing bracket.
// False when a bracket, comma, colon or key is missing or out of place.
bool cut_container(std::string_view text, std::size_t& at, QuickParts& parts) {
  parts.object = text[at] == '{';
  const char close = parts.object ? '}' : ']';
  at = after_space(text, at + 1);
  if (at < text.size() && text[at] == close) {
    ++at;
    return true;
  }
  while (true) {
    if (parts.object) {
      at = after_space(text, at);
      if (at >= text.size() || text[at] != '"') return false;
      const std::size_t key_end = string_end(text, at);
      if (key_end == std::string_view::npos) return false;
      parts.keys.emplace_back();
      if (!read_string_quickly(text.substr(at, key_end - at), parts.keys.back())) return false;
      at = after_space(text, key_end);
      if (at >= text.size() || text[at] != ':') return false;
      ++at;
      parts.items.emplace_back();
    }
    const std::size_t end = value_end(text, at, parts.object ? &parts.items.back() : nullptr);
    if (end == std::string_view::npos) return false;
    parts.values.push_back(text.substr(at, end - at));
    at = end + 1;
    if (text[end] == close) return true;
    if (text[end] != ',') return false;
  }
}

}  // namespace

std::optional<Json> read_json_quickly(std::string_view text, int max_depth) {
  try {
    return Reader(text, max_depth).document();
  } catch (const Decline&) {
    return std::nullopt;
  }
}

bool reads_quickly(std::string_view text, int max_depth) {
  try {
    Skipper(text, max_depth).document();
    return true;
  } catch (const Decline&) {
    return false;
  }
}

bool write_indented_quickly(std::string_view text, int level, int max_depth, std::string& out) {
  const std::size_t start = out.size();
  try {
    Rewriter(text, max_depth, out).document(level);
    return true;
  } catch (const Decline&) {
    out.resize(start);
    return false;
  }
}

bool read_string_quickly(std::string_view text, std::string& out) {
  const std::size_t start = out.size();
  try {
    Skipper(text, 0).string(out);
    return true;
  } catch (const Decline&) {
    out.resize(start);
    return false;
  }
}

bool QuickMembers::read(std::string_view text, int max_depth) {
  try {
    count_ = Skipper(text, max_depth).members(keys_, values_);
    return true;
  } catch (const Decline&) {
    count_ = 0;
    return false;
  }
}

std::optional<QuickParts> cut_quickly(std::string_view text) {
  std::size_t at = after_space(text, 0);
  if (at >= text.size() || (text[at] != '[' && text[at] != '{')) return std::nullopt;
  QuickParts parts;
  if (!cut_container(text, at, parts) || after_space(text, at) != text.size()) return std::nullopt;
  return parts;
}

}  // namespace olmex
