#pragma once
// The graph arm of search. Memories are linked through the people, firms and things they
// mention; the arm takes the best ranked results as seeds, asks the graph store for memories
// reached through the entities they share, and appends those below the ranked results with the
// path that led to them. The local store has no graph: its expansion answers nothing, so with
// the arm switched on (GRAPH_RETRIEVAL) a search only gains counters.
//
// The arm fails open: any error is logged as a warning naming only the error's kind (never the
// question or a memory text) and leaves the list as it came. Safe from any thread; it reads the
// collection under the collection's own lock.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "olmex_core/base/json_text.hpp"
#include "olmex_core/storage/collection.hpp"

namespace olmex::graph_retrieval {

inline constexpr double FLOOR_DEFAULT = 0.05;    // floor when no result has a hybrid score
inline constexpr double GRAPH_SCORE_CAP = 2.0;   // graph scores above it weigh as it

// What the arm asks of a graph store.
struct ExpandRequest {
  std::vector<std::string> seed_ids{};
  std::string question{};
  Json where{};  // null: no filter
  std::int64_t max_hops = 0;
  std::int64_t limit = 0;
  std::vector<std::string> exclude_ids{};
};

// A graph store's expansion: graph candidates [{id, document, metadata, graph_score, hops,
// via}], best first, or null for none. May throw; the arm catches.
using Expand = std::function<Json(const ExpandRequest&)>;

// The expansion of `memories` (its graph_expand).
Expand expand_of(store::SqliteCollection& memories);

struct Expanded {
  Json results;  // the list with the graph memories appended, or the list as it came
  // {} when the arm is off or the list is empty; {"graph_candidates": number appended,
  // "graph_seeds": number of seeds, "graph_via": {id: via} of each appended memory} when it ran;
  // {"graph_error": the error's message} when it failed.
  Json report;
};

// Appends graph memories to `results` (memory output maps, best first) when GRAPH_RETRIEVAL is
// on. The first GRAPH_SEED_N results are the seeds; the expansion is asked for GRAPH_MAX_CANDIDATES
// candidates within GRAPH_MAX_HOPS under `where`, excluding every listed id. Each candidate with
// an id not listed yet becomes a graph memory: its output map without scores, then
// semantic_score null, hybrid_score = floor × (0.6 + 0.4 × g / 2) rounded to 4 decimals (floor:
// the lowest numeric hybrid_score of `results`, else FLOOR_DEFAULT; g: its graph_score, 0 when
// missing, bounded to 0..GRAPH_SCORE_CAP), graph_score (rounded to 4 decimals), graph_hops (0
// when missing), via ([] when missing) and source "graph". A re-sort by hybrid score therefore
// never lifts one above the weakest ranked result.
// `limit` is the search's limit; the candidate count does not depend on it.
Expanded expand_with_graph(const Expand& expand, std::string_view question, Json results,
                           const Json& where, long long limit);
Expanded expand_with_graph(store::SqliteCollection& memories, std::string_view question,
                           Json results, const Json& where, long long limit);

// One line per result of `results` whose source is "graph", in list order:
// "[<first 8 characters of its id>] via <first 4 via entries joined by ", "> (<hops> saut[s])",
// taking its own via, else the report's graph_via entry for its id, else "entités partagées".
std::vector<std::string> explain_paths(const Json& results, const Json& report);

// Adds the arm's report to a search reply: nothing for an empty report; "graph" {candidates 0,
// seeds 0, error} after a failure; else "graph" {candidates, seeds} and "graph_paths" (the
// explanations of `results`) when there is at least one.
void annotate_graph(Json& reply, const Json& results, const Json& report);

}  // namespace olmex::graph_retrieval
