// A smart store into 10,000 memories (fake embedder), on its one write transaction, against the
// same steps each on its own transaction (the near-duplicate and contradiction checks outside any
// write, then the row), in the same run. Reports the store's median time and the median time one
// store holds the database's write lock.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "olmex_core/base/config.hpp"
#include "olmex_core/base/helpers.hpp"
#include "olmex_core/base/ids.hpp"
#include "olmex_core/model/embedder.hpp"
#include "olmex_core/storage/db.hpp"
#include "olmex_core/storage/lexical.hpp"
#include "olmex_core/storage/store.hpp"
#include "olmex_core/tools/duplicates.hpp"
#include "olmex_core/tools/memory.hpp"
#include "ratio.hpp"
#include "tests/fake_embedder.hpp"

namespace {

namespace fs = std::filesystem;
using olmex::Json;

constexpr int kMemories = 10'000;

// A data folder holding kMemories notes, shared by both benchmarks of the run.
struct Store {
  fs::path folder;
  std::shared_ptr<olmex::testing::FakeEmbedder> fake =
      std::make_shared<olmex::testing::FakeEmbedder>();

  Store() {
    std::string pattern = (fs::temp_directory_path() / "olmex-bench-XXXXXX").string();
    folder = ::mkdtemp(pattern.data());
    ::setenv("OLMEX_HOME", folder.c_str(), 1);
    spdlog::set_level(spdlog::level::warn);
    olmex::vault::text::load_stop_words(
        fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "vault/data/french.stop");
    olmex::embedder::install(fake);
    olmex::store::Records records;
    records.embeddings.emplace();
    records.documents.emplace();
    records.metadatas.emplace();
    const std::string now = olmex::helpers::now_iso();
    for (int i = 0; i < kMemories; ++i) {
      const std::string text = "Souvenir numéro " + std::to_string(i) + " sur le jardin et la maison.";
      records.ids.push_back(olmex::new_uuid());
      records.embeddings->push_back(fake->embed(text, "query"));
      records.documents->push_back(text);
      records.metadatas->push_back(olmex::helpers::serialize_meta(
          Json{{"type", "note"}, {"project", "bench"}, {"tags", Json::array()}, {"importance", 5},
               {"created_at", now}, {"updated_at", now}, {"last_accessed_at", now},
               {"archived", false}, {"confirmations", 1}}));
    }
    olmex::db::collection->add(records);
  }
  ~Store() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

Store& shared_store() {
  static Store store;
  return store;
}

double median_us(std::vector<double> values) {
  if (values.empty()) return 0;
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

// Runs `one(i)` per iteration, timing each, and reports the medians of the store and of the
// longest write-lock hold within it.
template <typename One>
void measure(benchmark::State& state, One one) {
  shared_store();
  std::vector<double> store_us, lock_us;
  static int next = 0;
  for (auto _ : state) {
    olmex::store::reset_write_lock_time();
    const auto start = std::chrono::steady_clock::now();
    one(next++);
    const auto end = std::chrono::steady_clock::now();
    store_us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    lock_us.push_back(static_cast<double>(olmex::store::write_lock_time().longest_ns) / 1000.0);
  }
  state.counters["store_p50_us"] = median_us(store_us);
  state.counters["lock_p50_us"] = median_us(lock_us);
}

// A text no other iteration of either benchmark stores.
std::string text_of(std::string_view road, int i) {
  return "Nouvelle note " + std::string(road) + std::to_string(i) + " : le portail est vert.";
}

void BM_SmartStore(benchmark::State& state) {
  measure(state, [](int i) {
    olmex::memory::memory_store(
        {{"content", text_of("b", i)}, {"type", "note"}, {"project", "bench"}});
  });
}

// The same checks and row, each step on its own: no transaction spans the checks and the write.
void BM_StoreStepByStep(benchmark::State& state) {
  measure(state, [](int i) {
    const std::string text = text_of("a", i);
    const auto embedding = olmex::embedder::embed(text);
    auto memories = olmex::db::collection.get();
    const double threshold = olmex::config::current().DEDUP_THRESHOLD;
    const Json similar = olmex::search::find_similar(*memories, embedding, "bench", "note", threshold);
    const Json warnings =
        olmex::search::detect_contradictions(*memories, embedding, "bench", "note", text);
    benchmark::DoNotOptimize(similar);
    benchmark::DoNotOptimize(warnings);
    const std::string id = olmex::new_uuid();
    const std::string now = olmex::helpers::now_iso();
    memories->add({.ids = {id},
                   .embeddings = std::vector<olmex::store::Embedding>{embedding},
                   .documents = std::vector<std::optional<std::string>>{text},
                   .metadatas = std::vector<Json>{olmex::helpers::serialize_meta(
                       Json{{"type", "note"}, {"project", "bench"}, {"importance", 5},
                            {"created_at", now}, {"archived", false}})}});
    olmex::db::log_access({id}, "memory_store");
    const Json related = memories->query({.query_embeddings = {embedding}, .n_results = 4,
                                          .where = olmex::helpers::build_where("", "")});
    benchmark::DoNotOptimize(related);
  });
}

BENCHMARK(BM_StoreStepByStep)->Unit(benchmark::kMicrosecond)->Iterations(2000);
BENCHMARK(BM_SmartStore)->Unit(benchmark::kMicrosecond)->Iterations(2000);
OLMEX_BENCH_RATIO(BM_SmartStore, BM_StoreStepByStep);

}  // namespace

OLMEX_BENCH_MAIN();
