#pragma once
// The bridge pass of search. Some answers need two memories: the best result names a person, a
// code or a reference, and a second memory about that name shares no word with the question.
// The pass takes the words of the best results that the question lacks, runs a lexical-only
// search with them and inserts what it finds at a fixed place of the result list. The rarity
// weighting of the lexical index makes the rare shared words count most.
//
// The pass fails open: any error is logged as a warning naming only the error's kind (never the
// question or a memory text) and leaves the list as it came. Safe from any thread; it reads the
// collection under the collection's own lock.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "olmex_core/base/json_text.hpp"
#include "olmex_core/storage/collection.hpp"

namespace olmex::bridge_retrieval {

inline constexpr std::size_t MAX_BRIDGE_CHARS = 1500;  // the longest bridge text
inline constexpr std::size_t MAX_SEED_WORDS = 200;     // seed words read, repeats counted

// The words of the seed's text that the question does not hold, for a lexical search: the
// first MAX_SEED_WORDS words of `seed_text`, each kept once at its first place, less the words
// of `question`, joined by single spaces and cut to MAX_BRIDGE_CHARS code points (the cut may
// fall inside a word). A word is a maximal run of at least three characters among a-z and 0-9
// of the text lower-cased and stripped of accents. Empty when no word is left.
std::string bridge_text(std::string_view question, std::string_view seed_text);

// Tuning of one pass; a field left empty takes BRIDGE_SEEDS, BRIDGE_PER_SEED or BRIDGE_POSITION
// of the engine configuration.
struct Options {
  std::optional<long long> seeds{};     // how many of the first results serve as seeds
  std::optional<long long> per_seed{};  // bridge memories taken per seed
  std::optional<long long> position{};  // list index at which they are inserted, from 0
};

struct Bridged {
  Json results;  // the list with the bridge memories inserted, or the list as it came
  // {} when the pass did not run, {"bridge_candidates": number inserted} when it ran,
  // {"bridge_error": name of the error's kind} when it failed.
  Json report;
};

// Adds bridge memories to `results` (memory output maps, best first). Does nothing, with an
// empty report, when the seed or per-seed count is 0 or less, the list is empty or the question
// is empty. Otherwise each of the first `seeds` results whose bridge text is not empty leads to
// one lexical query under `where` (null: no filter); of its rows, the first `per_seed` that are
// neither among the first `limit` results nor taken already become bridge memories: the map the
// list already holds for that memory, else its output map built from the row, without scores;
// either way a copy marked "source" "bridge" and "via_memory" the seed's id. They leave their
// former place and are inserted, in the order taken, at index min(position, length of the rest).
Bridged expand_with_bridge(store::SqliteCollection& memories, std::string_view question,
                           Json results, const Json& where, long long limit,
                           const Options& options = {});

}  // namespace olmex::bridge_retrieval
