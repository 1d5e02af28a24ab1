/*
 * Writes clock readings as timestamp text and picks the timestamp that dates a stored fact,
 * keeping no state.
 */
#include "olmex_core/helpers.hpp"

#include <date/date.h>

namespace olmex::helpers {

std::string iso_utc(Clock::time_point at) {
  // Rounds towards the past even before 1970, so the fraction stays within 0 to 999999 and fills
  // `digits` exactly: dot, six digits, terminator.
  const auto micros = date::floor<std::chrono::microseconds>(at);
  const auto seconds = date::floor<std::chrono::seconds>(micros);
  const auto fraction = (micros - seconds).count();
  std::string out = date::format("%Y-%m-%dT%H:%M:%S", seconds);
  if (fraction != 0) {
    char digits[8];
    std::snprintf(digits, sizeof digits, ".%06lld", static_cast<long long>(fraction));
    out += digits;
  }
  out += "+00:00";
  return out;
}

std::string now_iso() { return iso_utc(Clock::now()); }

std::string fact_timestamp(const Json& metadata) {
  for (const char* key : {"content_updated_at", "created_at"}) {
    const auto found = metadata.find(key);
    if (found != metadata.end() && found->is_string() && !found->get_ref<const std::string&>().empty()) {
      return found->get<std::string>();
    }
  }
  return "";
}

}  // namespace olmex::helpers
