#include "olmex_core/tools/bridge_retrieval.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "olmex_core/base/config.hpp"
#include "olmex_core/base/errors.hpp"
#include "olmex_core/base/helpers.hpp"
#include "olmex_core/base/regex.hpp"
#include "olmex_core/base/text.hpp"
#include "olmex_core/storage/lexical.hpp"

namespace olmex::bridge_retrieval {

namespace {

// Calls `on_word` with each word of `text` in order until it returns false.
template <typename OnWord>
void for_each_word(std::string_view text, OnWord&& on_word) {
  static const regex::Pattern word("[a-z0-9]{3,}");
  // Marks are stripped before lower-casing: every letter that ends up in a-z is ASCII by then.
  const std::string folded = olmex::text::ascii_lower(vault::text::unaccent(text));
  std::size_t start = 0;
  while (const auto span = word.find(folded, start)) {
    if (!on_word(std::string_view(folded).substr(span->first, span->second - span->first))) return;
    start = span->second;
  }
}

const std::string& id_of(const Json& memory) {
  return memory.at("id").get_ref<const std::string&>();
}

Bridged expand(store::SqliteCollection& memories, std::string_view question, const Json& results,
               const Json& where, long long limit, long long seeds, long long per_seed,
               long long position) {
  const std::size_t count = results.size();
  // How many of the first results `n` names, within the list.
  const auto first = [count](long long n) {
    return static_cast<std::size_t>(std::clamp<long long>(n, 0, static_cast<long long>(count)));
  };

  std::unordered_set<std::string> top;
  for (std::size_t i = 0; i < first(limit); ++i) top.insert(id_of(results[i]));
  std::unordered_map<std::string, std::size_t> pool;
  for (std::size_t i = 0; i < count; ++i) pool.emplace(id_of(results[i]), i);

  Json taken = Json::array();
  std::unordered_set<std::string> taken_ids;
  for (std::size_t s = 0; s < first(seeds); ++s) {
    const Json& seed = results[s];
    const std::string text =
        bridge_text(question, seed.at("content").get_ref<const std::string&>());
    if (text.empty()) continue;
    const Json rows = memories.bridge_query(text, per_seed + limit + seeds, where);
    long long from_seed = 0;
    for (const Json& row : rows) {
      if (from_seed >= per_seed) break;
      const std::string& id = row.at("id").get_ref<const std::string&>();
      if (top.count(id) || taken_ids.count(id)) continue;
      const auto listed = pool.find(id);
      Json bridge = listed != pool.end()
                        ? results[listed->second]
                        : helpers::format_memory(row.at("document").get_ref<const std::string&>(),
                                                 row.at("metadata"), id);
      bridge["source"] = "bridge";
      bridge["via_memory"] = id_of(seed);
      taken.push_back(std::move(bridge));
      taken_ids.insert(id);
      ++from_seed;
    }
  }
  if (taken.empty()) return {results, {{"bridge_candidates", 0}}};

  Json out = Json::array();
  for (const Json& memory : results) {
    if (!taken_ids.count(id_of(memory))) out.push_back(memory);
  }
  const auto at = static_cast<std::ptrdiff_t>(
      std::clamp<long long>(position, 0, static_cast<long long>(out.size())));
  out.insert(out.begin() + at, taken.begin(), taken.end());
  return {std::move(out), {{"bridge_candidates", taken.size()}}};
}

}  // namespace

std::string bridge_text(std::string_view question, std::string_view seed_text) {
  std::unordered_set<std::string> known;
  for_each_word(question, [&](std::string_view word) {
    known.emplace(word);
    return true;
  });
  std::string out;
  std::size_t read = 0;
  for_each_word(seed_text, [&](std::string_view word) {
    if (known.emplace(word).second) {
      if (!out.empty()) out += ' ';
      out += word;
    }
    return ++read < MAX_SEED_WORDS;
  });
  return std::string(olmex::text::prefix(out, MAX_BRIDGE_CHARS));
}

Bridged expand_with_bridge(store::SqliteCollection& memories, std::string_view question,
                           const Json& results, const Json& where, long long limit,
                           const Options& options) {
  const auto& settings = config::current();
  const long long seeds = options.seeds.value_or(settings.BRIDGE_SEEDS);
  const long long per_seed = options.per_seed.value_or(settings.BRIDGE_PER_SEED);
  const long long position = options.position.value_or(settings.BRIDGE_POSITION);
  if (seeds <= 0 || per_seed <= 0 || results.empty() || question.empty()) {
    return {results, Json::object()};
  }
  try {
    return expand(memories, question, results, where, limit, seeds, per_seed, position);
  } catch (const std::exception& error) {
    const std::string kind = error_kind(error);
    spdlog::warn("Passe pont ignorée : {}", kind);
    return {results, {{"bridge_error", kind}}};
  }
}

}  // namespace olmex::bridge_retrieval
