/*
 * Answers a question from the memory store and reads memories by id. A search embeds the query
 * while holding a load slot, ranks the store's rows and lets the graph add candidates; it then
 * either groups them by project or goes on through reranking, recency, bridge and version
 * resolution before cutting to the limit. The steps hand on JSON maps, and the score keys written
 * by one step drive the next, so their order matters. Reliability, confidence and coverage are
 * judged on the cut list, and texts are shortened to snippets after that.
 */
#include "olmex_core/tools/search.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <spdlog/spdlog.h>

#include "olmex_core/base/config.hpp"
#include "olmex_core/base/errors.hpp"
#include "olmex_core/base/text.hpp"
#include "olmex_core/model/embedder.hpp"
#include "olmex_core/model/reranker.hpp"
#include "olmex_core/storage/db.hpp"
#include "olmex_core/tools/args.hpp"
#include "olmex_core/tools/bridge_retrieval.hpp"
#include "olmex_core/tools/graph_retrieval.hpp"
#include "olmex_core/tools/load_gate.hpp"
#include "olmex_core/tools/maintenance.hpp"
#include "olmex_core/tools/vector_ahead.hpp"
#include "olmex_core/tools/versions.hpp"

namespace olmex::search {

// Keyed by the verdicts of coverage_verdict. The verdict "trouve" has no entry, so add_coverage
// gives such a reply no note.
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

// Has to hold before rerank_score is called, since that function reads the key of a const map
// without checking that it exists or is a number.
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
  // With a half-life of 30 days, an age of 0 gives 1, 30 days give 0.5 and 90 days give 0.125.
  return std::exp2(-age / std::max(half_life_days, kMinHalfLifeDays));
}

// Ids of the first `top_k` scored results by rerank_score, highest first.
std::vector<Json> top_ids(const std::vector<Json>& scored, long long top_k) {
  // A negative top_k would become a huge number in the unsigned cast below and keep everything, so
  // it is stopped here together with 0.
  if (top_k <= 0) return {};
  std::vector<const Json*> by_score;
  for (const Json& r : scored) by_score.push_back(&r);
  // Sorting pointers leaves the caller's list in its order and copies no map; the stable sort
  // keeps equal scores in the order they came.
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
  // The version in force is a single object rather than a list, so it is read apart from the three
  // lists above.
  const auto holding = summary.find("en_vigueur");
  if (holding != summary.end() && holding->is_object()) ids.push_back(holding->value("id", Json()));
  return ids;
}

