#pragma once
// Text comparison for scans that sort or bound many rows on texts such as dates.

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace olmex::text {

// The order of a.compare(b): negative, zero or positive. Quicker where the texts differ in
// their first eight bytes, as dates do: those compare as one word.
inline int order(std::string_view a, std::string_view b) {
  if (a.size() >= 8 && b.size() >= 8) {
    std::uint64_t x = 0, y = 0;
    std::memcpy(&x, a.data(), 8);
    std::memcpy(&y, b.data(), 8);
    if (x != y) {
      if constexpr (std::endian::native == std::endian::little) {
        x = __builtin_bswap64(x);
        y = __builtin_bswap64(y);
      }
      return x < y ? -1 : 1;
    }
  }
  return a.compare(b);
}

}  // namespace olmex::text
