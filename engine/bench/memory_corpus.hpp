#pragma once
// A synthetic memory for the benchmarks of the memory operations: a fresh data folder named by
// OLMEX_HOME (removed at exit), and memories of 20 to 60 words of the system's French word list,
// ranks drawn log-uniformly (a Zipf-like law), over 40 projects with two of 200 tags each.
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "olmex_core/base/helpers.hpp"
#include "olmex_core/storage/collection.hpp"
#include "olmex_core/storage/db.hpp"
#include "olmex_core/storage/lexical.hpp"

namespace olmex::bench {

namespace fs = std::filesystem;

// Points OLMEX_HOME at a fresh folder for the rest of the run and loads the stop words shipped
// beside the benchmark.
inline fs::path fresh_home() {
  std::string pattern = (fs::temp_directory_path() / "olmex-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  static std::vector<fs::path> made;
  if (made.empty()) std::atexit([] { for (const auto& dir : made) fs::remove_all(dir); });
  made.push_back(pattern);
  ::setenv("OLMEX_HOME", pattern.c_str(), 1);
  db::reset();
  vault::text::load_stop_words(fs::read_symlink("/proc/self/exe").parent_path().parent_path() /
                               "vault/data/french.stop");
  return pattern;
}

// The system's French word list, one word a line.
inline std::vector<std::string> word_list() {
  std::ifstream in("/usr/share/dict/french");
  if (!in) throw std::runtime_error("word list missing: /usr/share/dict/french");
  std::vector<std::string> words;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) words.push_back(line);
  }
  return words;
}

class Corpus {
 public:
  Corpus() : rng_(1103), words_(word_list()) {}

  std::string text() {
    std::uniform_real_distribution<double> unit;
    std::uniform_int_distribution<int> length(20, 60);
    const double log_words = std::log(static_cast<double>(words_.size()));
    std::string out;
    for (int w = length(rng_); w > 0; --w) {
      const auto rank = static_cast<std::size_t>(std::exp(unit(rng_) * log_words)) - 1;
      out += words_[std::min(rank, words_.size() - 1)];
      out += ' ';
    }
    return out;
  }

  Json metadata(std::size_t i) {
    const std::string day = "2026-0" + std::to_string(1 + i % 9) + "-1" + std::to_string(i % 10);
    Json meta = {{"type", i % 7 == 0 ? "bug" : "note"},
                 {"project", "projet-" + std::to_string(i % 40)},
                 {"tags", Json::array({"tag" + std::to_string(rng_() % 200),
                                       "tag" + std::to_string(rng_() % 200)})},
                 {"importance", static_cast<int>(1 + rng_() % 10)},
                 {"created_at", day + "T08:00:00+00:00"},
                 {"updated_at", day + "T09:00:00+00:00"},
                 {"content_updated_at", day + "T09:00:00+00:00"},
                 {"last_accessed_at", day + "T10:00:00+00:00"},
                 {"related_ids", Json::array()},
                 {"archived", i % 25 == 0},
                 {"confirmations", 1},
                 {"status", "confirmed"},
                 {"source", "assistant"}};
    return helpers::serialize_meta(meta);
  }

  std::vector<float> vector() {
    std::normal_distribution<float> gauss;
    std::vector<float> v(384);
    double norm = 0;
    for (auto& x : v) {
      x = gauss(rng_);
      norm += static_cast<double>(x) * x;
    }
    for (auto& x : v) x = static_cast<float>(x / std::sqrt(norm));
    return v;
  }

  // Adds `n` memories to the shared memories collection, with vectors when asked.
  void fill(std::size_t n, bool vectors) {
    constexpr std::size_t kChunk = 5'000;
    for (std::size_t start = 0; start < n; start += kChunk) {
      store::Records rows;
      rows.documents.emplace();
      rows.metadatas.emplace();
      if (vectors) rows.embeddings.emplace();
      for (std::size_t i = start; i < std::min(n, start + kChunk); ++i) {
        char id[40];
        std::snprintf(id, sizeof id, "%08zx-0000-4000-8000-%012zx", i * 2654435761u % 4294967296u, i);
        rows.ids.push_back(id);
        rows.documents->push_back(text());
        rows.metadatas->push_back(metadata(i));
        if (vectors) rows.embeddings->push_back(vector());
      }
      db::collection->add(rows);
    }
  }

 private:
  std::mt19937_64 rng_;
  std::vector<std::string> words_;
};

}  // namespace olmex::bench
