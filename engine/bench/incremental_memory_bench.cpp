// What a memory stored one at a time costs a process, against the same memories loaded at once.
//
// Each case runs in a process of its own, so that one case's heap does not colour the next:
//   - the table index alone, filled by one upsert per memory (as the tools store them, each
//     followed by a stamp of some earlier row's last access, a metadata-only rewrite) or by one
//     upsert_all of every row (as a table load does);
//   - a collection on a database file: loaded from a file another process filled; storing the
//     memories itself one by one; or following another process that stores them one by one.
// Each reports per memory: the index's parts as it counts them (row blocks and typed columns,
// vector matrix, text index), the bytes the stem cache counts (the searches between stores fill
// it, the table load does not), the heap handed out (mallinfo2's in-use bytes), the heap the
// allocator holds from the system beyond that (free pieces and slack), and the resident growth
// once the allocator has trimmed. OLMEX_BENCH_MEMORIES sets the count (default 10,000).
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "memory_corpus.hpp"
#include "olmex_core/base/config.hpp"
#include "olmex_core/storage/index.hpp"
#include "olmex_core/storage/lexical.hpp"
#include "olmex_core/storage/store.hpp"
#include "ratio.hpp"
#include "request_process.hpp"

namespace {

using olmex::Json;
using olmex::vault::index::Row;
using olmex::vault::index::TableIndex;

const std::size_t kMemories = [] {
  const char* size = std::getenv("OLMEX_BENCH_MEMORIES");
  return size ? static_cast<std::size_t>(std::stoull(size)) : std::size_t{10'000};
}();

// Every this many stores, one earlier row is read (its last access stamped).
constexpr std::size_t kStampEvery = 2;

long resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// The allocator's and the system's view of the process at one moment, after a trim.
struct Heap {
  double in_use = 0;  // bytes handed out
  double held = 0;    // bytes taken from the system (arenas and mapped blocks)
  double resident = 0;
  double stem_cache = 0;  // bytes the stem cache counts against its bound

  static Heap now() {
    ::malloc_trim(0);
    const auto info = ::mallinfo2();
    return {static_cast<double>(info.uordblks + info.hblkhd),
            static_cast<double>(info.arena + info.hblkhd), static_cast<double>(resident_bytes()),
            static_cast<double>(olmex::vault::text::stem_cache_size().bytes)};
  }
};

// What one case measured, per memory.
struct Figures {
  double rows = 0, vectors = 0, text_index = 0;  // the index's own count (0: not reachable)
  double stem_cache = 0;
  double heap_used = 0, heap_slack = 0, resident = 0;
};

Figures per_memory(const Heap& before, const Heap& after, const TableIndex::Footprint& parts) {
  const auto n = static_cast<double>(kMemories);
  const double used = after.in_use - before.in_use;
  return {static_cast<double>(parts.rows) / n, static_cast<double>(parts.vectors) / n,
          static_cast<double>(parts.text_index) / n, (after.stem_cache - before.stem_cache) / n, used / n,
          (after.held - before.held - used) / n, (after.resident - before.resident) / n};
}

// Runs `measure` in a child process and returns its figures; the child's heap starts as this
// process's does, so only what `measure` adds is counted.
Figures in_child(const std::function<Figures()>& measure) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) throw std::runtime_error("pipe failed");
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    ::close(pipe_ends[0]);
    Figures figures;
    // A thread of its own: no connection inherited from the parent's threads.
    std::thread([&] { figures = measure(); }).join();
    const bool sent = ::write(pipe_ends[1], &figures, sizeof figures) == sizeof figures;
    ::_exit(sent ? 0 : 1);
  }
  ::close(pipe_ends[1]);
  Figures figures;
  const bool read = ::read(pipe_ends[0], &figures, sizeof figures) == sizeof figures;
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!read || !WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("measuring process failed");
  return figures;
}

void report(benchmark::State& state, const Figures& f) {
  state.counters["rows_B/memory"] = f.rows;
  state.counters["vectors_B/memory"] = f.vectors;
  state.counters["text_index_B/memory"] = f.text_index;
  state.counters["stem_cache_B/memory"] = f.stem_cache;
  state.counters["heap_used_B/memory"] = f.heap_used;
  state.counters["heap_slack_B/memory"] = f.heap_slack;
  state.counters["resident_B/memory"] = f.resident;
}

std::string memory_id(std::size_t i) {
  char id[48];
  std::snprintf(id, sizeof id, "%08zx-0000-4000-8000-%012zx", i * 2654435761u % 4294967296u, i);
  return id;
}

// A text of 12 to 40 words drawn evenly from the word list, as the soak's clients write them:
// most words of a new memory are new to the text index.
std::string even_text(const std::vector<std::string>& words, std::mt19937_64& rng) {
  std::string text;
  for (auto w = 12 + rng() % 29; w > 0; --w) {
    text += words[rng() % words.size()];
    text += ' ';
  }
  return text;
}

// The rows of the benchmark, the same in every case. OLMEX_BENCH_TEXTS=zipf draws their words
// by a Zipf-like law instead.
std::vector<Row> corpus_rows() {
  olmex::bench::Corpus corpus;
  const char* texts = std::getenv("OLMEX_BENCH_TEXTS");
  const bool zipf = texts && std::string(texts) == "zipf";
  const std::vector<std::string> words = olmex::bench::word_list();
  std::mt19937_64 rng(2207);
  std::vector<Row> rows;
  rows.reserve(kMemories);
  for (std::size_t i = 0; i < kMemories; ++i) {
    std::string text = zipf ? corpus.text() : even_text(words, rng);
    rows.push_back({memory_id(i), std::move(text), corpus.metadata(i), corpus.vector()});
  }
  return rows;
}

