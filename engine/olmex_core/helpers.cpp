#include "olmex_core/helpers.hpp"

#include <date/date.h>

namespace olmex::helpers {

std::string iso_utc(Clock::time_point at) {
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

}  // namespace olmex::helpers
