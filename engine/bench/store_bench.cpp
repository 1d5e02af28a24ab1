// A counted write transaction (BEGIN IMMEDIATE, upsert, counter bump, COMMIT) against a bare
// SQLite insert of the same row in its own transaction, on the same kind of file.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "olmex_core/storage/store.hpp"
#include "ratio.hpp"

namespace {

namespace fs = std::filesystem;

// mkdtemp fills in the X's inside the string itself, so it needs a writable buffer, and it creates
// the folder before returning its name.
fs::path fresh_folder() {
  std::string pattern = (fs::temp_directory_path() / "olmex-bench-XXXXXX").string();
  return ::mkdtemp(pattern.data());
}

const std::string kMetadata = R"({"type": "note", "project": "bench", "importance": 5})";
// 384 floats, the same length as the default EMBED_DIM; encoded once here so that the timed loops
// don't pay for it.
const std::string kEmbedding = olmex::store::encode_embedding(std::vector<float>(384, 0.05f));
constexpr const char* kUpsert =
    "INSERT INTO memories (id, document, embedding, metadata) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT (id) DO UPDATE SET document = excluded.document, "
    "embedding = excluded.embedding, metadata = excluded.metadata";

// Shared by both benchmarks so that they write identical rows. The id comes from i, which only
// grows within a run on a fresh file, so the ON CONFLICT branch is parsed but not taken.
void insert_row(olmex::sqlite::Connection& c, std::int64_t i) {
  c.prepare(kUpsert)
      .bind(1, "m" + std::to_string(i))
      .bind(2, "texte du souvenir numéro " + std::to_string(i))
      .bind_blob(3, kEmbedding.data(), kEmbedding.size())
      .bind(4, kMetadata)
      .run();
}

void BM_CountedWrite(benchmark::State& state) {
  const fs::path folder = fresh_folder();
  auto& c = olmex::store::connect(folder / "olmex.sqlite");
  std::int64_t i = 0;
  for (auto _ : state) {
    olmex::store::Write write(c, "memories");
    insert_row(c, i++);
    write.commit();
  }
  // The store is closed before its folder is deleted; c must not be used after this.
  olmex::store::close_all();
  fs::remove_all(folder);
}

void BM_BareInsert(benchmark::State& state) {
  const fs::path folder = fresh_folder();
  auto& c = olmex::store::connect(folder / "olmex.sqlite");
  std::int64_t i = 0;
  for (auto _ : state) {
    // A plain BEGIN is deferred in SQLite: the write lock is taken at the insert, not here.
    c.exec("BEGIN");
    insert_row(c, i++);
    c.exec("COMMIT");
  }
  olmex::store::close_all();
  fs::remove_all(folder);
}

BENCHMARK(BM_BareInsert);
BENCHMARK(BM_CountedWrite);
OLMEX_BENCH_RATIO(BM_CountedWrite, BM_BareInsert);

}  // namespace

OLMEX_BENCH_MAIN();