// True when one of the two results after the first is of its project and holds a value of a
// nature the first one holds too, names aside.
bool neighbour_follows_first(const Json& results) {
  // Needs at least one result: coverage_verdict has already returned on an empty list before it
  // calls this.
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

// Decides in stages. No results, or a best rerank score under the threshold, gives
// "rien_de_fiable". Otherwise the first of the top three results with a non-empty `etat` is looked
// up in the fact summaries, and only a summary whose `statut` is "non_decide" can give that
// verdict. Every other path ends in "trouve".
std::string coverage_verdict(const Json* results, const std::vector<Json>& faits,
                             double threshold) {
  if (results == nullptr || results->empty()) return "rien_de_fiable";
  std::optional<double> best;
  for (const Json& r : *results) {
    // If no result is scored, `best` stays empty and the threshold is not applied, so a list that
    // was never reranked is not rejected for its scores.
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
  // The first summary that lists the result settles the verdict; later ones are not consulted.
  for (const Json& summary : faits) {
    const std::vector<Json> members = member_ids(summary);
    if (std::find(members.begin(), members.end(), id) == members.end()) continue;
    if (summary.value("statut", Json()) != "non_decide") return "trouve";
    // A fact with two or more versions stays undecided wherever it was found. A fact with a single
    // version does so only at position 0 with no neighbour sharing a nature: one member at
    // position 1 gives "trouve", and so does one at position 0 with such a neighbour.
    const bool lone = members.size() == 1 && (position != 0 || neighbour_follows_first(*results));
    return lone ? "trouve" : "non_decide";
  }
  return "trouve";
}

}  // namespace

// Adds a freshness bonus to the rerank score and reorders by the sum. Unscored results keep their
// relative order and follow the scored ones. A weight of 0 turns the whole step off, the extra
// weight of the top results included, and then no `final_score` is written.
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

  // The top is chosen on the plain rerank scores before any bonus is added, so freshness cannot
  // bring a result into the group that gets the extra weight.
  const std::vector<Json> top =
      top_ids(scored, options.top_k.value_or(settings.RERANK_RECENCY_TOP_K));
  for (Json& r : scored) {
    const bool in_top = std::find(top.begin(), top.end(), r.value("id", Json())) != top.end();
    const double w = weight + (in_top ? top_weight : 0);
    // With weight 0.1, top weight 0.05 and freshness 0.5, a rerank score of 0.80 becomes 0.80 +
    // 0.15 × 0.5 = 0.875 in the top group and 0.80 + 0.1 × 0.5 = 0.85 outside it.
    r["final_score"] = helpers::round4(rerank_score(r) + w * freshness(r, now, half_life));
  }
  // The comparison uses the rounded scores, so results that differ only past the fourth decimal
  // tie and keep their incoming order.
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

// One strong result, by either score, is enough to leave the whole list unmarked. A missing or
// empty list counts as having none. Without a similarity threshold the check is off, and the reply
// is returned untouched even if its results have rerank scores.
Json& assess_reliability(Json& reply, std::optional<double> similarity_threshold,
                         double rerank_threshold) {
  if (!similarity_threshold) return reply;
  Json* results = results_of(reply);
  bool any_strong = false;
  if (results != nullptr) {
    for (const Json& r : *results) {
      const Json semantic = r.is_object() ? r.value("semantic_score", Json()) : Json();
      // A result without a numeric semantic score counts as 0, so under a positive similarity
      // threshold only its rerank score can make it strong.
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
    // Both bounds are inclusive and tested from the top: with bounds of 0.7 and 0.4, a score of
    // 0.7 is high, 0.4 is medium and 0.39 is low.
    r["confidence"] = score >= settings.CONFIDENCE_HIGH_MIN     ? "high"
                      : score >= settings.CONFIDENCE_MEDIUM_MIN ? "medium"
                                                                : "low";
    rated = true;
  }
  // Added after the loop, because a new key in the reply may move the list that `results` points
  // to. A list without any scored result gets no note.
  if (rated) reply["confidence_note"] = CONFIDENCE_NOTE;
  return reply;
}

Json& add_coverage(Json& reply, const std::vector<Json>& faits, std::optional<double> threshold) {
  // The verdict is complete before the reply gains a key, since results_of hands out a pointer
  // into that same reply.
  const std::string verdict = coverage_verdict(
      results_of(reply), faits, threshold.value_or(config::current().COUVERTURE_RERANK_MIN));
  reply["couverture"] = verdict;
  const auto note = COVERAGE_NOTES.find(verdict);
  if (note != COVERAGE_NOTES.end()) reply["couverture_note"] = note->second;
  return reply;
}

// ---- Stopwatch

Stopwatch::Stopwatch(std::function<std::chrono::steady_clock::time_point()> clock)
    : clock_(std::move(clock)), start_(now()), last_(start_) {}

// The constructor already calls this to set start_, so clock_ has to be initialised before start_.
// Without an injected clock the steady clock is read, which changes of the system time do not
// disturb.
std::chrono::steady_clock::time_point Stopwatch::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

// A lap runs from the end of the previous one, or from the start for the first. Marks at 5 and 12
// ms give laps of 5 and 7 ms.
void Stopwatch::lap(std::string name) {
  const auto at = now();
  laps_.emplace_back(std::move(name),
                     std::chrono::duration<double, std::milli>(at - last_).count());
  last_ = at;
}

// Measured up to the last lap, not to the moment of the call: work done after the last lap is not
// counted, and a watch without laps gives 0.
double Stopwatch::total_ms() const {
  return std::chrono::duration<double, std::milli>(last_ - start_).count();
}

std::string Stopwatch::laps_text() const {
  std::string out;
  for (const auto& [name, ms] : laps_) {
    if (!out.empty()) out += ' ';
    // Each lap is rounded on its own, so the printed figures may not add up to the rounded total.
    out += name + "=" + std::to_string(std::llround(ms));
  }
  return out;
}

void report_stopwatch(const Stopwatch& watch, std::optional<double> slow_ms) {
  const double total = watch.total_ms();
  // A total equal to the limit is already reported.
  if (total < slow_ms.value_or(config::current().SLOW_SEARCH_MS)) return;
  spdlog::warn("Recherche lente : {} ms ({})", std::llround(total), watch.laps_text());
}

// ---- Search

namespace {

using Strings = std::vector<std::string>;

// An explicit null counts as absent. The pointer reaches into `arguments` and is valid only while
// that map lives unchanged.
const Json* argument(const Json& arguments, const char* key) {
  if (!arguments.is_object()) return nullptr;
  const auto it = arguments.find(key);
  return it == arguments.end() || it->is_null() ? nullptr : &*it;
}

helpers::Clock::time_point wall_now(const Clocks& clocks) {
  return clocks.wall ? clocks.wall() : helpers::Clock::now();
}

// An imported importance that is not a number reads as 5, in the map as in the score, so that
// one such row never breaks a search or a view built from it.
Json& sound_importance(Json& memory) {
  const auto it = memory.find("importance");
  if (it != memory.end() && !it->is_number()) *it = 5;
  return memory;
}

Json output_map(const Json& document, const Json& metadata, const Json& id,
                std::optional<double> distance, bool boost, helpers::Clock::time_point now) {
  // Read in place: every result of every search passes here.
  static const Json kNoMetadata = Json::object();
  // Anything but a string reads as an empty text, and metadata that is not an object reads as an
  // empty map, so a null from the store never reaches format_memory.
  const std::string_view doc =
      document.is_string() ? std::string_view(document.get_ref<const std::string&>()) : "";
  const std::string key = id.is_string() ? id.get<std::string>() : display_text(id);
  // Both sides of the metadata choice are const objects that already exist, so it yields a
  // reference and copies no map.
  Json out = helpers::format_memory(doc, metadata.is_object() ? metadata : kNoMetadata, key,
                                    distance, boost, now);
  return sound_importance(out);
}

// The output maps, without scores, of a collection result {ids, documents, metadatas}.
std::vector<Json> maps_of(const Json& found, helpers::Clock::time_point now) {
  std::vector<Json> out;
  const Json& ids = found["ids"];
  // The three lists run in parallel: position i in each belongs to the same memory.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    out.push_back(output_map(found["documents"][i], found["metadatas"][i], ids[i], std::nullopt,
                             true, now));
  }
  return out;
}

