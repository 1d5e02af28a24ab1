/*
 * Reads numbers, booleans and texts out of JSON maps without letting a wrong type reach the caller
 * as a JSON library exception. The argument readers look a key up through value_of, treat null as
 * absent, and throw through refuse when the type is wrong; integers also pass through
 * checked_integer and within for their range. The integer, real and text readers with a fallback
 * are their optional_ counterparts plus value_or. stored_integer stands apart: it never refuses,
 * and turns what it cannot read into the fallback.
 */
#include "olmex_core/tools/args.hpp"

#include <cmath>

#include <fmt/format.h>

#include "olmex_core/base/errors.hpp"

namespace olmex::args {

namespace {

// The value under `key`, or null when `arguments` is not a map or lacks it.
const Json& value_of(const Json& arguments, std::string_view key) {
  // Static because the function returns a reference: a local null would dangle. In the found case
  // the reference points into `arguments` and lives no longer than it.
  static const Json absent = nullptr;
  if (!arguments.is_object()) return absent;
  const auto found = arguments.find(key);
  return found == arguments.end() ? absent : *found;
}

[[noreturn]] void refuse(std::string_view key, std::string_view expected, const Json& value) {
  throw ValueError(fmt::format("{} doit être {} : {}", key, expected, display_text(value)));
}

// 2^63 as a double: the first real that no int64 holds.
constexpr double kIntegerEnd = 9223372036854775808.0;

// `read` has a meaning only when both beyond flags are false; callers pass 0 in its place for a
// number that no int64 can hold. A refusal quotes the original `value`, not `read`.
std::int64_t within(std::string_view key, const Json& value, std::int64_t read, bool beyond_low,
                    bool beyond_high, const Bounds& bounds) {
  const bool low = beyond_low || read < bounds.min;
  const bool high = beyond_high || read > bounds.max;
  if (!low && !high) return read;
  if (bounds.outside == Outside::refuse) {
    refuse(key, fmt::format("compris entre {} et {}", bounds.min, bounds.max), value);
  }
  return low ? bounds.min : bounds.max;
}

std::int64_t checked_integer(std::string_view key, const Json& value, const Bounds& bounds) {
  // Tested before is_number_integer, which is also true for unsigned values: read directly as
  // int64, a number above 2^63 - 1 would wrap to a negative one.
  if (value.is_number_unsigned()) {
    const auto read = value.get<std::uint64_t>();
    const bool beyond = read > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return within(key, value, beyond ? 0 : static_cast<std::int64_t>(read), false, beyond, bounds);
  }
  if (value.is_number_integer()) return within(key, value, value.get<std::int64_t>(), false, false, bounds);
  if (value.is_number_float()) {
    const double read = value.get<double>();
    // Infinity needs its own test, since trunc leaves it unchanged and the second comparison would
    // let it pass. 5.0 goes on, 5.5 is refused.
    if (!std::isfinite(read) || std::trunc(read) != read) refuse(key, "un entier", value);
    // The two ends differ: -2^63 is itself an int64, so only what lies strictly below it is
    // beyond, while 2^63 is already one too many. The cast below runs only between them, as
    // converting a real outside the range is undefined behaviour.
    const bool low = read < -kIntegerEnd;
    const bool high = read >= kIntegerEnd;
    return within(key, value, low || high ? 0 : static_cast<std::int64_t>(read), low, high, bounds);
  }
  refuse(key, "un entier", value);
}

}  // namespace

std::int64_t integer(const Json& arguments, std::string_view key, std::int64_t fallback,
                     Bounds bounds) {
  return optional_integer(arguments, key, bounds).value_or(fallback);
}

std::optional<std::int64_t> optional_integer(const Json& arguments, std::string_view key,
                                             Bounds bounds) {
  const Json& value = value_of(arguments, key);
  if (value.is_null()) return std::nullopt;
  return checked_integer(key, value, bounds);
}

double real(const Json& arguments, std::string_view key, double fallback) {
  return optional_real(arguments, key).value_or(fallback);
}

std::optional<double> optional_real(const Json& arguments, std::string_view key) {
  const Json& value = value_of(arguments, key);
  if (value.is_null()) return std::nullopt;
  // Integers are accepted too and converted; beyond 2^53 the double may be a rounded value.
  if (!value.is_number()) refuse(key, "un nombre", value);
  return value.get<double>();
}

bool boolean(const Json& arguments, std::string_view key, bool fallback) {
  const Json& value = value_of(arguments, key);
  if (value.is_null()) return fallback;
  if (!value.is_boolean()) refuse(key, "un booléen", value);
  return value.get<bool>();
}

std::string text(const Json& arguments, std::string_view key, std::string_view fallback) {
  return optional_text(arguments, key).value_or(std::string(fallback));
}

std::optional<std::string> optional_text(const Json& arguments, std::string_view key) {
  const Json& value = value_of(arguments, key);
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) refuse(key, "un texte", value);
  return value.get<std::string>();
}

std::int64_t bounded_integer(double value) {
  // NaN goes first: it fails both comparisons below and would reach the cast, which is undefined
  // for it.
  if (std::isnan(value)) return 0;
  if (value >= kIntegerEnd) return std::numeric_limits<std::int64_t>::max();
  if (value < -kIntegerEnd) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // Two operands of opposite signs cannot overflow, so the sign of `b` alone tells which end was
  // passed: the maximum plus 1 stays at the maximum, the minimum plus -1 at the minimum.
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// More lenient than the integer reader: a stored 2.9 gives 2 and a stored text "7" gives the
// fallback, neither throws.
std::int64_t stored_integer(const Json& map, std::string_view key, std::int64_t fallback) {
  if (!map.is_object()) return fallback;
  const auto found = map.find(key);
  if (found == map.end() || !found->is_number()) return fallback;
  if (found->is_number_float()) return bounded_integer(found->get<double>());
  if (found->is_number_unsigned()) {
    const auto read = found->get<std::uint64_t>();
    return read > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(read);
  }
  return found->get<std::int64_t>();
}

}  // namespace olmex::args
