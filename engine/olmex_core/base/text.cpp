/*
 * Decodes, measures, cuts and changes the case of UTF-8 held in byte strings, with utf8proc
 * supplying decoding and character properties. Repair, counting and cutting share one rule: a byte
 * that starts no valid code point is a character by itself, so a text has the same length before
 * and after repair. The Unicode case functions repair their input first and then rely on it being
 * valid. Functions that return a view point into the caller's bytes, which must outlive the
 * result.
 */
#include "olmex_core/base/text.hpp"

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include <utf8proc.h>

namespace olmex::text {

namespace {

// Length in bytes of the valid code point at the start of `s`, or 0 when it is not valid.
std::size_t valid_code_point_length(std::string_view s) {
  utf8proc_int32_t cp = 0;
  // The library answers a negative code for a bad sequence and 0 for empty input; both come out as
  // 0.
  const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                  static_cast<utf8proc_ssize_t>(s.size()), &cp);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// Bytes of the character at the start of `s`: a valid code point, or one invalid byte (which
// repair_utf8 turns into one U+FFFD), so that counts and cuts agree with the repaired text.
std::size_t character_length(std::string_view s) {
  // Reads the first byte unchecked, so `s` must not be empty; length and prefix test their
  // position against the size before each call.
  if (static_cast<unsigned char>(s[0]) < 0x80) return 1;
  const std::size_t n = valid_code_point_length(s);
  return n > 0 ? n : 1;
}

}  // namespace

std::string repair_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  // Each replaced byte grows from one to three, so the 8 spare bytes cover four bad bytes before
  // the string has to grow.
  out.reserve(s.size() + 8);
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t n = valid_code_point_length(s.substr(i));
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a cut-off "\xE2\x82" gives two U+FFFD, just as
      // character_length counts it as two.
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view s) {
  constexpr std::uint64_t kHigh = 0x8080808080808080;
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs of ASCII, most of nearly every text, are passed over eight bytes at a time.
    if (i + 8 <= s.size()) {
      std::uint64_t word = 0;
      std::memcpy(&word, s.data() + i, 8);
      // The first byte of the text must be the lowest of the word for the trailing zero count
      // below to find the earliest non-ASCII byte.
      if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
      if ((word & kHigh) == 0) {
        i += 8;
        continue;
      }
      // Jumps to the first non-ASCII byte: when it is the third of the eight, the lowest set bit
      // is 23, and 23 / 8 moves on by 2.
      i += static_cast<std::size_t>(std::countr_zero(word & kHigh)) / 8;
    } else if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    // A two-byte character (the accented letters of Latin scripts) is checked here, any other
    // by the library.
    const auto lead = static_cast<unsigned char>(s[i]);
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms. A lead byte at the
    // very end also falls through to the library, which refuses it.
    if (lead >= 0xC2 && lead <= 0xDF && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80) {
      i += 2;
      continue;
    }
    const std::size_t n = valid_code_point_length(s.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::size_t length(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); i += character_length(s.substr(i))) ++count;
  return count;
}

std::string_view prefix(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t seen = 0; seen < n && i < s.size(); ++seen) i += character_length(s.substr(i));
  return s.substr(0, i);
}

std::size_t next_code_point(std::string_view s, std::size_t i) {
  if (i >= s.size()) return s.size() + 1;
  // Moves by continuation bytes without decoding: from 0 in "éa" it gives 2. A run of stray
  // continuation bytes is passed in one step, whereas length counts each.
  do ++i;
  while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80);
  return i;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kSpace);
  // A first visible byte exists here, so a last one does too: for " a b " they are 1 and 3, which
  // keeps 3 bytes.
  return s.substr(first, last - first + 1);
}

bool is_letter_or_digit(char32_t cp) {
  // Settled before the cast, which would turn the largest values negative.
  if (cp > 0x10FFFF) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

bool is_white_space(char32_t cp) {
  if (cp > 0x10FFFF) return false;
  const auto* property = utf8proc_get_property(static_cast<utf8proc_int32_t>(cp));
  // The category alone would miss tab and line feed, which are controls, and the bidirectional
  // class alone would miss the no-break space; hence both are tested.
  return property->category == UTF8PROC_CATEGORY_ZS ||
         property->bidi_class == UTF8PROC_BIDI_CLASS_WS ||
         property->bidi_class == UTF8PROC_BIDI_CLASS_B ||
         property->bidi_class == UTF8PROC_BIDI_CLASS_S;
}

std::string_view trim_white_space(std::string_view s) {
  // Most texts start and end with a visible ASCII character: nothing to trim, nothing to decode.
  const auto visible_ascii = [](char c) {
    return static_cast<unsigned char>(c) < 0x80 && !is_white_space(static_cast<char32_t>(c));
  };
  // An ASCII byte is never part of a longer UTF-8 character, so looking at the last byte alone is
  // enough.
  if (!s.empty() && visible_ascii(s.front()) && visible_ascii(s.back())) return s;
  std::size_t begin = 0;
  std::size_t end = 0;  // just past the last code point that is not white space
  bool seen_text = false;
  for (std::size_t pos = 0; pos < s.size();) {
    utf8proc_int32_t cp = -1;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos),
                                    static_cast<utf8proc_ssize_t>(s.size() - pos), &cp);
    const std::size_t width = n > 0 ? static_cast<std::size_t>(n) : 1;
    // `cp` holds no usable value after a failed decode, so the failure has to be tested first.
    if (n <= 0 || !is_white_space(static_cast<char32_t>(cp))) {
      if (!seen_text) begin = pos;
      seen_text = true;
      // Moves at every visible code point, so inner spaces are kept: " a b " ends with begin 1 and
      // end 4.
      end = pos + width;
    }
    pos += width;
  }
  return seen_text ? s.substr(begin, end - begin) : std::string_view();
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string lower(std::string_view s) {
  // Valid input guarantees a positive `n` in the loop; an error code would move `pos` backwards.
  const std::string clean = repair_utf8(s);
  std::string out;
  out.reserve(clean.size());
  for (std::size_t pos = 0; pos < clean.size();) {
    utf8proc_int32_t cp = -1;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(clean.data() + pos),
                                    static_cast<utf8proc_ssize_t>(clean.size() - pos), &cp);
    utf8proc_uint8_t buf[4];
    const auto written = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(written));
    pos += static_cast<std::size_t>(n);
  }
  return out;
}

std::string case_fold(std::string_view s) {
  const std::string clean = repair_utf8(s);
  utf8proc_uint8_t* folded = nullptr;
  const auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(clean.data()),
                              static_cast<utf8proc_ssize_t>(clean.size()), &folded,
                              UTF8PROC_CASEFOLD);
  if (n < 0) throw std::runtime_error(utf8proc_errmsg(n));
  // The library allocates the result with malloc, so it is released with free, even if building
  // the string throws.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(folded, &std::free);
  return std::string(reinterpret_cast<const char*>(folded), static_cast<std::size_t>(n));
}

}  // namespace olmex::text