double sort_key(const Json& memory, const char* key) {
  const auto it = memory.find(key);
  // A memory without the score sorts as 0 instead of raising an error.
  return it != memory.end() && it->is_number() ? it->get<double>() : 0.0;
}

void sort_by(std::vector<Json>& results, bool boost) {
  // The key follows the same flag as the `scoring` text of the reply, so the two have to change
  // together.
  const char* key = boost ? "hybrid_score" : "semantic_score";
  std::stable_sort(results.begin(), results.end(), [key](const Json& a, const Json& b) {
    return sort_key(a, key) > sort_key(b, key);
  });
}

Json to_array(std::vector<Json> list) {
  Json out = Json::array();
  for (Json& m : list) out.push_back(std::move(m));
  return out;
}

std::vector<Json> to_vector(Json list) {
  std::vector<Json> out;
  if (!list.is_array()) return out;
  for (Json& m : list) out.push_back(std::move(m));
  return out;
}

Strings ids_of(const std::vector<Json>& list) {
  Strings out;
  for (const Json& m : list) out.push_back(string_field(m, "id"));
  return out;
}

// What one search asks, read once.
struct Request {
  std::string query;
  std::string project;
  std::string type;
  long long limit = 10;
  bool boost = true;
  std::optional<double> min_similarity;
  bool neighbours = true;
  bool global = false;
  bool marks = true;  // read marks and the access log written
};

// The level that the user's setting chooses.
struct Level {
  std::string name;
  std::optional<std::size_t> snippet;
  long long limit = 8;
  bool graph = true;
};

Level current_level() {
  const Json chosen = db::resolve_retrieval_config();
  Level level;
  level.name = chosen.value("level", std::string(db::DEFAULT_RETRIEVAL_LEVEL));
  // A `snippet` that is not a number, such as null, leaves the field empty, which apply_level
  // takes as no cut. The map is const, so this read needs the key to be present.
  if (chosen["snippet"].is_number()) level.snippet = chosen["snippet"].get<std::size_t>();
  level.limit = chosen.value("limit", 8);
  level.graph = chosen.value("graph", true);
  return level;
}

