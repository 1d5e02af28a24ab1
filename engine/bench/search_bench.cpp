// The whole search (gate, question vector, hybrid query, ranking, bridge pass, versions, read
// marks, access log, neighbours, level) against the memories collection's bare hybrid query for
// the same question, at 10,000 and at 100,000 memories where one memory in ten states an amount,
// and at 10,000 where none does and where every one does (the fact versions' work, the version
// finder's dense pass included, runs only for results that carry a fact). A stand-in embedder
// gives chosen vectors, so the embedding model is left out on both sides. Prints p50 and p99 per
// call, their ratios, and the mean and median milliseconds of each stopwatch lap of the search.
// Also the read mark that ends a search, on 24 results at 10,000 memories, against the way it was
// once made (the results' whole metadata read, then written back as a metadata update).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "olmex_core/base/config.hpp"
#include "olmex_core/base/helpers.hpp"
#include "olmex_core/model/embedder.hpp"
#include "olmex_core/storage/db.hpp"
#include "olmex_core/storage/lexical.hpp"
#include "olmex_core/tools/faits.hpp"
#include "olmex_core/tools/maintenance.hpp"
#include "olmex_core/tools/search.hpp"
#include "ratio.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kTopics = 1000;  // each memory belongs to one; a question asks about one
constexpr std::size_t kQuestions = 64;
constexpr long long kLimit = 8;        // what the MCP tool asks by default

std::vector<float> unit(std::vector<float> v) {
  double squares = 0;
  for (const float x : v) squares += static_cast<double>(x) * x;
  const double norm = std::sqrt(squares);
  for (float& x : v) x = static_cast<float>(x / norm);
  return v;
}

std::vector<float> gaussian(std::mt19937_64& rng) {
  std::normal_distribution<float> gauss;
  std::vector<float> v(olmex::embedder::DIMENSION);
  for (float& x : v) x = gauss(rng);
  return unit(std::move(v));
}

// Topic centres, and for every text a vector: the centre of a question's topic, else a fixed
// vector drawn from the text.
class BenchEmbedder : public olmex::embedder::Embedder {
 public:
  BenchEmbedder() {
    std::mt19937_64 rng(384);
    for (std::size_t t = 0; t < kTopics; ++t) centres_.push_back(gaussian(rng));
  }
  const std::vector<float>& centre(std::size_t topic) const { return centres_[topic]; }
  void ask(const std::string& question, std::size_t topic) {
    std::lock_guard lock(mutex_);
    questions_[question] = topic;
  }
  olmex::embedder::Vector embed(std::string_view text, std::string_view) override {
    {
      std::lock_guard lock(mutex_);
      const auto found = questions_.find(std::string(text));
      if (found != questions_.end()) return centres_[found->second];
    }
    std::mt19937_64 rng(std::hash<std::string_view>{}(text));
    return gaussian(rng);
  }

 private:
  std::vector<std::vector<float>> centres_;
  std::mutex mutex_;
  std::map<std::string, std::size_t> questions_;
};

const char* const kWords[] = {
    "loyer",  "contrat", "devis",   "réunion", "client",  "facture", "stand",   "traiteur",
    "salon",  "budget",  "équipe",  "projet",  "rapport", "serveur", "version", "planning",
    "voyage", "banque",  "médecin", "école",   "voiture", "jardin",  "cuisine", "bureau"};

// Every data folder this run made, removed at the end.
std::vector<fs::path>& homes() {
  static std::vector<fs::path> all;
  return all;
}

// Which memories state an amount.
enum Facts : long { kOneInTen = 0, kNone = 1, kEvery = 2 };

std::string label(std::size_t n, long facts) {
  static const char* const kinds[] = {"", ", no fact", ", every one a fact"};
  return std::to_string(n) + kinds[facts];
}

struct Store {
  fs::path home;
  std::shared_ptr<BenchEmbedder> embedder;
  std::size_t size = 0;
};

