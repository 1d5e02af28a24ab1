// Lexical search over 100,000 French-like documents, asked for the top 10, against two
// baselines of the same run: Xapian (BM25 weighting with the same k1 and b, its French stemmer,
// the same stop words, OR queries) and SQLite FTS5 ordered by bm25(); and the time to build the
// BM25 index of such a table.
//
// Documents hold 20 to 60 words drawn from the system's French word list with Zipf-like
// frequencies (rank r weighs 1/r, ranks given by a fixed shuffle); queries hold 1 to 4 words
// drawn the same way. Everything comes from fixed seeds.
#include <malloc.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <xapian.h>

#include "olmex_core/storage/lexical.hpp"
#include "ratio.hpp"

namespace {

namespace fs = std::filesystem;
using olmex::vault::text::BM25;

constexpr std::size_t kDocuments = 100'000;
constexpr std::size_t kQueries = 100;  // every iteration runs them all, for both engines
constexpr long long kTop = 10;
const char* const kWordList = "/usr/share/dict/french";

struct Corpus {
  std::vector<std::string> ids;
  std::vector<std::string> texts;
  std::vector<std::string> queries;
};

class ZipfWords {
 public:
  explicit ZipfWords(std::mt19937_64& rng) {
    std::ifstream in(kWordList);
    if (!in) throw std::runtime_error(std::string("word list missing: ") + kWordList);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) words_.push_back(line);
    }
    std::shuffle(words_.begin(), words_.end(), rng);
    std::vector<double> weights(words_.size());
    for (std::size_t r = 0; r < weights.size(); ++r) weights[r] = 1.0 / static_cast<double>(r + 1);
    pick_ = std::discrete_distribution<std::size_t>(weights.begin(), weights.end());
  }

  std::string text(std::mt19937_64& rng, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
      if (i) out += ' ';
      out += words_[pick_(rng)];
    }
    return out;
  }

 private:
  std::vector<std::string> words_;
  std::discrete_distribution<std::size_t> pick_;
};

const Corpus& corpus() {
  static const Corpus built = [] {
    std::mt19937_64 rng(20260403);
    ZipfWords words(rng);
    Corpus c;
    std::uniform_int_distribution<std::size_t> doc_length(20, 60);
    std::uniform_int_distribution<std::size_t> query_length(1, 4);
    for (std::size_t i = 0; i < kDocuments; ++i) {
      c.ids.push_back("mem-" + std::to_string(i));
      c.texts.push_back(words.text(rng, doc_length(rng)));
    }
    for (std::size_t i = 0; i < kQueries; ++i) c.queries.push_back(words.text(rng, query_length(rng)));
    return c;
  }();
  return built;
}

// The stop-word file sits beside the engine binary, one folder above the benchmarks.
void load_stop_words() {
  const auto exe = fs::read_symlink("/proc/self/exe");
  olmex::vault::text::load_stop_words(exe.parent_path().parent_path() / "vault" / "data" / "french.stop");
}

std::vector<BM25::Document> documents() {
  const Corpus& c = corpus();
  std::vector<BM25::Document> docs;
  docs.reserve(c.ids.size());
  for (std::size_t i = 0; i < c.ids.size(); ++i) docs.push_back({c.ids[i], c.texts[i]});
  return docs;
}

double resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  double size = 0;
  double resident = 0;
  statm >> size >> resident;
  return resident * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// Bytes the program holds on the heap, without what the allocator keeps in reserve.
double heap_bytes() {
  const auto info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd);
}

// Built once, with the process's stem cache still empty, as at the first load of a table.
const BM25& ours() {
  static const BM25 index = [] {
    load_stop_words();
    const auto docs = documents();
    malloc_trim(0);
    const double resident_before = resident_bytes();
    const double heap_before = heap_bytes();
    const auto start = std::chrono::steady_clock::now();
    BM25 built;
    built.add_all(docs);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    malloc_trim(0);  // what the build freed goes back, so that what stays is the index
    const double per_doc = 1.0 / static_cast<double>(docs.size());
    const double heap = heap_bytes() - heap_before;
    const double resident = resident_bytes() - resident_before;
    std::printf("first build of %zu documents (stem cache empty): %.0f ms\n", docs.size(), took.count());
    std::printf("index with the stem cache: heap +%.1f MB (%.0f bytes a document), resident +%.1f MB "
                "(%.0f bytes a document)\n",
                heap / 1048576.0, heap * per_doc, resident / 1048576.0, resident * per_doc);
    return built;
  }();
  return index;
}