// The store's rows for the question: the query, retried once for one row when it fails.
Json query_store(store::SqliteCollection& memories, const store::QueryArgs& args) {
  try {
    return memories.query(args);
  } catch (const std::exception& error) {
    spdlog::warn("Requête de recherche échouée, nouvel essai sur une ligne : {}",
                 error_kind(error));
  }
  // Nothing here catches a failure of this second try, so it goes to the caller. Filters and
  // similarity floor stay the same; only the number of rows changes.
  store::QueryArgs once = args;
  once.n_results = 1;
  return memories.query(once);
}

// The ranked output maps of the store's rows; `seen` receives their ids.
std::vector<Json> ranked(const Json& rows, bool boost, helpers::Clock::time_point now,
                         Strings& seen) {
  std::vector<Json> results;
  if (rows["ids"].empty()) return results;
  // The store answers with one inner list per query vector. A search sends a single vector, so all
  // its rows are in list 0.
  const Json& ids = rows["ids"][0];
  for (std::size_t i = 0; i < ids.size(); ++i) {
    results.push_back(output_map(rows["documents"][0][i], rows["metadatas"][0][i], ids[i],
                                 rows["distances"][0][i].get<double>(), boost, now));
    // Recorded before any cut, so a row that later falls off the list still counts as seen and is
    // not offered again as a neighbour.
    seen.push_back(string_field(results.back(), "id"));
  }
  sort_by(results, boost);
  return results;
}

// The graph arm, with the list sorted again when it added candidates.
std::vector<Json> with_graph(store::SqliteCollection& memories, const Request& request,
                             std::vector<Json> results, const Json& where, Json& report) {
  graph_retrieval::Expanded expanded = graph_retrieval::expand_with_graph(
      memories, request.query, to_array(std::move(results)), where, request.limit);
  report = std::move(expanded.report);
  std::vector<Json> out = to_vector(std::move(expanded.results));
  if (report.is_object() && report.value("graph_candidates", 0) > 0) sort_by(out, request.boost);
  return out;
}

// Memories linked from the first five results that the store's query did not return.
Json neighbours_of(store::SqliteCollection& memories, const std::vector<Json>& results,
                   const Strings& seen, helpers::Clock::time_point now) {
  Strings wanted;
  // Only the leading results are followed, and `wanted` keeps the order in which the links are
  // met, each id once.
  for (std::size_t i = 0; i < std::min<std::size_t>(5, results.size()); ++i) {
    const auto related = results[i].find("related_ids");
    if (related == results[i].end() || !related->is_array()) continue;
    for (const Json& id : *related) {
      if (!id.is_string()) continue;
      const std::string key = id.get<std::string>();
      if (key.empty() || std::find(seen.begin(), seen.end(), key) != seen.end() ||
          std::find(wanted.begin(), wanted.end(), key) != wanted.end()) {
        continue;
      }
      wanted.push_back(key);
    }
  }
  Json out = Json::array();
  if (wanted.empty()) return out;
  for (Json& m : maps_of(memories.get({.ids = wanted}), now)) {
    // The read by id carries no filter, so archived memories have to be dropped here.
    if (m.value("archived", Json(false)) != Json(true)) out.push_back(std::move(m));
  }
  return out;
}

// The text of a result that the version finder embeds.
std::string finder_text(const Json& result) {
  // Shared by vector_of_first and the finder, so both cut a result to the same text and the vector
  // prepared early matches the one asked for later.
  return std::string(text::prefix(string_field(result, "content"), versions::LECTURE_MAX));
}

// The finder's vector of the first result, started now when the finder may ask for it: fact
// resolution on and the first result of a project, carrying a fact.
vector_ahead::VectorAhead vector_of_first(const Json& list) {
  // The cheap conditions come first, so no embedding is started for a list whose first result the
  // finder would not look into.
  if (!config::current().FAITS_RESOLUTION || list.empty() ||
      string_field(list[0], "project").empty() || !versions::Lu(list[0]).porte_un_fait()) {
    return {};
  }
  return vector_ahead::VectorAhead(finder_text(list[0]));
}

