// The reading tools at 10,000 and 100,000 memories, each call as the MCP server makes it (the
// operation, then its reply converted and written as text), against memory_get of one id in the
// same run and on the same store: a reading tool that shows a page must cost about what reading
// that page costs, whatever the size of the store. Also the memory graph of 500 and 2,000 nodes
// against the listing of 200 of the same memories.
#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "memory_corpus.hpp"
#include "olmex_core/server/graph_view.hpp"
#include "olmex_core/server/mcp_tools.hpp"
#include "olmex_core/tools/advanced.hpp"
#include "olmex_core/tools/memory_reads.hpp"
#include "olmex_core/tools/overview.hpp"
#include "olmex_core/tools/passport.hpp"
#include "olmex_core/tools/projects.hpp"
#include "olmex_core/tools/search.hpp"
#include "ratio.hpp"

namespace {

using olmex::Json;
using Tool = std::function<Json(const Json&)>;

// The store of `size` memories: made at the first benchmark of that size, which runs after
// every benchmark of the other size.
std::string first_id;
void ensure_store(std::size_t size) {
  static std::size_t current = 0;
  if (current == size) return;
  olmex::bench::fresh_home();
  olmex::bench::Corpus().fill(size, false);
  first_id = olmex::db::collection->get({.limit = 1})["ids"][0].get<std::string>();
  olmex::memory::memory_stats();
  current = size;
}

std::string reply(const Tool& tool, const Json& arguments) {
  return olmex::json_text(olmex::mcp::convert_result(tool(arguments)));
}

void run(benchmark::State& state, const Tool& tool, const Json& arguments) {
  ensure_store(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(reply(tool, arguments));
}

void BM_MemoryGet(benchmark::State& state) {
  ensure_store(static_cast<std::size_t>(state.range(0)));
  const Json arguments = {{"ids", {first_id}}};
  for (auto _ : state) benchmark::DoNotOptimize(reply(olmex::search::memory_get, arguments));
}
void BM_MemoryList(benchmark::State& state) { run(state, olmex::memory::memory_list, Json::object()); }
void BM_MemoryListProject20(benchmark::State& state) {
  run(state, olmex::memory::memory_list, {{"project", "projet-7"}, {"limit", 20}});
}
void BM_Passport(benchmark::State& state) { run(state, olmex::passport::memory_passport, Json::object()); }
void BM_Timeline(benchmark::State& state) {
  run(state, [](const Json& a) { return olmex::advanced::memory_timeline(a); }, {{"date_from", "2026-01-01"}});
}
void BM_WhatsUp(benchmark::State& state) {
  run(state, [](const Json& a) { return olmex::overview::memory_whats_up(a); }, Json::object());
}
void BM_ProjectContext(benchmark::State& state) {
  run(state, olmex::memory::memory_get_project_context, {{"project", "projet-7"}});
}
void BM_ProjectList(benchmark::State& state) { run(state, olmex::projects::project_list, Json::object()); }

// The statistics right after a write: the write itself is not timed.
void BM_StatsAfterWrite(benchmark::State& state) {
  ensure_store(static_cast<std::size_t>(state.range(0)));
  Json meta = olmex::db::collection->get({.ids = std::vector<std::string>{first_id}})["metadatas"][0];
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    meta["importance"] = 1 + n++ % 10;
    olmex::db::collection->update({.ids = {first_id}, .metadatas = std::vector<Json>{meta}});
    state.ResumeTiming();
    benchmark::DoNotOptimize(reply(olmex::memory::memory_stats, Json::object()));
  }
}

void BM_Graph500(benchmark::State& state) {
  ensure_store(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(olmex::graph_view::build_text(std::nullopt, 500));
}
void BM_Graph2000(benchmark::State& state) {
  ensure_store(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(olmex::graph_view::build_text(std::nullopt, 2'000));
}
void BM_List200(benchmark::State& state) { run(state, olmex::memory::memory_list, {{"limit", 200}}); }

// Every benchmark at 10,000 memories, then every one at 100,000, so that each store is made once;
// each tool's ratio to memory_get at that size, and its cost at 100,000 to its cost at 10,000.
[[maybe_unused]] const bool registered = [] {
  using Body = void (*)(benchmark::State&);
  const std::vector<std::pair<std::string, Body>> tools = {
      {"BM_MemoryList", BM_MemoryList},         {"BM_MemoryListProject20", BM_MemoryListProject20},
      {"BM_Passport", BM_Passport},             {"BM_Timeline", BM_Timeline},
      {"BM_WhatsUp", BM_WhatsUp},               {"BM_ProjectContext", BM_ProjectContext},
      {"BM_StatsAfterWrite", BM_StatsAfterWrite}, {"BM_ProjectList", BM_ProjectList}};
  for (const long size : {10'000L, 100'000L}) {
    const std::string at = "/" + std::to_string(size);
    benchmark::RegisterBenchmark("BM_MemoryGet", BM_MemoryGet)->Arg(size)->Unit(benchmark::kMillisecond);
    for (const auto& [name, body] : tools) {
      benchmark::RegisterBenchmark(name.c_str(), body)->Arg(size)->Unit(benchmark::kMillisecond);
      olmex::bench::ratio_pairs().emplace_back(name + at, "BM_MemoryGet" + at);
    }
    for (const auto& [name, body] : std::vector<std::pair<std::string, Body>>{
             {"BM_List200", BM_List200}, {"BM_Graph500", BM_Graph500}, {"BM_Graph2000", BM_Graph2000}}) {
      benchmark::RegisterBenchmark(name.c_str(), body)->Arg(size)->Unit(benchmark::kMillisecond);
    }
    olmex::bench::ratio_pairs().emplace_back("BM_Graph2000" + at, "BM_List200" + at);
  }
  for (const auto& [name, body] : tools) {
    olmex::bench::ratio_pairs().emplace_back(name + "/100000", name + "/10000");
  }
  return true;
}();

}  // namespace

OLMEX_BENCH_MAIN();
