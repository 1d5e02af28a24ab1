#include "olmex_core/storage/where.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <utf8proc.h>

#include "olmex_core/base/errors.hpp"
#include "olmex_core/base/text.hpp"

namespace olmex::vault::where {

namespace {

[[noreturn]] void invalid(const std::string& message) { throw ValueError(message); }

// Every walk below goes down one call per level of the filter (and of the values it compares),
// so a filter nested deeper than the engine's JSON limit is refused rather than followed.
// `level` counts the arrays and objects around the value being looked at, the filter itself
// being at level 1.
void check_level(int level) {
  if (level > JSON_MAX_DEPTH) {
    invalid("Filtre where trop imbriqué : plus de " + std::to_string(JSON_MAX_DEPTH) + " niveaux");
  }
}

bool is_integer(const Json& v) { return v.is_number_integer(); }

// Exact equality of an integer and a real: 2^53 + 1 does not equal 2^53 as a real.
bool integer_equals_real(const Json& integer, double real) {
  if (!std::isfinite(real) || std::trunc(real) != real) return false;
  if (integer.is_number_unsigned()) {
    const auto u = integer.get<std::uint64_t>();
    return real >= 0 && real < 18446744073709551616.0 && static_cast<std::uint64_t>(real) == u;
  }
  const auto i = integer.get<std::int64_t>();
  return real >= -9223372036854775808.0 && real < 9223372036854775808.0 &&
         static_cast<std::int64_t>(real) == i;
}

bool numbers_equal(const Json& a, const Json& b) {
  if (is_integer(a) && is_integer(b)) {
    if (a.is_number_unsigned() == b.is_number_unsigned()) return a == b;
    const Json& u = a.is_number_unsigned() ? a : b;
    const Json& s = a.is_number_unsigned() ? b : a;
    return s.get<std::int64_t>() >= 0 &&
           static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
  }
  if (is_integer(a)) return integer_equals_real(a, b.get<double>());
  if (is_integer(b)) return integer_equals_real(b, a.get<double>());
  return a.get<double>() == b.get<double>();
}

// JSON equality: a boolean equals only a boolean, numbers compare by value, everything else by
// kind and content.
bool json_equal(const Json& a, const Json& b, int level) {
  if (a.is_boolean() || b.is_boolean()) {
    return a.is_boolean() && b.is_boolean() && a.get<bool>() == b.get<bool>();
  }
  if (a.is_number() && b.is_number()) return numbers_equal(a, b);
  if (a.type() != b.type()) return false;
  if (a.is_structured()) check_level(level);
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!json_equal(a[i], b[i], level + 1)) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, item] : a.items()) {
      const auto other = b.find(key);
      if (other == b.end() || !json_equal(item, *other, level + 1)) return false;
    }
    return true;
  }
  return a == b;
}

class JsonFields final : public Fields {
 public:
  explicit JsonFields(const Json& metadata) : metadata_(metadata) {}
  const Json* find(const std::string& key) const override {
    if (!metadata_.is_object()) return nullptr;
    const auto it = metadata_.find(key);
    return it == metadata_.end() ? nullptr : &*it;
  }

 private:
  const Json& metadata_;
};

// The field holds `value`: every element of a list value is in the field's list; any other
// value equals a field that is not a list or a map.
bool contains(const Json* field, const Json& value, int level) {
  if (field == nullptr) return false;
  if (value.is_array()) {
    check_level(level);
    if (!field->is_array()) return false;
    for (const auto& wanted : value) {
      bool found = false;
      for (const auto& have : *field) {
        if (json_equal(have, wanted, level + 1)) {
          found = true;
          break;
        }
      }
      if (!found) return false;
    }
    return true;
  }
  if (field->is_array() || field->is_object()) return false;
  return json_equal(*field, value, level);
}

// Letters and digits of any script and underscores, with at least one letter or digit.
bool valid_field_name(std::string_view key) {
  bool alnum = false;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(key.data());
  auto left = static_cast<utf8proc_ssize_t>(key.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) return false;
    p += n;
    left -= n;
    if (cp == '_') continue;
    if (!olmex::text::is_letter_or_digit(static_cast<char32_t>(cp))) return false;
    alnum = true;
  }
  return alnum;
}

void check_field_name(const std::string& key) {
  if (!valid_field_name(key)) invalid("Clé metadata invalide: " + key);
}