Json project_search(store::SqliteCollection& memories, const Request& request,
                    const std::vector<float>& vector, std::int64_t total, Stopwatch& watch,
                    const Clocks& clocks) {
  // One instant serves all the scores of this search, so two memories are never aged against
  // different times. The read marks take a new reading when they are written.
  const helpers::Clock::time_point now = wall_now(clocks);
  const std::size_t limit = static_cast<std::size_t>(request.limit);
  const Json where = helpers::build_where(request.project, request.type, true);
  // Asks for more rows than will be shown, so the later steps have a choice: a limit of 8 fetches
  // 24, or 10 when the store holds 10, and a limit of 20 is held to 50. A limit of 0 still asks
  // for one row, which the cut below removes.
  const std::int64_t fetch =
      std::max<std::int64_t>(1, std::min<std::int64_t>({3 * request.limit, total, 50}));
  const Json rows = query_store(memories, {.query_embeddings = {vector},
                                           .n_results = fetch,
                                           .where = where,
                                           .min_similarity = request.min_similarity,
                                           .query_text = request.query});
  watch.lap("base");

  Strings seen;
  std::vector<Json> results = ranked(rows, request.boost, now, seen);
  Json graph_report;
  results = with_graph(memories, request, std::move(results), where, graph_report);
  watch.lap("graphe");

  Json list = to_array(std::move(results));
  // An empty query gives the reranker nothing to compare. If the list then carries no rerank
  // score, the recency step returns it as it came.
  if (!request.query.empty()) list = reranker::rerank(request.query, std::move(list));
  list = apply_rerank_recency(std::move(list), {.now = now});
  watch.lap("reranker");

  // Started before the bridge step, so the finder further down does not have to begin the
  // embedding only when it is called.
  vector_ahead::VectorAhead first_vector = vector_of_first(list);
  list = bridge_retrieval::expand_with_bridge(memories, request.query, std::move(list), where,
                                              request.limit)
             .results;
  watch.lap("pont");

  const versions::LecteurParIds read = [&memories](const Strings& ids) {
    return memories.get({.ids = ids});
  };
  results = versions::ajouter_remplacants(to_vector(std::move(list)), read, limit);
  const versions::Chercheur finder = [&memories, &request, &first_vector, now](const Json& first) {
    const std::string project = string_field(first, "project");
    // A first result without a project gets no candidates, so the query below has a project to
    // filter on.
    if (project.empty()) return std::vector<Json>{};
    // The text is passed again because the bridge and the replacing versions come in between and
    // may have put another result first.
    const std::vector<float> own = first_vector.of(finder_text(first));
    // Filters on the first result's own project, as the request may name none. The type asked for
    // still applies, but the similarity floor does not.
    const Json found =
        memories.query({.query_embeddings = {own},
                        .n_results = 10,
                        .where = helpers::build_where(project, request.type, true)});
    std::vector<Json> out;
    if (found["ids"].empty()) return out;
    const Json& ids = found["ids"][0];
    for (std::size_t i = 0; i < ids.size(); ++i) {
      out.push_back(output_map(found["documents"][0][i], found["metadatas"][0][i], ids[i],
                               std::nullopt, true, now));
    }
    return out;
  };
  versions::Resolution resolved = versions::resoudre_si_actif(std::move(results), limit, finder);
  results = std::move(resolved.memoires);
  // The cut comes after the resolution, which thus sees the longer list, and before the read marks
  // and the neighbours, which concern only what is returned.
  if (results.size() > limit) results.resize(limit);
  watch.lap("versions");

  if (request.marks) {
    const std::optional<std::string> unlogged = maintenance::touch_and_log(
        ids_of(results), wall_now(clocks), "memory_search", request.query);
    // Best effort: the results were already computed and marked as read.
    if (unlogged) spdlog::warn("Journal d'accès de la recherche non écrit : {}", *unlogged);
  }
  watch.lap("acces");

  Json neighbours = Json::array();
  if (request.neighbours) neighbours = neighbours_of(memories, results, seen, now);
  watch.lap("voisins");

  // Bridge, replacing and neighbour maps are built outside `output_map`.
  for (Json& m : results) sound_importance(m);
  for (Json& m : neighbours) sound_importance(m);

  Json reply = Json::object();
  // `results` is emptied by this move; the steps below work on the list inside the reply.
  reply["results"] = to_array(std::move(results));
  reply["graph_neighbors"] = std::move(neighbours);
  reply["total_searched"] = total;
  reply["scoring"] =
      request.boost ? "hybrid (semantic × importance × recency)" : "semantic only";
  // The facts are copied, not moved, because add_coverage still needs them below.
  if (!resolved.faits.empty()) reply["faits"] = to_array(resolved.faits);
  graph_retrieval::annotate_graph(reply, reply["results"], graph_report);
  // These judgements read the rerank score and not `final_score`, so freshness can change the
  // order of the results but not how reliable they are said to be.
  assess_reliability(reply);
  add_confidence(reply);
  if (config::current().FAITS_RESOLUTION) add_coverage(reply, resolved.faits);
  return reply;
}