void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

// FTS5 in memory over the same texts, accents folded as ours are.
sqlite3* fts5() {
  static sqlite3* const db = [] {
    sqlite3* handle = nullptr;
    check(sqlite3_open(":memory:", &handle), handle);
    check(sqlite3_exec(handle,
                       "CREATE VIRTUAL TABLE docs USING fts5(body, tokenize = 'unicode61 remove_diacritics 2');"
                       "BEGIN;",
                       nullptr, nullptr, nullptr),
          handle);
    sqlite3_stmt* insert = nullptr;
    check(sqlite3_prepare_v2(handle, "INSERT INTO docs(rowid, body) VALUES (?, ?)", -1, &insert, nullptr), handle);
    const Corpus& c = corpus();
    for (std::size_t i = 0; i < c.texts.size(); ++i) {
      sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(i));
      sqlite3_bind_text(insert, 2, c.texts[i].data(), static_cast<int>(c.texts[i].size()), SQLITE_STATIC);
      check(sqlite3_step(insert), handle);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    check(sqlite3_exec(handle, "COMMIT; INSERT INTO docs(docs) VALUES ('optimize');", nullptr, nullptr, nullptr),
          handle);
    return handle;
  }();
  return db;
}

// Time and hits per query beside the time per pass over all queries.
void report(benchmark::State& state, std::size_t hits) {
  const double queries = static_cast<double>(state.iterations() * kQueries);
  state.counters["hits/query"] = static_cast<double>(hits) / queries;
  state.counters["per query"] = benchmark::Counter(queries, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The query's words as an FTS5 OR expression, each word quoted.
std::string fts5_expression(const std::string& query) {
  std::string out;
  std::size_t start = 0;
  while (start < query.size()) {
    const auto end = std::min(query.find(' ', start), query.size());
    std::string word = query.substr(start, end - start);
    std::string quoted = "\"";
    for (char ch : word) quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    if (!out.empty()) out += " OR ";
    out += quoted + "\"";
    start = end + 1;
  }
  return out;
}

void BM_OursSearch(benchmark::State& state) {
  const BM25& index = ours();
  const auto& queries = corpus().queries;
  std::size_t hits = 0;
  for (auto _ : state) {
    for (const auto& query : queries) {
      const auto result = index.search(query, kTop);
      hits += result.size();
      benchmark::DoNotOptimize(result.data());
    }
  }
  report(state, hits);
}

void BM_Fts5Search(benchmark::State& state) {
  sqlite3* db = fts5();
  std::vector<std::string> expressions;
  for (const auto& query : corpus().queries) expressions.push_back(fts5_expression(query));
  sqlite3_stmt* select = nullptr;
  check(sqlite3_prepare_v2(db, "SELECT rowid FROM docs WHERE docs MATCH ? ORDER BY bm25(docs) LIMIT 10", -1,
                           &select, nullptr),
        db);
  std::size_t hits = 0;
  for (auto _ : state) {
    for (const auto& expression : expressions) {
      sqlite3_bind_text(select, 1, expression.data(), static_cast<int>(expression.size()), SQLITE_STATIC);
      int rc = 0;
      while ((rc = sqlite3_step(select)) == SQLITE_ROW) {
        benchmark::DoNotOptimize(sqlite3_column_int64(select, 0));
        ++hits;
      }
      check(rc, db);
      sqlite3_reset(select);
    }
  }
  sqlite3_finalize(select);
  report(state, hits);
}

// Xapian over the same texts, accents folded as ours are, in a database of its own on disk (its
// pages in the file cache once built).
struct XapianSide {
  std::string folder;
  Xapian::Database db;
  Xapian::SimpleStopper stopper;
  Xapian::Stem stem{"french"};
};

void build_xapian(XapianSide& x);

XapianSide& xapian() {
  static XapianSide side;
  static const bool built = (build_xapian(side), true);
  (void)built;
  return side;
}

void build_xapian(XapianSide& x) {
  {
    load_stop_words();
    std::string pattern = (fs::temp_directory_path() / "olmex-xapian-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    x.folder = pattern;
    std::atexit([] { fs::remove_all(xapian().folder); });
    for (const auto& word : olmex::vault::text::stop_words()) x.stopper.add(word);
    Xapian::WritableDatabase writable(x.folder, Xapian::DB_CREATE_OR_OVERWRITE);
    Xapian::TermGenerator generator;
    generator.set_stemmer(x.stem);
    generator.set_stopper(&x.stopper);
    generator.set_stemming_strategy(Xapian::TermGenerator::STEM_ALL);
    const Corpus& c = corpus();
    for (std::size_t i = 0; i < c.texts.size(); ++i) {
      Xapian::Document doc;
      generator.set_document(doc);
      generator.index_text(olmex::vault::text::unaccent(c.texts[i]));
      doc.add_value(0, c.ids[i]);
      writable.add_document(doc);
    }
    writable.commit();
    writable.close();
    x.db = Xapian::Database(x.folder);
  }
}

Xapian::Query xapian_query(XapianSide& x, const std::string& text) {
  Xapian::QueryParser parser;
  parser.set_stemmer(x.stem);
  parser.set_stopper(&x.stopper);
  parser.set_stemming_strategy(Xapian::QueryParser::STEM_ALL);
  parser.set_default_op(Xapian::Query::OP_OR);
  return parser.parse_query(olmex::vault::text::unaccent(text));
}

void BM_XapianSearch(benchmark::State& state) {
  XapianSide& x = xapian();
  Xapian::Enquire enquire(x.db);
  enquire.set_weighting_scheme(Xapian::BM25Weight(1.2, 0, 1, 0.75, 0));
  const BM25& index = ours();
  std::size_t hits = 0;
  std::size_t same = 0;
  for (const auto& query : corpus().queries) {
    enquire.set_query(xapian_query(x, query));
    std::vector<std::string> theirs;
    const Xapian::MSet top = enquire.get_mset(0, kTop);
    for (auto it = top.begin(); it != top.end(); ++it) theirs.push_back(it.get_document().get_value(0));
    std::vector<std::string> ours_top;
    for (const auto& [id, score] : index.search(query, kTop)) ours_top.push_back(id);
    std::sort(theirs.begin(), theirs.end());
    std::sort(ours_top.begin(), ours_top.end());
    same += theirs == ours_top;
  }
  state.counters["same_top10_share"] = static_cast<double>(same) / static_cast<double>(kQueries);
  std::vector<Xapian::Query> queries;
  for (const auto& query : corpus().queries) queries.push_back(xapian_query(x, query));
  for (auto _ : state) {
    for (const auto& query : queries) {
      enquire.set_query(query);
      const Xapian::MSet top = enquire.get_mset(0, kTop);
      hits += top.size();
      for (auto it = top.begin(); it != top.end(); ++it) benchmark::DoNotOptimize(*it);
    }
  }
  report(state, hits);
}

// Building the index of a whole table at once, as a reload does.
void BM_BuildAddAll(benchmark::State& state) {
  load_stop_words();
  const auto docs = documents();
  for (auto _ : state) {
    auto index = std::make_unique<BM25>();
    index->add_all(docs);
    benchmark::DoNotOptimize(index->size());
    state.PauseTiming();  // a reload frees the former index after installing the new one
    index.reset();
    state.ResumeTiming();
  }
}

// The same documents added one call at a time.
void BM_BuildAddEach(benchmark::State& state) {
  load_stop_words();
  const auto docs = documents();
  for (auto _ : state) {
    BM25 index;
    for (const auto& doc : docs) index.add(doc.id, doc.text);
    benchmark::DoNotOptimize(index.size());
  }
}

BENCHMARK(BM_OursSearch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fts5Search)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XapianSearch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildAddAll)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BuildAddEach)->Unit(benchmark::kMillisecond)->Iterations(2);

OLMEX_BENCH_RATIO(BM_OursSearch, BM_XapianSearch);
OLMEX_BENCH_RATIO(BM_OursSearch, BM_Fts5Search);

}  // namespace

OLMEX_BENCH_MAIN();
