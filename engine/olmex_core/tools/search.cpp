#include "olmex_core/tools/search.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "olmex_core/config.hpp"
#include "olmex_core/tools/versions.hpp"

namespace olmex::search {

const std::map<std::string, std::string, std::less<>> COVERAGE_NOTES = {
    {"non_decide",
     "This topic was discussed but never decided: the results are proposals only. Tell the user "
     "it is not settled and list the options; do not pick one."},
    {"rien_de_fiable",
     "No saved memory reliably answers this question. Say that nothing was found; do not fill "
     "the gap with a guess."},
};

namespace {

using Days = std::chrono::duration<double, std::ratio<86400>>;

// The shortest half-life the freshness divides by, so that 0 or less still gives a number.
constexpr double kMinHalfLifeDays = 0.000001;

bool is_scored(const Json& result) {
  return result.is_object() && result.contains("rerank_score") &&
         result["rerank_score"].is_number();
}

double rerank_score(const Json& result) { return result["rerank_score"].get<double>(); }

// The reply's result list, or null when it has none.
Json* results_of(Json& reply) {
  if (!reply.is_object()) return nullptr;
  const auto it = reply.find("results");
  return it != reply.end() && it->is_array() ? &*it : nullptr;
}

// 2^(−age / half-life) of the result's fact timestamp; 0 when it does not parse or has no
// offset. A timestamp in the future counts as fresh.
double freshness(const Json& result, helpers::Instant now, double half_life_days) {
  const auto said_at = helpers::parse_timestamp(helpers::fact_timestamp(result));
  if (!said_at) return 0;
  const double age = std::max(0.0, Days(now - *said_at).count());
  return std::exp2(-age / std::max(half_life_days, kMinHalfLifeDays));
}

// Ids of the first `top_k` scored results by rerank_score, highest first.
std::vector<Json> top_ids(const std::vector<Json>& scored, long long top_k) {
  if (top_k <= 0) return {};
  std::vector<const Json*> by_score;
  for (const Json& r : scored) by_score.push_back(&r);
  std::stable_sort(by_score.begin(), by_score.end(), [](const Json* a, const Json* b) {
    return rerank_score(*a) > rerank_score(*b);
  });
  const auto kept = std::min<std::size_t>(by_score.size(), static_cast<unsigned long long>(top_k));
  std::vector<Json> ids;
  for (std::size_t i = 0; i < kept; ++i) ids.push_back(by_score[i]->value("id", Json()));
  return ids;
}

// Ids of every version a fact summary lists.
std::vector<Json> member_ids(const Json& summary) {
  std::vector<Json> ids;
  if (!summary.is_object()) return ids;
  for (const char* key : {"propositions", "en_attente", "remplaces"}) {
    const auto it = summary.find(key);
    if (it == summary.end() || !it->is_array()) continue;
    for (const Json& entry : *it) {
      if (entry.is_object()) ids.push_back(entry.value("id", Json()));
    }
  }
  const auto holding = summary.find("en_vigueur");
  if (holding != summary.end() && holding->is_object()) ids.push_back(holding->value("id", Json()));
  return ids;
}

// True when one of the two results after the first is of its project and holds a value of a
// nature the first one holds too, names aside.
bool neighbour_follows_first(const Json& results) {
  const versions::Lu first(results[0]);
  for (std::size_t j = 1; j < std::min<std::size_t>(3, results.size()); ++j) {
    const versions::Lu other(results[j]);
    if (other.projet != first.projet) continue;
    for (const std::string& nature : other.natures) {
      if (nature != "nom" && first.natures.contains(nature)) return true;
    }
  }
  return false;
}

std::string coverage_verdict(const Json* results, const std::vector<Json>& faits,
                             double threshold) {
  if (results == nullptr || results->empty()) return "rien_de_fiable";
  std::optional<double> best;
  for (const Json& r : *results) {
    if (is_scored(r)) best = std::max(best.value_or(rerank_score(r)), rerank_score(r));
  }
  if (best && *best < threshold) return "rien_de_fiable";

  std::size_t position = 0;
  const std::size_t top = std::min<std::size_t>(3, results->size());
  while (position < top) {
    const Json& r = (*results)[position];
    const auto etat = r.is_object() ? r.find("etat") : r.end();
    if (etat != r.end() && etat->is_string() && !etat->get_ref<const std::string&>().empty()) {
      break;
    }
    ++position;
  }
  if (position == top) return "trouve";

  const Json id = (*results)[position].value("id", Json());
  for (const Json& summary : faits) {
    const std::vector<Json> members = member_ids(summary);
    if (std::find(members.begin(), members.end(), id) == members.end()) continue;
    if (summary.value("statut", Json()) != "non_decide") return "trouve";
    const bool lone = members.size() == 1 && (position != 0 || neighbour_follows_first(*results));
    return lone ? "trouve" : "non_decide";
  }
  return "trouve";
}

}  // namespace

Json apply_rerank_recency(Json results, const RecencyOptions& options) {
  const config::Config& settings = config::current();
  const double weight = options.weight.value_or(settings.RERANK_RECENCY_WEIGHT);
  if (!results.is_array() || weight == 0 ||
      std::none_of(results.begin(), results.end(), is_scored)) {
    return results;
  }
  const double half_life = options.half_life_days.value_or(settings.RERANK_RECENCY_HALF_LIFE);
  const double top_weight = options.top_weight.value_or(settings.RERANK_RECENCY_TOP_WEIGHT);
  // In microseconds: a nanosecond difference overflows between far-apart years.
  const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(
      options.now.value_or(helpers::Clock::now()));

  std::vector<Json> scored;
  std::vector<Json> unscored;
  for (Json& r : results) (is_scored(r) ? scored : unscored).push_back(std::move(r));

  const std::vector<Json> top =
      top_ids(scored, options.top_k.value_or(settings.RERANK_RECENCY_TOP_K));
  for (Json& r : scored) {
    const bool in_top = std::find(top.begin(), top.end(), r.value("id", Json())) != top.end();
    const double w = weight + (in_top ? top_weight : 0);
    r["final_score"] = helpers::round4(rerank_score(r) + w * freshness(r, now, half_life));
  }
  std::stable_sort(scored.begin(), scored.end(), [](const Json& a, const Json& b) {
    return a["final_score"].get<double>() > b["final_score"].get<double>();
  });

  Json out = Json::array();
  for (Json& r : scored) out.push_back(std::move(r));
  for (Json& r : unscored) out.push_back(std::move(r));
  return out;
}

Json& assess_reliability(Json& reply) {
  const config::Config& settings = config::current();
  return assess_reliability(reply, settings.ABSTAIN_MAX_SIMILARITY, settings.ABSTAIN_MAX_RERANK);
}

Json& assess_reliability(Json& reply, std::optional<double> similarity_threshold,
                         double rerank_threshold) {
  if (!similarity_threshold) return reply;
  Json* results = results_of(reply);
  bool any_strong = false;
  if (results != nullptr) {
    for (const Json& r : *results) {
      const Json semantic = r.is_object() ? r.value("semantic_score", Json()) : Json();
      const double similarity = semantic.is_number() ? semantic.get<double>() : 0;
      if (similarity >= *similarity_threshold ||
          (is_scored(r) && rerank_score(r) >= rerank_threshold)) {
        any_strong = true;
      }
    }
  }
  // Marked before the reply gains keys: a new key may move the list and void `results`.
  if (!any_strong && results != nullptr) {
    for (Json& r : *results) r["low_confidence"] = true;
  }
  reply["no_reliable_result"] = !any_strong;
  if (!any_strong) reply["reliability_note"] = NO_RELIABLE_NOTE;
  return reply;
}

Json& add_confidence(Json& reply) {
  const config::Config& settings = config::current();
  Json* results = results_of(reply);
  if (!settings.CONFIDENCE_LEVELS || results == nullptr) return reply;
  bool rated = false;
  for (Json& r : *results) {
    if (!is_scored(r)) continue;
    const double score = rerank_score(r);
    r["confidence"] = score >= settings.CONFIDENCE_HIGH_MIN     ? "high"
                      : score >= settings.CONFIDENCE_MEDIUM_MIN ? "medium"
                                                                : "low";
    rated = true;
  }
  if (rated) reply["confidence_note"] = CONFIDENCE_NOTE;
  return reply;
}

Json& add_coverage(Json& reply, const std::vector<Json>& faits, std::optional<double> threshold) {
  const std::string verdict = coverage_verdict(
      results_of(reply), faits, threshold.value_or(config::current().COUVERTURE_RERANK_MIN));
  reply["couverture"] = verdict;
  const auto note = COVERAGE_NOTES.find(verdict);
  if (note != COVERAGE_NOTES.end()) reply["couverture_note"] = note->second;
  return reply;
}

}  // namespace olmex::search
