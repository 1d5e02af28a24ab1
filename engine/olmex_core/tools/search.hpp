#pragma once
// Judgement of a search's result list: a recency term added to reranker scores, a flag when no
// result is reliable, a confidence level per result, and a coverage verdict on the question as a
// whole, each with a note for the assistant.
//
// A reply map is the search reply: its "results" list holds memory output maps, best first. A
// result with a numeric "rerank_score" is scored; the others are unscored. The engine's own
// reranker scores nothing, so with the defaults only the coverage verdict changes a reply.
//
// Pure functions that change only the list or the reply they are given; safe from any thread.
// Defaults come from the engine configuration.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "olmex_core/helpers.hpp"
#include "olmex_core/json_text.hpp"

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

}  // namespace olmex::search
