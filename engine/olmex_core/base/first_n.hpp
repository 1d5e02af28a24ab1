#pragma once
// The head of a ranking without sorting the whole list: a listing that shows 50 of 100,000 rows
// pays for 50.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <vector>

namespace olmex {

// The first `n` of `items` in the order that a stable sort by `before` (a strict weak order)
// would give them; items equal under `before` keep their order in `items`.
template <typename T, typename Before>
std::vector<T> first_n(const std::vector<T>& items, std::size_t n, Before before) {
  std::vector<std::uint32_t> order(items.size());
  std::iota(order.begin(), order.end(), std::uint32_t{0});
  const auto head = order.begin() + static_cast<std::ptrdiff_t>(std::min(n, order.size()));
  std::partial_sort(order.begin(), head, order.end(), [&](std::uint32_t a, std::uint32_t b) {
    if (before(items[a], items[b])) return true;
    if (before(items[b], items[a])) return false;
    return a < b;
  });
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(head - order.begin()));
  for (auto it = order.begin(); it != head; ++it) out.push_back(items[*it]);
  return out;
}

}  // namespace olmex
