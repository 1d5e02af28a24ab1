// The dense pass split over threads gives the distances and the ranking of the pass on one
// thread, to the last bit, ties included.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "olmex_core/storage/dense_pass.hpp"
#include "olmex_core/storage/index.hpp"

namespace olmex::vault::index {
namespace {

std::vector<float> random_values(std::mt19937& rng, std::size_t count) {
  std::normal_distribution<float> gauss;
  std::vector<float> values(count);
  for (float& v : values) v = gauss(rng);
  return values;
}

TEST(DensePassTest, SplitPassGivesTheSingleThreadDistances) {
  std::mt19937 rng(11);
  PartPool pool(3);
  // Row counts below one part, at the part size, between two, and with an uneven last block.
  for (const std::size_t rows : {1u, 1023u, 1024u, 2047u, 4096u, 5003u}) {
    for (const std::size_t dimension : {7u, 384u}) {
      const std::vector<float> matrix = random_values(rng, rows * dimension);
      const std::vector<float> query = random_values(rng, dimension);
      std::vector<float> single(rows), split(rows, -7.0f);
      distances_of(matrix.data(), rows, dimension, query.data(), single.data());
      distances_of(matrix.data(), rows, dimension, query.data(), split.data(), pool);
      ASSERT_EQ(std::memcmp(single.data(), split.data(), rows * sizeof(float)), 0)
          << rows << " rows of " << dimension;
    }
  }
}

// The ranking the index gives, against the plain one: every row's distance from the one-thread
// pass over the index's own normalised rows, then a stable sort of the rows in id order.
TEST(DensePassTest, IndexRanksAsAStableSortOfTheSingleThreadDistances) {
  std::mt19937 rng(23);
  constexpr std::size_t kRows = 5003, kDimension = 384;  // blocks of uneven sizes
  TableIndex index;
  std::vector<std::string> ids;
  const std::vector<float> shared = random_values(rng, kDimension);
  for (std::size_t i = 0; i < kRows; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "m%05zu", i);
    ids.emplace_back(id);
    // Every 397th row holds one same vector: copies in every block of the split pass, some of
    // them the nearest rows of a query near that vector.
    index.upsert(Row{id, "", Json::object(), i % 397 == 5 ? shared : random_values(rng, kDimension)});
  }
  for (int q = 0; q < 3; ++q) {
    std::vector<float> query = q == 0 ? shared : random_values(rng, kDimension);
    if (q == 2) {
      for (std::size_t k = 0; k < kDimension; ++k) query[k] += shared[k] * 4.0f;
    }
    std::vector<float> unit = query;
    float squares = 0;
    for (const float v : unit) squares += v * v;
    for (float& v : unit) v /= std::sqrt(squares);

    std::vector<std::pair<std::string, float>> expected;
    for (const std::string& id : ids) {
      float distance = 0;
      distances_of(index.find(id).normalised().data(), 1, kDimension, unit.data(), &distance);
      expected.emplace_back(id, distance);
    }
    std::stable_sort(expected.begin(), expected.end(),
                     [](const auto& a, const auto& b) { return a.second < b.second; });

    for (const long long n : {1LL, 13LL, 50LL, static_cast<long long>(kRows)}) {
      const std::vector<Scored> found = index.dense(query, n, nullptr);
      ASSERT_EQ(found.size(), static_cast<std::size_t>(n));
      for (std::size_t i = 0; i < found.size(); ++i) {
        ASSERT_EQ(found[i].first.id(), expected[i].first) << "query " << q << ", rank " << i;
        ASSERT_EQ(found[i].second, static_cast<double>(expected[i].second)) << "query " << q << ", rank " << i;
      }
    }
  }
}

// A filter that keeps few rows (a project's) has only those rows' distances computed: the rows,
// their order and their distances are those of the whole ranking with the filter applied after
// it, ties in id order included, whatever the filter's shape.
TEST(DensePassTest, FilteredSearchKeepsTheWholeRankingsRowsThatPass) {
  std::mt19937 rng(37);
  constexpr std::size_t kRows = 3001, kDimension = 384;
  TableIndex index;
  const std::vector<float> shared = random_values(rng, kDimension);
  for (std::size_t i = 0; i < kRows; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "m%05zu", (i * 7919) % kRows);  // ids out of insertion order
    const char* project = i % 50 == 3 ? "rare" : i % 8 == 1 ? "mid" : "big";
    Json meta = {{"project", project}, {"type", i % 3 == 0 ? "fait" : "note"}, {"archived", i % 5 == 0},
                 {"n", static_cast<int>(i % 7)}};
    std::optional<Vector> vector;
    if (i % 11 != 4) vector = i % 17 == 3 ? shared : random_values(rng, kDimension);  // some rows have none
    index.upsert(Row{id, "", std::move(meta), std::move(vector)});
  }
  const std::vector<Json> filters = {
      {{"project", "rare"}},
      {{"project", {{"$eq", "rare"}}}},
      {{"$and", {{{"project", {{"$eq", "mid"}}}}, {{"archived", {{"$eq", false}}}}}}},
      {{"$and", {{{"project", "mid"}}, {{"type", "fait"}}}}},
      {{"$or", {{{"project", "rare"}}, {{"project", "mid"}}}}},
      {{"project", {{"$in", {"rare", "nobody"}}}}},
      {{"project", "nobody"}},
      {{"project", "big"}},
      {{"$and", {{{"project", "rare"}}, {{"n", {{"$gte", 3}}}}}}},
      {{"archived", false}},
  };
  for (int q = 0; q < 2; ++q) {
    const std::vector<float> query = q == 0 ? shared : random_values(rng, kDimension);
    const std::vector<Scored> whole = index.dense(query, static_cast<long long>(kRows), nullptr);
    for (const Json& where : filters) {
      std::vector<Scored> expected;
      for (const Scored& hit : whole) {
        if (hit.first.matches(where)) expected.push_back(hit);
      }
      for (const long long n : {1LL, 10LL, static_cast<long long>(kRows)}) {
        const std::vector<Scored> found = index.dense(query, n, where);
        ASSERT_EQ(found.size(), std::min(expected.size(), static_cast<std::size_t>(n))) << where.dump();
        for (std::size_t i = 0; i < found.size(); ++i) {
          ASSERT_EQ(found[i].first.id(), expected[i].first.id()) << where.dump() << ", rank " << i;
          ASSERT_EQ(found[i].second, expected[i].second) << where.dump() << ", rank " << i;
        }
      }
    }
  }
}

}  // namespace
}  // namespace olmex::vault::index