// A data folder holding `n` memories: memory i is of topic i mod kTopics, its vector the topic's
// centre plus noise (similarity about 0.89 to the centre); `facts` tells which state an amount.
Store& store_of(std::size_t n, long facts) {
  static std::map<std::pair<std::size_t, long>, std::unique_ptr<Store>> stores;
  static std::unique_ptr<Store>* current = nullptr;
  auto& slot = stores[{n, facts}];
  if (current == &slot) return *slot;
  olmex::db::reset();
  if (!slot) {
    slot = std::make_unique<Store>();
    std::string pattern = (fs::temp_directory_path() / "olmex-search-bench-XXXXXX").string();
    slot->home = ::mkdtemp(pattern.data());
    homes().push_back(slot->home);
    slot->embedder = std::make_shared<BenchEmbedder>();
    slot->size = n;
  }
  ::setenv("OLMEX_HOME", slot->home.c_str(), 1);
  olmex::embedder::install(slot->embedder);
  current = &slot;
  auto collection = olmex::db::collection.get();
  if (collection->count() == static_cast<std::int64_t>(n)) return *slot;

  std::mt19937_64 rng(n);
  std::uniform_int_distribution<std::size_t> word(0, std::size(kWords) - 1);
  const std::string now = olmex::helpers::now_iso();
  constexpr std::size_t kBatch = 5000;
  for (std::size_t from = 0; from < n; from += kBatch) {
    olmex::store::Records records;
    records.embeddings.emplace();
    records.documents.emplace();
    records.metadatas.emplace();
    for (std::size_t i = from; i < std::min(n, from + kBatch); ++i) {
      const std::size_t topic = i % kTopics;
      std::vector<float> v = gaussian(rng);
      const std::vector<float>& c = slot->embedder->centre(topic);
      for (std::size_t k = 0; k < v.size(); ++k) v[k] = c[k] + 0.5f * v[k];
      std::string text = "Sujet t" + std::to_string(topic) + " :";
      for (int w = 0; w < 12; ++w) text += std::string(" ") + kWords[word(rng)];
      if (facts == kEvery || (facts == kOneInTen && i % 10 == 0)) {
        text += ", montant de " + std::to_string(100 + i % 900) + " €";
      }
      records.ids.push_back("m" + std::to_string(i));
      records.embeddings->push_back(unit(std::move(v)));
      records.documents->push_back(text);
      records.metadatas->push_back(olmex::helpers::serialize_meta(
          {{"type", "note"}, {"project", "p" + std::to_string(topic % 10)},
           {"tags", olmex::Json::array()}, {"importance", 1 + static_cast<int>(i % 10)},
           {"created_at", now}, {"updated_at", now}, {"last_accessed_at", ""},
           {"related_ids", olmex::Json::array()}, {"archived", false}}));
    }
    collection->add(records);
  }
  for (std::size_t q = 0; q < kQuestions; ++q) {
    slot->embedder->ask("question sur le sujet t" + std::to_string(q * 7), q * 7);
  }
  return *slot;
}

std::string question(std::size_t i) { return "question sur le sujet t" + std::to_string((i % kQuestions) * 7); }

double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto at = static_cast<std::size_t>(std::ceil(p * static_cast<double>(samples.size()))) - 1;
  return samples[std::min(at, samples.size() - 1)];
}

struct Figures {
  double p50 = 0, p99 = 0;
};
std::map<std::string, Figures>& figures() {
  static std::map<std::string, Figures> all;
  return all;
}
std::map<std::string, std::map<std::string, double>>& lap_sums() {
  static std::map<std::string, std::map<std::string, double>> all;
  return all;
}
std::map<std::string, std::map<std::string, std::vector<double>>>& lap_samples() {
  static std::map<std::string, std::map<std::string, std::vector<double>>> all;
  return all;
}
std::map<std::string, std::vector<std::string>>& lap_order() {
  static std::map<std::string, std::vector<std::string>> all;
  return all;
}
std::map<std::string, std::size_t>& lap_runs() {
  static std::map<std::string, std::size_t> all;
  return all;
}
std::vector<std::string>& labels() {  // in the order the benchmarks ran
  static std::vector<std::string> all;
  return all;
}

void record(benchmark::State& state, const std::string& name, const std::vector<double>& ms) {
  Figures f{percentile(ms, 0.50), percentile(ms, 0.99)};
  figures()[name] = f;
  state.counters["p50_ms"] = f.p50;
  state.counters["p99_ms"] = f.p99;
}

void BM_MemorySearch(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  store_of(n, state.range(1));
  const std::string key = label(n, state.range(1));
  if (std::find(labels().begin(), labels().end(), key) == labels().end()) labels().push_back(key);
  olmex::search::Clocks clocks;
  clocks.on_laps = [key](const olmex::search::Stopwatch& watch) {
    auto& sums = lap_sums()[key];
    auto& order = lap_order()[key];
    for (const auto& [name, ms] : watch.laps()) {
      if (!sums.contains(name)) order.push_back(name);
      sums[name] += ms;
      lap_samples()[key][name].push_back(ms);
    }
    ++lap_runs()[key];
  };
  for (std::size_t i = 0; i < 4; ++i) olmex::search::memory_search({{"query", question(i)}, {"limit", kLimit}});
  lap_sums()[key].clear();
  lap_samples()[key].clear();
  lap_order()[key].clear();
  lap_runs()[key] = 0;
  std::vector<double> ms;
  std::size_t i = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto reply = olmex::search::memory_search({{"query", question(i++)}, {"limit", kLimit}}, clocks);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    benchmark::DoNotOptimize(reply);
  }
  record(state, "search/" + key, ms);
}

void BM_BareHybridQuery(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Store& s = store_of(n, state.range(1));
  auto collection = olmex::db::collection.get();
  const auto where = olmex::helpers::build_where("", "", true);
  collection->query({.query_embeddings = {s.embedder->embed(question(0), "query")},
                     .n_results = 3 * kLimit, .where = where, .query_text = question(0)});
  std::vector<double> ms;
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string q = question(i++);
    const auto start = Clock::now();
    auto rows = collection->query({.query_embeddings = {s.embedder->embed(q, "query")},
                                   .n_results = 3 * kLimit,
                                   .where = where,
                                   .query_text = q});
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    benchmark::DoNotOptimize(rows);
  }
  record(state, "query/" + label(n, state.range(1)), ms);
}

