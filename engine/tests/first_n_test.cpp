// The head of a ranking kept while the items stream by: the same items, in the same order, as a
// stable sort of all of them gives, ties included.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

#include "olmex_core/base/first_n.hpp"

namespace olmex {
namespace {

TEST(FirstNTest, KeepsWhatAStableSortPutsFirst) {
  std::mt19937 rng(5);
  using Item = std::pair<int, int>;  // (key, place offered)
  const auto smaller = [](const Item& a, const Item& b) { return a.first < b.first; };
  for (const std::size_t count : {0u, 1u, 7u, 300u}) {
    std::vector<Item> items;
    for (int i = 0; i < static_cast<int>(count); ++i) items.emplace_back(static_cast<int>(rng() % 5), i);
    std::vector<Item> sorted = items;
    std::stable_sort(sorted.begin(), sorted.end(), smaller);
    for (const std::size_t n : {0u, 1u, 3u, 50u, 1000u}) {
      const std::vector<Item> expected(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(std::min(n, count)));
      EXPECT_EQ(first_n(items, n, smaller), expected) << count << " items, first " << n;
    }
  }
}

}  // namespace
}  // namespace olmex