// Searches across projects: the filter is built without the request's project or type. The order
// comes from the store's scores and the graph arm alone; reranking, recency, bridge and version
// steps belong to project_search.
Json grouped_search(store::SqliteCollection& memories, const Request& request,
                    const std::vector<float>& vector, std::int64_t total, const Clocks& clocks) {
  const helpers::Clock::time_point now = wall_now(clocks);
  const Json where = helpers::build_where("", "", true);
  // The same bounds as in project_search but wider: a limit of 10 fetches 40, or 25 when the store
  // holds 25, and never more than 100.
  const std::int64_t fetch =
      std::max<std::int64_t>(1, std::min<std::int64_t>({4 * request.limit, total, 100}));
  const Json rows = query_store(memories, {.query_embeddings = {vector},
                                           .n_results = fetch,
                                           .where = where,
                                           .min_similarity = request.min_similarity,
                                           .query_text = request.query});
  Strings seen;
  Json graph_report;
  std::vector<Json> results =
      with_graph(memories, request, ranked(rows, request.boost, now, seen), where, graph_report);
  // Cut before the grouping, so the limit is shared by all the projects rather than applied to
  // each.
  if (results.size() > static_cast<std::size_t>(request.limit)) {
    results.resize(static_cast<std::size_t>(request.limit));
  }
  if (request.marks) maintenance::touch_memories(ids_of(results), wall_now(clocks));

  Json by_project = Json::object();
  for (const Json& m : results) {
    std::string project = string_field(m, "project");
    if (project.empty()) project = "(global)";
    if (!by_project.contains(project)) by_project[project] = Json::array();
    // Results are appended in rank order, so each group stays sorted from best to worst.
    by_project[project].push_back(m);
  }
  Json reply = Json::object();
  reply["global_search"] = true;
  reply["query"] = request.query;
  reply["results_by_project"] = std::move(by_project);
  reply["total_results"] = results.size();
  reply["total_searched"] = total;
  reply["scoring"] =
      request.boost ? "hybrid (semantic × importance × recency)" : "semantic only";
  graph_retrieval::annotate_graph(reply, to_array(results), graph_report);
  return reply;
}

// `s` without the white space at its end.
std::string_view without_trailing_space(std::string_view s) {
  const std::string_view kept = text::trim_white_space(s);
  // An all-blank text leaves first, because the position of an empty view is not to be relied on.
  if (kept.empty()) return {};
  // The trimmed view lies inside `s`, so the pointer difference is the length of the leading
  // space, which is kept. For two spaces, "ab" and one space, that is 2 + 2, and the first four
  // bytes remain.
  return s.substr(0, static_cast<std::size_t>(kept.data() - s.data()) + kept.size());
}

// Cuts the texts of results and neighbours to the level's snippet, then names the level.
void apply_level(Json& reply, const Level& level) {
  if (level.snippet) {
    for (const char* key : {"results", "graph_neighbors"}) {
      const auto list = reply.find(key);
      if (list == reply.end() || !list->is_array()) continue;
      for (Json& m : *list) {
        const std::string content = string_field(m, "content");
        // A text exactly as long as the snippet is left whole and gets no `truncated` mark.
        if (text::length(content) <= *level.snippet) continue;
        // The space is removed before the ellipsis: with a snippet of 6, "hello world" is cut to
        // "hello " and becomes "hello…".
        m["content"] = std::string(without_trailing_space(text::prefix(content, *level.snippet))) + "…";
        m["truncated"] = true;
      }
    }
  }
  reply["retrieval_level"] = level.name;
}

