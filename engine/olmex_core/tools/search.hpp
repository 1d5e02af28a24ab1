#pragma once
// The engine's main read path: `memory_search` answers a question with the user's memories,
// `memory_get` returns whole memories by id. Around them, the judgement of a search's result
// list: a recency term added to reranker scores, a flag when no
// result is reliable, a confidence level per result, and a coverage verdict on the question as a
// whole, each with a note for the assistant.
//
// A reply map is the search reply: its "results" list holds memory output maps, best first. A
// result with a numeric "rerank_score" is scored; the others are unscored. The engine's own
// reranker scores nothing, so with the defaults only the coverage verdict changes a reply.
//
// The judgement functions are pure and change only the list or the reply they are given. Every
// function is safe from any thread; defaults come from the engine configuration.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "olmex_core/base/helpers.hpp"
#include "olmex_core/base/json_text.hpp"

namespace olmex::search {

inline constexpr std::string_view NO_RELIABLE_NOTE =
    "Aucun résultat fiable : aucun souvenir ne semble répondre à cette question. Les résultats "
    "ci-dessous sont faiblement liés ; ne pas les présenter comme une réponse.";

inline constexpr std::string_view CONFIDENCE_NOTE =
    "Each result has a confidence level (high, medium or low). On the test bench, the first "
    "result was right about 85% of the time when high, 35% when medium and under 15% when low: "
    "say so when you rely on a medium or low result.";

// The note of each coverage verdict that has one ("trouve" has none).
extern const std::map<std::string, std::string, std::less<>> COVERAGE_NOTES;

// Choices of the recency rerank; each unset one takes its setting (RERANK_RECENCY_WEIGHT,
// RERANK_RECENCY_HALF_LIFE in days, RERANK_RECENCY_TOP_K, RERANK_RECENCY_TOP_WEIGHT), the time
// the current UTC time.
struct RecencyOptions {
  std::optional<double> weight = {};
  std::optional<double> half_life_days = {};
  std::optional<helpers::Clock::time_point> now = {};
  std::optional<long long> top_k = {};
  std::optional<double> top_weight = {};
};

// `results` (a list of memory maps) with a recency term added to the reranker's scores. Each
// scored result gets "final_score" = rerank_score + w × 2^(−age in days / half-life), rounded to
// 4 decimals, w being the weight plus the top weight for the ids of the top-k by rerank_score;
// the age counts from its fact timestamp, and a timestamp that does not parse or has no offset
// adds nothing. Returns the scored results by final_score, highest first, then the unscored ones
// in their order. Unchanged when the weight is 0 or nothing is scored.
Json apply_rerank_recency(Json results, const RecencyOptions& options = {});

// Sets "no_reliable_result": true when no result reaches `similarity_threshold` with its
// semantic_score (missing or null counting 0) nor `rerank_threshold` with a rerank_score, as for
// an empty list. When true, also sets "reliability_note" and marks every result
// "low_confidence". Leaves the reply as it is when the similarity threshold is none. The first
// form uses ABSTAIN_MAX_SIMILARITY and ABSTAIN_MAX_RERANK. Returns `reply`.
Json& assess_reliability(Json& reply);
Json& assess_reliability(Json& reply, std::optional<double> similarity_threshold,
                         double rerank_threshold);

// Gives each scored result a "confidence": "high" from CONFIDENCE_HIGH_MIN, "medium" from
// CONFIDENCE_MEDIUM_MIN, else "low"; sets "confidence_note" when it rated any. Nothing changes
// when CONFIDENCE_LEVELS is off. Returns `reply`.
Json& add_confidence(Json& reply);

// Sets "couverture" and, for the verdicts that have one, "couverture_note":
// - "rien_de_fiable" with no result, or when the best rerank_score is under `threshold`
//   (default COUVERTURE_RERANK_MIN);
// - "non_decide" when the first of the top three results that has an "etat" belongs to a fact
//   summary of `faits` (the search reply's fact summaries) whose statut is "non_decide", unless
//   it is that summary's only member and it is either not the first result or the first result
//   followed, within the next two, by a result of its project whose values share a nature other
//   than a name;
// - "trouve" otherwise. Returns `reply`.
Json& add_coverage(Json& reply, const std::vector<Json>& faits,
                   std::optional<double> threshold = std::nullopt);


// ---- Search

class Stopwatch;

// The clocks a search reads: a monotonic one for the stopwatch, the wall clock for scores and
// read marks. An empty function reads the real clock; tests pin both. `on_laps`, when set, sees
// the stopwatch of each search once its report is made (where the time goes, for measurements).
struct Clocks {
  std::function<std::chrono::steady_clock::time_point()> monotonic = {};
  std::function<helpers::Clock::time_point()> wall = {};
  std::function<void(const Stopwatch&)> on_laps = {};
};

// Where a search's time goes: a start and laps, each a name and the milliseconds since the
// previous lap (or the start).
class Stopwatch {
 public:
  explicit Stopwatch(std::function<std::chrono::steady_clock::time_point()> clock = {});
  void lap(std::string name);
  const std::vector<std::pair<std::string, double>>& laps() const { return laps_; }
  // Milliseconds from the start to the last lap (0 before any lap).
  double total_ms() const;
  // "name=ms" of each lap, rounded to whole milliseconds, separated by single spaces.
  std::string laps_text() const;

 private:
  std::chrono::steady_clock::time_point now() const;
  std::function<std::chrono::steady_clock::time_point()> clock_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_;
  std::vector<std::pair<std::string, double>> laps_;
};

// Logs one warning "Recherche lente : <total> ms (<laps>)" when the total reaches
// `slow_ms` (default SLOW_SEARCH_MS); nothing under it. Never logs a question or a text.
void report_stopwatch(const Stopwatch& watch, std::optional<double> slow_ms = std::nullopt);

// Whether a search marks the memories it returns as read and logs the access (`write`), or
// leaves the store as it found it (`none`): a rehearsal that only pays the first-use costs of
// its steps, such as the warm-up after a load.
enum class ReadMarks { write, none };

// Answers a question with the user's memories. Arguments: query (required, trimmed), project,
// type, limit (default 10, below 0 counts as 0), recency_boost (default true), min_similarity
// (default MIN_SIMILARITY), include_graph_neighbors (default true), global (default false).
// Returns the project search reply {results, graph_neighbors, total_searched, scoring, faits?,
// graph?, graph_paths?, judgement notes…, retrieval_level}, or with `global` the grouped reply
// {global_search, query, results_by_project, total_results, total_searched, scoring,
// retrieval_level}. An empty store answers at once, taking no search slot and embedding nothing.
// Throws load_gate::ServerBusy when no slot frees in time, olmex::ValueError for a missing or
// mistyped argument, and lets the embedder's ModelMissing and store failures through (a failed
// store query is first retried once for one row). Marks the returned memories as read and logs
// the access unless `marks` is none; a failure of either is only logged, the reply keeping the
// values read before.
Json memory_search(const Json& arguments);
Json memory_search(const Json& arguments, const Clocks& clocks, ReadMarks marks = ReadMarks::write);

// Whole memories by id: `ids` (a list), else `id`; each turned into text, empty ones dropped,
// the first 20 kept. Returns {memories, count} in the order asked (absent ids skipped, repeats
// kept, archived ones included), or {memories: []} without count when no id is left. Logs one
// access per memory found; a failure of that log is only logged.
Json memory_get(const Json& arguments);

// Most ids `memory_get` reads, most results a search returns whatever the level.
inline constexpr std::size_t MAX_GET_IDS = 20;
inline constexpr long long MAX_SEARCH_LIMIT = 50;

}  // namespace olmex::search