// A metadata-only rewrite of an earlier row, as a read's stamp of last access brings it.
Row stamped(const Row& row, std::size_t round) {
  Row copy = row;
  copy.meta["last_accessed_at"] = "2026-12-17T11:" + std::to_string(10 + round % 50) + ":00+00:00";
  return copy;
}

// Runs one case in a process of its own on a fresh home and reports its figures.
void run_case(benchmark::State& state, const std::function<Figures()>& measure) {
  for (auto _ : state) {
    olmex::bench::fresh_home();
    report(state, in_child(measure));
  }
}

void BM_IndexLoadedAtOnce(benchmark::State& state) {
  run_case(state, [] {
    const std::vector<Row> rows = corpus_rows();
    const Heap before = Heap::now();
    // The rows handed over, and freed inside the call, as a load frees the rows it read.
    std::vector<Row> given = rows;
    TableIndex index;
    index.upsert_all(std::move(given));
    return per_memory(before, Heap::now(), index.footprint());
  });
}

void BM_IndexStoredOneByOne(benchmark::State& state) {
  run_case(state, [] {
    const std::vector<Row> rows = corpus_rows();
    const Heap before = Heap::now();
    TableIndex index;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      index.upsert(rows[i]);
      if (i % kStampEvery == 0) {
        // The reads between stores: what they allocate is freed at once.
        benchmark::DoNotOptimize(index.lexical(rows[i].document.substr(0, 40), 10, nullptr));
        benchmark::DoNotOptimize(index.matching(nullptr).size());
        std::vector<Row> one;
        one.push_back(stamped(rows[i / 2], i));
        index.upsert_all(std::move(one));
      }
    }
    return per_memory(before, Heap::now(), index.footprint());
  });
}

// The corpus as collection records, one memory each.
olmex::store::Records record(const Row& row) {
  olmex::store::Records one;
  one.ids = {row.id};
  one.documents.emplace(1, row.document);
  one.metadatas.emplace(1, row.meta);
  one.embeddings.emplace(1, row.emb);
  return one;
}

// Another process that stores the corpus in the home made before it: the next memory at each
// request 'n', all of them at 'a'.
class Writer {
 public:
  explicit Writer(const std::vector<Row>& rows)
      : process_([&rows, next = std::size_t{0}](char request) mutable {
          static olmex::store::SqliteCollection collection("memories", olmex::config::db_path());
          if (request == 'a') {
            for (const auto& row : rows) collection.add(record(row));
          } else {
            collection.add(record(rows[next++]));
          }
        }) {}
  void ask(char request) { process_.ask(request); }

 private:
  olmex::bench::RequestProcess process_;
};

// The reads that come between stores, as the tools make them: a listing, a search, and one
// earlier memory fetched with its last access stamped. What they allocate is freed at once, but
// it is allocated between the blocks that the stores keep.
void read_and_stamp(olmex::store::SqliteCollection& collection, const Row& row, std::size_t round) {
  benchmark::DoNotOptimize(collection.get({.limit = 50}));
  benchmark::DoNotOptimize(collection.query({.query_embeddings = {*row.emb}, .n_results = 10, .query_text = row.document.substr(0, 40)}));
  benchmark::DoNotOptimize(collection.get({.ids = std::vector<std::string>{row.id}}));
  olmex::store::Records stamp;
  stamp.ids = {row.id};
  stamp.metadatas.emplace(1, stamped(row, round).meta);
  collection.update(stamp);
}

void BM_CollectionLoadedFromFile(benchmark::State& state) {
  run_case(state, [] {
    const std::vector<Row> rows = corpus_rows();
    Writer writer(rows);
    writer.ask('a');
    const Heap before = Heap::now();
    olmex::store::SqliteCollection collection("memories", olmex::config::db_path());
    benchmark::DoNotOptimize(collection.count());
    return per_memory(before, Heap::now(), {});
  });
}

// The memories stored one at a time by this process, or by another one that this process
// follows, with reads between the stores. The index's parts are not reachable from outside the
// collection: only the heap is measured.
void stored_one_by_one(benchmark::State& state, bool by_another_process) {
  run_case(state, [by_another_process] {
    const std::vector<Row> rows = corpus_rows();
    std::optional<Writer> writer;
    if (by_another_process) writer.emplace(rows);
    const Heap before = Heap::now();
    olmex::store::SqliteCollection collection("memories", olmex::config::db_path());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (writer) {
        writer->ask('n');
        benchmark::DoNotOptimize(collection.count());
      } else {
        collection.add(record(rows[i]));
      }
      if (i % kStampEvery == 0) read_and_stamp(collection, rows[i / 2], i);
    }
    return per_memory(before, Heap::now(), {});
  });
}

void BM_CollectionStoringOneByOne(benchmark::State& state) { stored_one_by_one(state, false); }
void BM_CollectionFollowingAnotherWriter(benchmark::State& state) { stored_one_by_one(state, true); }

BENCHMARK(BM_IndexLoadedAtOnce)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexStoredOneByOne)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CollectionLoadedFromFile)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CollectionStoringOneByOne)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CollectionFollowingAnotherWriter)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

OLMEX_BENCH_MAIN();
