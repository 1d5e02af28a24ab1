#include "olmex_core/tools/bridge_retrieval.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <memory>
#include <optional>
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

// A bridge memory taken: the list's own map at `listed`, else the output map built from its row.
struct Pick {
  std::string id;
  std::optional<std::size_t> listed;
  Json memory;      // when not listed
  std::string via;  // the seed's id
};

// The bridge memories that the first `seeds` results lead to, in the order taken. Only the rows
// of memories that the list does not hold are read out of the collection.
std::vector<Pick> choose(store::SqliteCollection& memories, std::string_view question,
                         const Json& results, const Json& where, long long limit, long long seeds,
                         long long per_seed) {
  const std::size_t count = results.size();
  // How many of the first results `n` names, within the list.
  const auto first = [count](long long n) {
    return static_cast<std::size_t>(std::clamp<long long>(n, 0, static_cast<long long>(count)));
  };

  std::unordered_set<std::string> top;
  for (std::size_t i = 0; i < first(limit); ++i) top.insert(id_of(results[i]));
  std::unordered_map<std::string, std::size_t> pool;
  for (std::size_t i = 0; i < count; ++i) pool.emplace(id_of(results[i]), i);

  std::vector<Pick> picks;
  std::unordered_set<std::string> taken_ids;
  for (std::size_t s = 0; s < first(seeds); ++s) {
    const Json& seed = results[s];
    const std::string text =
        bridge_text(question, seed.at("content").get_ref<const std::string&>());
    if (text.empty()) continue;
    const std::size_t seed_start = picks.size();
    long long from_seed = 0;
    const Json rows = memories.bridge_query(
        text, per_seed + limit + seeds, where, [&](std::string_view match) {
          if (from_seed >= per_seed) return false;
          std::string id(match);
          if (top.count(id) || taken_ids.count(id)) return false;
          ++from_seed;
          const auto listed = pool.find(id);
          taken_ids.insert(id);
          picks.push_back({std::move(id),
                           listed == pool.end() ? std::nullopt : std::optional(listed->second),
                           Json(), id_of(seed)});
          return listed == pool.end();
        });
    // The rows read are those of this seed's picks that the list lacks, in the same order.
    std::size_t row = 0;
    for (std::size_t p = seed_start; p < picks.size(); ++p) {
      if (picks[p].listed) continue;
      const Json& read = rows.at(row++);
      picks[p].memory = helpers::format_memory(read.at("document").get_ref<const std::string&>(),
                                               read.at("metadata"), picks[p].id);
    }
  }
  return picks;
}

// `results` with the picks taken out of their places and inserted, in order, at `position`.
Json insert(Json results, std::vector<Pick> picks, long long position) {
  std::unordered_set<std::string> taken_ids;
  std::vector<Json> bridges;
  for (Pick& pick : picks) {
    Json memory = pick.listed ? std::move(results[*pick.listed]) : std::move(pick.memory);
    memory["source"] = "bridge";
    memory["via_memory"] = std::move(pick.via);
    bridges.push_back(std::move(memory));
    taken_ids.insert(std::move(pick.id));
  }
  Json out = Json::array();
  auto& kept = out.get_ref<Json::array_t&>();
  for (Json& memory : results) {
    // A listed pick's own place was emptied by the move above; its id still names it.
    if (memory.is_null() || taken_ids.count(id_of(memory))) continue;
    kept.push_back(std::move(memory));
  }
  const auto at = static_cast<std::ptrdiff_t>(
      std::clamp<long long>(position, 0, static_cast<long long>(kept.size())));
  kept.insert(kept.begin() + at, std::make_move_iterator(bridges.begin()),
              std::make_move_iterator(bridges.end()));
  return out;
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
                           Json results, const Json& where, long long limit,
                           const Options& options) {
  const auto& settings = config::current();
  const long long seeds = options.seeds.value_or(settings.BRIDGE_SEEDS);
  const long long per_seed = options.per_seed.value_or(settings.BRIDGE_PER_SEED);
  const long long position = options.position.value_or(settings.BRIDGE_POSITION);
  if (seeds <= 0 || per_seed <= 0 || results.empty() || question.empty()) {
    return {std::move(results), Json::object()};
  }
  std::vector<Pick> picks;
  try {
    picks = choose(memories, question, results, where, limit, seeds, per_seed);
  } catch (const std::exception& error) {
    const std::string kind = error_kind(error);
    spdlog::warn("Passe pont ignorée : {}", kind);
    return {std::move(results), {{"bridge_error", kind}}};
  }
  const std::size_t taken = picks.size();
  if (taken == 0) return {std::move(results), {{"bridge_candidates", 0}}};
  return {insert(std::move(results), std::move(picks), position), {{"bridge_candidates", taken}}};
}

}  // namespace olmex::bridge_retrieval
