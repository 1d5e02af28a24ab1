// Dense top-10 over 100,000 rows of 384 floats, on one thread, against two baselines of the same
// run: the floor of the machine, a plain streaming read of a matrix of the same size (the sum of
// all its values), and FAISS IndexFlatIP on the same normalised data. The table index's matrix
// is built before the timing starts, as it is between two writes of a running engine.
#include <omp.h>

#include <faiss/IndexFlat.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "olmex_core/storage/index.hpp"
#include "ratio.hpp"

namespace {

using olmex::vault::index::Row;
using olmex::vault::index::TableIndex;

constexpr std::size_t kRows = 100'000;
constexpr std::size_t kDimension = 384;
constexpr std::size_t kQueries = 64;
constexpr long long kTop = 10;

std::vector<float> normalised_gaussians(std::mt19937_64& rng, std::size_t count) {
  std::normal_distribution<float> gauss;
  std::vector<float> values(count * kDimension);
  for (auto& v : values) v = gauss(rng);
  for (std::size_t i = 0; i < count; ++i) {
    float norm = 0;
    for (std::size_t j = 0; j < kDimension; ++j) norm += values[i * kDimension + j] * values[i * kDimension + j];
    norm = std::sqrt(norm);
    for (std::size_t j = 0; j < kDimension; ++j) values[i * kDimension + j] /= norm;
  }
  return values;
}

struct Data {
  std::vector<float> rows;
  std::vector<float> queries;
};

const Data& data() {
  static const Data built = [] {
    std::mt19937_64 rng(384);
    return Data{normalised_gaussians(rng, kRows), normalised_gaussians(rng, kQueries)};
  }();
  return built;
}

// Zero-padded so that id order is row order.
std::string rows_id(std::size_t i) {
  char id[16];
  std::snprintf(id, sizeof id, "m%06zu", i);
  return id;
}

const float* query(std::size_t i) { return data().queries.data() + (i % kQueries) * kDimension; }

void BM_TableIndexDense(benchmark::State& state) {
  // The benchmarks sit one folder below the engine binary and its data files.
  olmex::vault::text::load_stop_words(std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() /
                                      "vault/data/french.stop");
  TableIndex index;
  std::vector<Row> rows(kRows);
  for (std::size_t i = 0; i < kRows; ++i) {
    rows[i].id = rows_id(i);
    rows[i].emb.emplace(data().rows.begin() + static_cast<std::ptrdiff_t>(i * kDimension),
                        data().rows.begin() + static_cast<std::ptrdiff_t>((i + 1) * kDimension));
  }
  index.upsert_all(std::move(rows));
  // Builds the matrix, and checks that both sides find the same rows.
  const auto first = index.dense(std::span(query(0), kDimension), kTop, nullptr);
  faiss::IndexFlatIP reference(kDimension);
  reference.add(static_cast<faiss::Index::idx_t>(kRows), data().rows.data());
  std::vector<float> distances(kTop);
  std::vector<faiss::Index::idx_t> labels(kTop);
  reference.search(1, query(0), kTop, distances.data(), labels.data());
  bool same = first.size() == static_cast<std::size_t>(kTop);
  for (std::size_t k = 0; same && k < first.size(); ++k) {
    same = first[k].first->id() == rows_id(static_cast<std::size_t>(labels[k]));
  }
  state.counters["same_top10"] = same ? 1 : 0;
  std::size_t i = 0;
  for (auto _ : state) {
    auto hits = index.dense(std::span(query(i++), kDimension), kTop, nullptr);
    benchmark::DoNotOptimize(hits);
  }
}

void BM_FaissFlatIP(benchmark::State& state) {
  omp_set_num_threads(1);
  faiss::IndexFlatIP index(kDimension);
  index.add(static_cast<faiss::Index::idx_t>(kRows), data().rows.data());
  std::vector<float> distances(kTop);
  std::vector<faiss::Index::idx_t> labels(kTop);
  std::size_t i = 0;
  for (auto _ : state) {
    index.search(1, query(i++), kTop, distances.data(), labels.data());
    benchmark::DoNotOptimize(labels.data());
  }
}

// Every value of a 100,000 x 384 matrix read once, in order, and summed in sixteen lanes.
__attribute__((target_clones("default", "avx2", "avx512f")))
float sum_all(const float* values, std::size_t count) {
  float sums[16] = {};
  for (std::size_t i = 0; i + 16 <= count; i += 16) {
    for (std::size_t k = 0; k < 16; ++k) sums[k] += values[i + k];
  }
  float total = 0;
  for (const float v : sums) total += v;
  return total;
}

void BM_StreamingRead(benchmark::State& state) {
  const std::vector<float>& values = data().rows;
  for (auto _ : state) benchmark::DoNotOptimize(sum_all(values.data(), values.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * values.size() * sizeof(float)));
}

BENCHMARK(BM_StreamingRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FaissFlatIP)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TableIndexDense)->Unit(benchmark::kMillisecond);
OLMEX_BENCH_RATIO(BM_TableIndexDense, BM_StreamingRead);
OLMEX_BENCH_RATIO(BM_TableIndexDense, BM_FaissFlatIP);

}  // namespace

OLMEX_BENCH_MAIN();