// A value as range and $contains conditions see it; none for an absent field or a null.
std::optional<std::string> text_form(const Json* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (value->is_string()) return value->get<std::string>();
  if (value->is_boolean()) return value->get<bool>() ? "true" : "false";
  return json_text(*value);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits with single underscores between them, as numeric literals allow.
std::optional<std::string> digits(std::string_view s, std::size_t& i) {
  std::string out;
  while (i < s.size() && is_digit(s[i])) {
    out += s[i++];
    if (i + 1 < s.size() && s[i] == '_' && is_digit(s[i + 1])) ++i;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// `s` read as a real: white space around, an optional sign, a decimal number with an optional
// exponent, or inf, infinity, nan in any case. None when it is not a number.
std::optional<double> parse_real(std::string_view s) {
  s = olmex::text::trim(s);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  const std::string lower = olmex::text::ascii_lower(s);
  double value = 0;
  if (lower == "inf" || lower == "infinity") {
    value = std::numeric_limits<double>::infinity();
  } else if (lower == "nan") {
    value = std::numeric_limits<double>::quiet_NaN();
  } else {
    std::size_t i = 0;
    std::string literal;
    const auto whole = digits(s, i);
    if (whole) literal = *whole;
    bool fraction = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      literal += '.';
      if (const auto part = digits(s, i)) {
        literal += *part;
        fraction = true;
      }
    }
    if (!whole && !fraction) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      literal += 'e';
      ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) literal += s[i++];
      const auto exponent = digits(s, i);
      if (!exponent) return std::nullopt;
      literal += *exponent;
    }
    if (i != s.size()) return std::nullopt;
    const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
    if (end != literal.data() + literal.size()) return std::nullopt;
    // An overflowing literal reads as infinity, an underflowing one as zero.
    if (ec == std::errc::result_out_of_range) {
      value = literal.find("e-") != std::string::npos ? 0.0 : std::numeric_limits<double>::infinity();
    }
  }
  return negative ? -value : value;
}

template <typename Compare>
bool compare_range(const std::string& key, const Json* field, const Json& operand, Compare cmp) {
  check_field_name(key);
  if (operand.is_boolean()) invalid("Opérande de plage booléen non supporté");
  const auto form = text_form(field);
  if (!form) return false;
  if (operand.is_number()) {
    const auto real = parse_real(*form);
    return real && cmp(*real, operand.get<double>());
  }
  const auto other = text_form(&operand);
  return other && cmp(form->compare(*other), 0);
}

bool contains_quoted(const std::string& key, const Json* field, const Json& operand) {
  check_field_name(key);
  const auto form = text_form(field);
  const auto wanted = text_form(&operand);
  if (!form || !wanted) return false;
  return form->find('"' + *wanted + '"') != std::string::npos;
}

// `level`: the operand's.
bool apply(const std::string& key, const Json* field, const std::string& op, const Json& operand,
           int level) {
  if (op == "$eq") return contains(field, operand, level);
  if (op == "$ne") return !contains(field, operand, level);
  if (op == "$in") {
    if (!operand.is_array()) invalid("Opérande $in invalide (liste attendue): " + json_text(operand));
    check_level(level);
    for (const auto& value : operand) {
      if (contains(field, value, level + 1)) return true;
    }
    return false;
  }
  if (op == "$gt") return compare_range(key, field, operand, [](auto a, auto b) { return a > b; });
  if (op == "$gte") return compare_range(key, field, operand, [](auto a, auto b) { return a >= b; });
  if (op == "$lt") return compare_range(key, field, operand, [](auto a, auto b) { return a < b; });
  if (op == "$lte") return compare_range(key, field, operand, [](auto a, auto b) { return a <= b; });
  if (op == "$contains") return contains_quoted(key, field, operand);
  invalid("Opérateur where non supporté: " + op);
}

const Json& filter_list(const std::string& key, const Json& value) {
  if (!value.is_array()) invalid("Filtre where invalide (liste attendue pour " + key + "): " + json_text(value));
  return value;
}

bool match_at(const Fields& metadata, const Json& filter, int level);

// `level`: the value's, one below its filter.
bool condition(const Fields& metadata, const std::string& key, const Json& value, int level) {
  if (key == "$and" || key == "$or") {
    const Json& subs = filter_list(key, value);
    check_level(level);
    const bool every = key == "$and";
    for (const auto& sub : subs) {
      if (match_at(metadata, sub, level + 1) != every) return !every;
    }
    return every;
  }
  const Json* field = metadata.find(key);
  if (!value.is_object()) return contains(field, value, level);
  check_level(level);
  if (value.empty()) invalid("Filtre where vide pour la clé: " + key);
  // Only the first operator of the map counts; any further entry is ignored.
  const auto first = value.begin();
  return apply(key, field, first.key(), first.value(), level + 1);
}

bool match_at(const Fields& metadata, const Json& filter, int level) {
  if (filter.is_null()) return true;
  if (!filter.is_object()) invalid("Filtre where invalide: " + json_text(filter));
  check_level(level);
  for (const auto& [key, value] : filter.items()) {
    if (!condition(metadata, key, value, level + 1)) return false;
  }
  return true;
}

}  // namespace

bool match(const Json& metadata, const Json& filter) {
  return match_at(JsonFields(metadata), filter, 1);
}

bool match(const Fields& metadata, const Json& filter) { return match_at(metadata, filter, 1); }

}  // namespace olmex::vault::where