Request read_request(const Json& arguments) {
  const std::optional<std::string> query = args::optional_text(arguments, "query");
  // Only an absent query is refused here. One made of white space passes and is trimmed to an
  // empty text, which the later steps have to accept.
  if (!query) throw ValueError("query requis");
  Request request;
  request.query = std::string(text::trim_white_space(*query));
  request.project = args::text(arguments, "project");
  request.type = args::text(arguments, "type");
  request.limit = args::integer(arguments, "limit", 10, {.min = 0});
  request.boost = args::boolean(arguments, "recency_boost", true);
  request.min_similarity = args::optional_real(arguments, "min_similarity");
  request.neighbours = args::boolean(arguments, "include_graph_neighbors", true);
  request.global = args::boolean(arguments, "global", false);
  return request;
}

}  // namespace

Json memory_search(const Json& arguments) { return memory_search(arguments, Clocks{}); }

Json memory_search(const Json& arguments, const Clocks& clocks, ReadMarks marks) {
  Request request = read_request(arguments);
  request.marks = marks == ReadMarks::write;
  const Level level = current_level();
  // The smallest bound wins: asking for 50 at a level of 8 gives at most 8.
  request.limit = std::min({request.limit, MAX_SEARCH_LIMIT, level.limit});
  // The level can switch the neighbours off but never on against the request.
  request.neighbours = request.neighbours && level.graph;

  // Started before the collection is opened, so the first lap includes opening and counting.
  Stopwatch watch(clocks.monotonic);
  const auto memories = db::collection.get();
  const std::int64_t total = memories->count();
  watch.lap("index");

  // An empty store is answered before a slot is taken or the query embedded, so the model is not
  // needed. A global search gets this same plain shape.
  if (total == 0) {
    Json reply = {{"results", Json::array()}, {"graph_neighbors", Json::array()},
                  {"total_searched", 0}};
    if (config::current().FAITS_RESOLUTION) add_coverage(reply, {});
    reply["retrieval_level"] = level.name;
    return reply;
  }

  Json reply;
  {
    // Held until the end of the block, so embedding and every search step run within one slot. The
    // lap right after it measures the wait for the slot.
    const load_gate::Slot slot = load_gate::heavy_slot();
    watch.lap("file");
    const std::vector<float> vector = embedder::embed_query(request.query);
    watch.lap("vecteur");
    reply = request.global ? grouped_search(*memories, request, vector, total, clocks)
                           : project_search(*memories, request, vector, total, watch, clocks);
    report_stopwatch(watch);
    if (clocks.on_laps) clocks.on_laps(watch);
    // Comes last because the steps above work on the full texts; cutting earlier would change what
    // the reranker and the finder read.
    apply_level(reply, level);
  }
  return reply;
}

Json memory_get(const Json& arguments) {
  Json asked = Json::array();
  // A filled `ids` wins over `id`, and an empty list falls through to `id`. A text given as `ids`
  // is not empty in this sense and raises the error below.
  if (const Json* ids = argument(arguments, "ids"); ids != nullptr && !ids->empty()) {
    if (!ids->is_array()) throw ValueError("ids doit être une liste");
    asked = *ids;
  } else if (const Json* id = argument(arguments, "id"); id != nullptr) {
    asked.push_back(*id);
  }
  Strings ids;
  for (const Json& id : asked) {
    // Nulls and empty ids are passed over without using up the cap. Ids beyond the cap are dropped
    // without an error, and repeated ids are kept and each count towards it.
    if (id.is_null()) continue;
    std::string key = id.is_string() ? id.get<std::string>() : display_text(id);
    if (key.empty()) continue;
    ids.push_back(std::move(key));
    if (ids.size() == MAX_GET_IDS) break;
  }
  // Returned before the store is asked, so an empty list of ids never reaches it. This reply
  // carries no `count`.
  if (ids.empty()) return {{"memories", Json::array()}};

  const Json found = db::collection->get({.ids = ids});
  std::vector<Json> memories = maps_of(found, helpers::Clock::now());
  try {
    // Logs the ids of the memories found, not those asked for. A failure is only reported, so the
    // reading still succeeds.
    db::log_access(ids_of(memories), "memory_get");
  } catch (const std::exception& error) {
    spdlog::warn("Journal d'accès de la lecture non écrit : {}", error_kind(error));
  }
  // Taken before the list is moved into the reply, which leaves it empty. It counts the memories
  // found, so it can be lower than the number of ids asked.
  const std::size_t count = memories.size();
  return {{"memories", to_array(std::move(memories))}, {"count", count}};
}

}  // namespace olmex::search
