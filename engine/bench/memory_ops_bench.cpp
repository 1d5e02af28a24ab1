// The statistics and the listing of a 100,000-memory store, against the collection's count in
// the same run. The dashboard polls the statistics every few seconds: repeated calls must cost
// about what a count does. The first call after a write recomputes the counters from every row
// (MemoryStatsAfterWrite, the write itself not timed).
#include <benchmark/benchmark.h>

#include "memory_corpus.hpp"
#include "olmex_core/tools/memory_reads.hpp"
#include "ratio.hpp"

namespace {

using olmex::Json;

void ensure_store() {
  static const bool ready = [] {
    olmex::bench::fresh_home();
    olmex::bench::Corpus().fill(100'000, false);
    olmex::memory::memory_stats();
    return true;
  }();
  (void)ready;
}

void BM_Count(benchmark::State& state) {
  ensure_store();
  for (auto _ : state) benchmark::DoNotOptimize(olmex::db::collection->count());
}

void BM_MemoryStats(benchmark::State& state) {
  ensure_store();
  for (auto _ : state) benchmark::DoNotOptimize(olmex::memory::memory_stats());
}

void BM_MemoryStatsAfterWrite(benchmark::State& state) {
  ensure_store();
  const Json first = olmex::db::collection->get({.limit = 1});
  const std::string id = first["ids"][0];
  Json meta = first["metadatas"][0];
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    meta["importance"] = 1 + n++ % 10;
    olmex::db::collection->update({.ids = {id}, .metadatas = std::vector<Json>{meta}});
    state.ResumeTiming();
    benchmark::DoNotOptimize(olmex::memory::memory_stats());
  }
}

void BM_MemoryList(benchmark::State& state) {
  ensure_store();
  for (auto _ : state) benchmark::DoNotOptimize(olmex::memory::memory_list(Json::object()));
}

BENCHMARK(BM_Count)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemoryStats)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemoryStatsAfterWrite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemoryList)->Unit(benchmark::kMicrosecond);
OLMEX_BENCH_RATIO(BM_MemoryStats, BM_Count);
OLMEX_BENCH_RATIO(BM_MemoryStatsAfterWrite, BM_Count);
OLMEX_BENCH_RATIO(BM_MemoryList, BM_Count);

}  // namespace

OLMEX_BENCH_MAIN();
