// Full reload of a 100,000-memory collection after another process's write, with the time of
// each stage (reading the rows, decoding them, tokenising and indexing the texts), and the
// resident memory that the loaded collection takes per memory.
//
// Memories hold 20 to 60 words of the system's French word list, ranks drawn log-uniformly
// (a Zipf-like law), a 384-value vector and the metadata map of a stored memory.
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "olmex_core/storage/collection.hpp"
#include "olmex_core/storage/index.hpp"
#include "olmex_core/storage/lexical.hpp"
#include "olmex_core/storage/store.hpp"
#include "memory_corpus.hpp"
#include "ratio.hpp"
#include "request_process.hpp"

namespace {

namespace fs = std::filesystem;
using olmex::Json;

// OLMEX_BENCH_MEMORIES sets another table size, to see how the figures grow with it.
const std::size_t kMemories = [] {
  const char* size = std::getenv("OLMEX_BENCH_MEMORIES");
  return size ? static_cast<std::size_t>(std::stoull(size)) : std::size_t{100'000};
}();
constexpr std::size_t kDimension = 384;

Json memory_metadata(std::mt19937_64& rng, std::size_t i) {
  const std::string day = "2026-0" + std::to_string(1 + i % 9) + "-1" + std::to_string(i % 10);
  return Json{{"type", "note"},
              {"project", "projet-" + std::to_string(i % 40)},
              {"tags", "[\"tag" + std::to_string(rng() % 200) + "\", \"tag" + std::to_string(rng() % 200) + "\"]"},
              {"importance", static_cast<int>(1 + rng() % 10)},
              {"created_at", day + "T08:00:00+00:00"},
              {"updated_at", day + "T09:00:00+00:00"},
              {"content_updated_at", day + "T09:00:00+00:00"},
              {"last_accessed_at", day + "T10:00:00+00:00"},
              {"spoken_at", "le 12 mars à 9 h"},
              {"related_ids", "[]"},
              {"archived", false},
              {"confirmations", 0},
              {"status", "active"},
              {"sensitivity", "normal"},
              {"source", "assistant"}};
}

fs::path bench_folder;

// The database file of the benchmark, written once per run (the stop words loaded with it) and
// removed at exit; OLMEX_BENCH_DATABASE names an existing one to measure instead (a data folder's
// olmex.sqlite), left as it is but for the writer's tag changes of its first row.
const fs::path& database() {
  static const fs::path file = [] {
    if (const char* given = std::getenv("OLMEX_BENCH_DATABASE")) {
      olmex::vault::text::load_stop_words(fs::read_symlink("/proc/self/exe").parent_path().parent_path() /
                                          "vault/data/french.stop");
      return fs::path(given);
    }
    std::string pattern = (fs::temp_directory_path() / "olmex-reload-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    bench_folder = pattern;
    std::atexit([] { fs::remove_all(bench_folder); });
    const fs::path path = bench_folder / "olmex.sqlite";
    const auto words = olmex::bench::word_list();
    std::mt19937_64 rng(1103);
    std::uniform_real_distribution<double> unit;
    std::uniform_int_distribution<int> length(20, 60);
    std::normal_distribution<float> gauss;
    const double log_words = std::log(static_cast<double>(words.size()));

    auto& c = olmex::store::connect(path);
    olmex::store::Write write(c, "memories");
    auto insert = c.prepare("INSERT INTO memories (id, document, embedding, metadata) VALUES (?1, ?2, ?3, ?4)");
    std::vector<float> vector(kDimension);
    for (std::size_t i = 0; i < kMemories; ++i) {
      std::string text;
      for (int w = length(rng); w > 0; --w) {
        const auto rank = static_cast<std::size_t>(std::exp(unit(rng) * log_words)) - 1;
        text += words[std::min(rank, words.size() - 1)];
        text += ' ';
      }
      for (auto& v : vector) v = gauss(rng);
      const std::string blob = olmex::store::encode_embedding(vector);
      char id[40];
      std::snprintf(id, sizeof id, "%08zx-0000-4000-8000-%012zx", i * 2654435761u % 4294967296u, i);
      insert.bind(1, id).bind(2, text).bind_blob(3, blob.data(), blob.size());
      insert.bind(4, olmex::store::encode_metadata(memory_metadata(rng, i)));
      insert.run();
      insert.reset();
    }
    write.commit();
    olmex::vault::text::load_stop_words(fs::read_symlink("/proc/self/exe").parent_path().parent_path() /
                                        "vault/data/french.stop");
    return path;
  }();
  return file;
}

// Another process that writes on request: it changes one memory's tags in a counted
// transaction on a connection of its own. It is started before the collection loads.
class Writer {
 public:
  Writer()
      : process_((database(),  // made before the fork, so that both processes share the file
                  [round = 0](char) mutable {
                    auto& c = olmex::store::connect(database());
                    olmex::store::Write write(c, "memories");
                    c.prepare("UPDATE memories SET metadata = json_set(metadata, '$.tags', ?1) WHERE rowid = 1")
                        .bind(1, "[\"round" + std::to_string(++round) + "\"]")
                        .run();
                    write.commit();
                  })) {}

  void write() { process_.ask('w'); }

 private:
  olmex::bench::RequestProcess process_;
};

long resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

void BM_ResidentMemory(benchmark::State& state) {
  database();
  for (auto _ : state) {
    ::malloc_trim(0);
    const long before = resident_bytes();
    olmex::store::SqliteCollection collection("memories", database());
    const auto n = static_cast<double>(collection.count());
    ::malloc_trim(0);
    const long loaded = resident_bytes();
    // The first dense search adds the matrix of normalised vectors.
    benchmark::DoNotOptimize(collection.query(
        {.query_embeddings = {std::vector<float>(kDimension, 1.0f)}, .n_results = 1}));
    ::malloc_trim(0);
    const long searched = resident_bytes();
    state.counters["loaded_B/memory"] = static_cast<double>(loaded - before) / n;
    state.counters["searched_B/memory"] = static_cast<double>(searched - before) / n;
  }
}

// Where the memory of a loaded index goes, per memory: the row blocks (ids, texts, packed
// metadata and their bookkeeping), the vector matrix (reserved) and the text index (estimated)
// as the index counts them, and what is left of the resident growth once the rows read to build
// it are freed: allocator overhead and the heap the freed rows leave in pieces (the heap in use
// as the allocator counts it tells the two apart).
void BM_IndexFootprint(benchmark::State& state) {
  database();
  for (auto _ : state) {
    ::malloc_trim(0);
    const long before = resident_bytes();
    const auto heap_before = ::mallinfo2().uordblks;
    std::vector<olmex::vault::index::Row> rows =
        olmex::store::read_rows(olmex::store::connect(database()), "memories");
    std::size_t texts = 0;
    for (const auto& row : rows) texts += row.document.size();
    olmex::vault::index::TableIndex index;
    index.upsert_all(std::move(rows));
    rows = {};
    ::malloc_trim(0);
    const long after = resident_bytes();
    const auto parts = index.footprint();
    const auto n = static_cast<double>(index.size());
    state.counters["total_B/memory"] = static_cast<double>(after - before) / n;
    // What the allocator counts as handed out: the rest beyond it is heap in pieces.
    state.counters["heap_used_B/memory"] = static_cast<double>(::mallinfo2().uordblks - heap_before) / n;
    state.counters["rows_B/memory"] = static_cast<double>(parts.rows) / n;
    state.counters["text_B/memory"] = static_cast<double>(texts) / n;
    state.counters["vectors_B/memory"] = static_cast<double>(parts.vectors) / n;
    state.counters["text_index_B/memory"] = static_cast<double>(parts.text_index) / n;
    state.counters["rest_B/memory"] =
        (static_cast<double>(after - before) - static_cast<double>(parts.rows + parts.vectors + parts.text_index)) / n;
  }
}

// Each iteration times the refresh that follows another process's write, `pause` after the
// last: a whole reload of the table, or (`whole` false) the reading of what changed.
void reload_after_writes(benchmark::State& state, std::chrono::seconds pause, bool whole = true) {
  Writer writer;
  olmex::store::SqliteCollection collection("memories", database());
  collection.set_whole_reloads(whole);
  collection.count();
  for (auto _ : state) {
    state.PauseTiming();
    std::this_thread::sleep_for(pause);
    writer.write();
    state.ResumeTiming();
    benchmark::DoNotOptimize(collection.count());
  }
}

// Writes come seconds apart in use: the former index has been freed by then.
void BM_FullReload(benchmark::State& state) { reload_after_writes(state, std::chrono::seconds(2)); }

// Writes with no pause: a reload may wait until the table that the previous one replaced has
// been freed, which bounds the memory that quick writers can make us hold.
void BM_FullReloadBackToBack(benchmark::State& state) {
  reload_after_writes(state, std::chrono::seconds(0));
}

// What a foreign write costs now: only the rows it stamped are read and patched in.
void BM_RefreshAfterOneWrite(benchmark::State& state) {
  reload_after_writes(state, std::chrono::seconds(0), /*whole=*/false);
}

// The same followed by the first dense search, which finds its matrix still in place.
void BM_RefreshThenDenseSearch(benchmark::State& state) {
  Writer writer;
  olmex::store::SqliteCollection collection("memories", database());
  const olmex::store::QueryArgs query{.query_embeddings = {std::vector<float>(kDimension, 1.0f)},
                                      .n_results = 10, .min_similarity = -1.0};
  collection.query(query);
  for (auto _ : state) {
    state.PauseTiming();
    writer.write();
    state.ResumeTiming();
    benchmark::DoNotOptimize(collection.query(query));
  }
}

// Stage 1: the rows' columns copied out of SQLite, nothing decoded.
void BM_StageReadColumns(benchmark::State& state) {
  auto& c = olmex::store::connect(database());
  for (auto _ : state) {
    auto select = c.prepare("SELECT id, document, embedding, metadata FROM memories");
    std::size_t bytes = 0;
    while (select.step()) {
      const std::string id = select.text(0), document = select.text(1), metadata = select.text(3);
      const std::string blob(select.blob(2));
      bytes += id.size() + document.size() + metadata.size() + blob.size();
    }
    benchmark::DoNotOptimize(bytes);
  }
}

// Stages 1 and 2: rows read and decoded (metadata parsed, vectors decoded).
void BM_StageReadAndDecode(benchmark::State& state) {
  auto& c = olmex::store::connect(database());
  for (auto _ : state) {
    auto rows = olmex::store::read_rows(c, "memories");
    benchmark::DoNotOptimize(rows.data());
    state.PauseTiming();
    rows = {};
    state.ResumeTiming();
  }
}

// Stage 3 alone, on one thread: the texts tokenised and stemmed.
void BM_StageTokeniseOneThread(benchmark::State& state) {
  const auto rows = olmex::store::read_rows(olmex::store::connect(database()), "memories");
  for (auto _ : state) {
    std::size_t tokens = 0;
    for (const auto& row : rows) tokens += olmex::vault::text::tokens(row.document).size();
    benchmark::DoNotOptimize(tokens);
  }
}

// Stage 3 as the reload runs it: the table index built from decoded rows (texts tokenised on
// several threads, BM25 postings, rows stored).
void BM_StageBuildIndex(benchmark::State& state) {
  const auto rows = olmex::store::read_rows(olmex::store::connect(database()), "memories");
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = rows;
    state.ResumeTiming();
    olmex::vault::index::TableIndex index;
    index.upsert_all(std::move(copy));
    benchmark::DoNotOptimize(index.size());
    state.PauseTiming();
    index = {};
    state.ResumeTiming();
  }
}

// Part of stage 3: the BM25 index of the texts alone.
void BM_StageBM25Only(benchmark::State& state) {
  const auto rows = olmex::store::read_rows(olmex::store::connect(database()), "memories");
  std::vector<olmex::vault::text::BM25::Document> documents;
  for (const auto& row : rows) documents.push_back({row.id, row.document});
  for (auto _ : state) {
    olmex::vault::text::BM25 bm25;
    bm25.add_all(documents);
    benchmark::DoNotOptimize(bm25.size());
    state.PauseTiming();
    bm25 = olmex::vault::text::BM25();
    state.ResumeTiming();
  }
}

// Stage 4: the former index dropped once the new one is installed.
void BM_StageDropFormerIndex(benchmark::State& state) {
  const auto rows = olmex::store::read_rows(olmex::store::connect(database()), "memories");
  for (auto _ : state) {
    state.PauseTiming();
    olmex::vault::index::TableIndex index;
    index.upsert_all(rows);
    state.ResumeTiming();
    index = {};
  }
}

BENCHMARK(BM_ResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexFootprint)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullReload)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullReloadBackToBack)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefreshAfterOneWrite)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefreshThenDenseSearch)->Iterations(20)->Unit(benchmark::kMillisecond);
OLMEX_BENCH_RATIO(BM_RefreshAfterOneWrite, BM_FullReload);
OLMEX_BENCH_RATIO(BM_FullReload, BM_StageReadColumns);
BENCHMARK(BM_StageReadColumns)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StageReadAndDecode)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StageTokeniseOneThread)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StageBuildIndex)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StageBM25Only)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StageDropFormerIndex)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

OLMEX_BENCH_MAIN();