// The status reading of a megabyte of proposals holding decision words: each decision is
// checked against the proposals around it, so the time follows the text's length.
void BM_StatusOfLongText(benchmark::State& state) {
  std::string text;
  while (text.size() < static_cast<std::size_t>(state.range(0))) text += "price to be confirmed, ";
  for (auto _ : state) benchmark::DoNotOptimize(olmex::faits::classer_statut(text));
}
BENCHMARK(BM_StatusOfLongText)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

void corpus_args(benchmark::internal::Benchmark* b) {
  b->Args({10'000, kOneInTen})->Args({100'000, kOneInTen})->Args({10'000, kNone})->Args({10'000, kEvery});
}
BENCHMARK(BM_BareHybridQuery)->Apply(corpus_args)->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemorySearch)->Apply(corpus_args)->Iterations(200)->Unit(benchmark::kMillisecond);

constexpr std::size_t kMarkedStore = 10'000;
constexpr std::size_t kMarked = 24;

// Results spread over the store, as a search's answers are.
std::vector<std::string> marked_ids() {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < kMarked; ++i) ids.push_back("m" + std::to_string(i * 397 % kMarkedStore));
  return ids;
}

void BM_ReadMark(benchmark::State& state) {
  store_of(kMarkedStore, kOneInTen);
  const std::vector<std::string> ids = marked_ids();
  for (auto _ : state) olmex::maintenance::touch_memories(ids);
}

// The anchor: whole maps read, then written back by a metadata-only update.
void BM_ReadMarkOfWholeMaps(benchmark::State& state) {
  store_of(kMarkedStore, kOneInTen);
  auto collection = olmex::db::collection.get();
  const std::vector<std::string> ids = marked_ids();
  for (auto _ : state) {
    const olmex::Json found =
        collection->get({.ids = ids, .include = std::vector<std::string>{"metadatas"}});
    const std::string stamp = olmex::helpers::now_iso();
    olmex::store::Records records;
    records.metadatas.emplace();
    for (std::size_t i = 0; i < found["ids"].size(); ++i) {
      olmex::Json meta = found["metadatas"][i];
      meta["last_accessed_at"] = stamp;
      records.ids.push_back(found["ids"][i].get<std::string>());
      records.metadatas->push_back(std::move(meta));
    }
    collection->update(records);
  }
}
BENCHMARK(BM_ReadMark)->Iterations(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadMarkOfWholeMaps)->Iterations(2000)->Unit(benchmark::kMillisecond);
OLMEX_BENCH_RATIO(BM_ReadMark, BM_ReadMarkOfWholeMaps);

void print_figures() {
  for (const std::string& key : labels()) {
    const auto s = figures().find("search/" + key);
    const auto q = figures().find("query/" + key);
    if (s == figures().end() || q == figures().end()) continue;
    std::printf("%s memories: search p50 %.3f ms p99 %.3f ms; bare query p50 %.3f ms p99 %.3f ms;"
                " ratio p50 %.2f, p99 %.2f\n",
                key.c_str(), s->second.p50, s->second.p99, q->second.p50, q->second.p99,
                s->second.p50 / q->second.p50, s->second.p99 / q->second.p99);
    std::printf("  mean laps (ms):");
    for (const std::string& name : lap_order()[key]) {
      std::printf(" %s=%.3f", name.c_str(), lap_sums()[key][name] / static_cast<double>(lap_runs()[key]));
    }
    std::printf("\n  p50 laps (ms):");
    for (const std::string& name : lap_order()[key]) {
      std::printf(" %s=%.3f", name.c_str(), percentile(lap_samples()[key][name], 0.50));
    }
    std::printf("\n");
  }
  const auto s10 = figures().find("search/10000"), s100 = figures().find("search/100000");
  const auto q10 = figures().find("query/10000"), q100 = figures().find("query/100000");
  if (s10 != figures().end() && s100 != figures().end() && q10 != figures().end() &&
      q100 != figures().end()) {
    std::printf("growth 10,000 -> 100,000: search p50 x%.2f, bare query p50 x%.2f\n",
                s100->second.p50 / s10->second.p50, q100->second.p50 / q10->second.p50);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The benchmarks sit one folder below the engine binary and its data files.
  olmex::vault::text::load_stop_words(
      fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "vault/data/french.stop");
  // Quiet: a slow search would log its laps on every call.
  olmex::config::Config config = olmex::config::load(olmex::config::process_environment());
  config.SLOW_SEARCH_MS = 1e12;
  olmex::config::install(config);
  benchmark::Initialize(&argc, argv);
  olmex::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  print_figures();
  olmex::db::reset();
  for (const fs::path& home : homes()) fs::remove_all(home);
  return 0;
}
