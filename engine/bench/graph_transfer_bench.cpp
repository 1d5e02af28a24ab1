// The memory graph of 2,000 memories (the most the dashboard may ask for) against one listing
// of the same memories, in the same run; and a full export followed by an import of 100,000
// memories into an empty store, with its time and the peak resident memory it added. The
// import embeds every text again (the export carries no vectors): a stand-in embedder makes
// that cost a hash per text, so the figure is the engine's own work.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "memory_corpus.hpp"
#include "olmex_core/model/embedder.hpp"
#include "olmex_core/server/graph_view.hpp"
#include "olmex_core/server/transfer.hpp"
#include "olmex_core/tools/memory_reads.hpp"
#include "ratio.hpp"

namespace {

using olmex::Json;

// A vector drawn from the text's FNV-1a hash.
class HashEmbedder : public olmex::embedder::Embedder {
 public:
  olmex::embedder::Vector embed(std::string_view text, std::string_view) override {
    std::uint64_t state = 1469598103934665603ULL;
    for (const unsigned char c : text) state = (state ^ c) * 1099511628211ULL;
    olmex::embedder::Vector v(olmex::embedder::DIMENSION);
    for (float& value : v) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      value = static_cast<float>(static_cast<std::int64_t>(state >> 11) % 2001 - 1000) / 1000.0f;
    }
    return v;
  }
};

void ensure_graph_store() {
  static const bool ready = [] {
    olmex::bench::fresh_home();
    olmex::bench::Corpus().fill(2'000, false);
    return true;
  }();
  (void)ready;
}

void BM_GraphBuild2000(benchmark::State& state) {
  ensure_graph_store();
  std::string graph;
  for (auto _ : state) {
    graph = olmex::graph_view::build_text(std::nullopt, 2'000);
    benchmark::DoNotOptimize(graph);
  }
  state.counters["edges"] = static_cast<double>(Json::parse(graph)["edges"].size());
}

void BM_MemoryList2000(benchmark::State& state) {
  ensure_graph_store();
  for (auto _ : state) benchmark::DoNotOptimize(olmex::memory::memory_list({{"limit", 200}}));
}

// Peak resident memory (VmHWM) in kB; writing 5 to clear_refs starts the peak again from now.
long peak_kb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}
long resident_kb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

void BM_ExportImport100k(benchmark::State& state) {
  auto previous = olmex::embedder::install(std::make_shared<HashEmbedder>());
  olmex::bench::fresh_home();
  olmex::bench::Corpus().fill(100'000, true);
  olmex::db::collection->count();
  for (auto _ : state) {
    state.PauseTiming();
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long before = resident_kb();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    const Json document = olmex::transfer::export_all();
    const auto exported = std::chrono::steady_clock::now();
    state.PauseTiming();
    olmex::bench::fresh_home();
    state.ResumeTiming();
    const auto import_start = std::chrono::steady_clock::now();
    const Json result = olmex::transfer::import_all(document);
    const auto done = std::chrono::steady_clock::now();
    state.PauseTiming();
    if (result["imported"] != 100'000) state.SkipWithError("not every memory came back");
    state.counters["export_s"] = std::chrono::duration<double>(exported - start).count();
    state.counters["import_s"] = std::chrono::duration<double>(done - import_start).count();
    state.counters["peak_added_MiB"] = static_cast<double>(peak_kb() - before) / 1024.0;
    state.ResumeTiming();
  }
  olmex::embedder::install(previous);
}

BENCHMARK(BM_MemoryList2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GraphBuild2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportImport100k)->Unit(benchmark::kMillisecond)->Iterations(1);
OLMEX_BENCH_RATIO(BM_GraphBuild2000, BM_MemoryList2000);

}  // namespace

OLMEX_BENCH_MAIN();
