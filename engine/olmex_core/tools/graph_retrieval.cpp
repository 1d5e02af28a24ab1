/*
 * Adds memories reached through shared entities below a ranked search result, then explains how
 * they were reached. expand_with_graph hands the list to expand, which builds the request, calls
 * the store and turns its candidates into memories through graph_memory; only once that has
 * succeeded is the list extended. The report travels with the list to annotate_graph, which calls
 * explain_paths, so both must come from the same search. A failure derived from std::exception
 * comes back as a report holding graph_error beside the unchanged list.
 */
#include "olmex_core/tools/graph_retrieval.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "olmex_core/base/config.hpp"
#include "olmex_core/base/errors.hpp"
#include "olmex_core/base/helpers.hpp"
#include "olmex_core/base/text.hpp"

namespace olmex::graph_retrieval {

namespace {

constexpr std::size_t MAX_EXPLAINED_ENTITIES = 4;
constexpr std::size_t SHOWN_ID_CHARS = 8;

// The value of `key` in `map`, or null when the map lacks it.
const Json& field(const Json& map, const char* key) {
  // Static, so the reference returned for a missing key outlives the call.
  static const Json missing;
  const auto found = map.find(key);
  return found != map.end() ? *found : missing;
}

// The lowest numeric hybrid score of the list, else FLOOR_DEFAULT.
double floor_of(const Json& results) {
  std::optional<double> lowest;
  for (const Json& memory : results) {
    const Json& score = field(memory, "hybrid_score");
    // Scores that are null or not numbers are passed over: 0.42, null and 0.31 give 0.31.
    if (score.is_number()) lowest = std::min(lowest.value_or(score.get<double>()), score.get<double>());
  }
  return lowest.value_or(FLOOR_DEFAULT);
}

// With a floor of 0.30, a graph score of 1 gives 0.30 × (0.6 + 0.4 × 0.5) = 0.24; 0 gives 0.18,
// and 2 or more gives 0.30. A score or document of the wrong type throws, which abandons the whole
// expansion.
Json graph_memory(const Json& candidate, const std::string& id, double floor) {
  const Json& document = field(candidate, "document");
  const Json& metadata = field(candidate, "metadata");
  const Json& score = field(candidate, "graph_score");
  const Json& hops = field(candidate, "hops");
  const Json& via = field(candidate, "via");
  const double graph_score = score.is_null() ? 0.0 : score.get<double>();
  const double weight = std::clamp(graph_score, 0.0, GRAPH_SCORE_CAP);

  Json memory = helpers::format_memory(
      document.is_null() ? "" : document.get_ref<const std::string&>(),
      metadata.is_null() ? Json::object() : metadata, id);
  memory["semantic_score"] = nullptr;
  memory["hybrid_score"] = helpers::round4(floor * (0.6 + 0.4 * weight / GRAPH_SCORE_CAP));
  // The score is shown unbounded: 3.5 weighs as 2 in the hybrid score but stays 3.5 here.
  memory["graph_score"] = helpers::round4(graph_score);
  memory["graph_hops"] = hops.is_null() ? 0 : hops.get<long long>();
  memory["via"] = via.is_null() ? Json::array() : via;
  memory["source"] = "graph";
  return memory;
}

// What the expansion adds below `results`: the graph memories and the arm's report. Throws on a
// malformed answer, before the caller's list is touched.
struct Additions {
  std::vector<Json> memories;
  Json report;
};

Additions expand(const Expand& expand_graph, std::string_view question, const Json& results,
                 const Json& where, const config::Config& settings) {
  // A negative GRAPH_SEED_N gives no seeds, and one beyond the list takes the whole list.
  const auto seed_count = static_cast<std::size_t>(
      std::clamp<long long>(settings.GRAPH_SEED_N, 0, static_cast<long long>(results.size())));
  ExpandRequest request{.question = std::string(question),
                        .where = where,
                        .max_hops = settings.GRAPH_MAX_HOPS,
                        .limit = settings.GRAPH_MAX_CANDIDATES};
  std::unordered_set<std::string> present;
  for (std::size_t i = 0; i < results.size(); ++i) {
    // An entry without a string id throws here, before the store is asked.
    const std::string& id = results[i].at("id").get_ref<const std::string&>();
    if (i < seed_count) request.seed_ids.push_back(id);
    request.exclude_ids.push_back(id);
    present.insert(id);
  }

  Json candidates = expand_graph(request);
  if (candidates.is_null()) candidates = Json::array();
  if (!candidates.is_array()) throw ValueError("graph_expand : liste attendue");

  const double floor = floor_of(results);
  std::vector<Json> added;
  Json via = Json::object();
  for (const Json& candidate : candidates) {
    const Json& id_field = field(candidate, "id");
    if (id_field.is_null()) continue;
    const std::string& id = id_field.get_ref<const std::string&>();
    // insert both tests and records the id, so a candidate already listed is skipped and, of two
    // with the same id, the first is kept.
    if (id.empty() || !present.insert(id).second) continue;
    Json memory = graph_memory(candidate, id, floor);
    // The path is copied while the memory still holds it; the memory is moved away right after.
    via[id] = memory["via"];
    added.push_back(std::move(memory));
  }
  // The count is read before the vector is moved into the result.
  Json report = {{"graph_candidates", added.size()},
                 {"graph_seeds", seed_count},
                 {"graph_via", std::move(via)}};
  return {std::move(added), std::move(report)};
}

// The entity names that explain how `memory` was reached.
Json via_of(const Json& memory, const Json& report) {
  const Json& own = field(memory, "via");
  // An empty path of its own falls through to the report's entry for the id.
  if (own.is_array() && !own.empty()) return own;
  const Json& by_id = field(report, "graph_via");
  const Json& id = field(memory, "id");
  if (by_id.is_object() && id.is_string()) {
    const Json& listed = field(by_id, id.get_ref<const std::string&>().c_str());
    if (listed.is_array()) return listed;
  }
  return Json::array();
}

// Strings are taken raw, since JSON text would put quotes around them; another type is shown as
// its JSON.
std::string entity_text(const Json& entity) {
  return entity.is_string() ? entity.get<std::string>() : olmex::json_text(entity);
}

}  // namespace

// The returned function holds a reference, so the collection must outlive it.
Expand expand_of(store::SqliteCollection& memories) {
  return [&memories](const ExpandRequest& request) {
    return memories.graph_expand(request.seed_ids, request.question, request.where,
                                 request.max_hops, request.limit, request.exclude_ids);
  };
}

Expanded expand_with_graph(const Expand& expand_graph, std::string_view question, Json results,
                           const Json& where, long long /*limit*/) {
  const auto& settings = config::current();
  if (!settings.GRAPH_RETRIEVAL || results.empty()) return {std::move(results), Json::object()};
  Additions found;
  try {
    // expand sees the list as const, so a throw leaves nothing to undo.
    found = expand(expand_graph, question, results, where, settings);
  } catch (const std::exception& error) {
    // The log gets the error's kind only; the message goes into the report, and annotate_graph
    // copies it into the reply.
    spdlog::warn("Bras graphe ignoré : {}", error_kind(error));
    return {std::move(results), {{"graph_error", error.what()}}};
  }
  for (Json& memory : found.memories) results.push_back(std::move(memory));
  return {std::move(results), std::move(found.report)};
}

Expanded expand_with_graph(store::SqliteCollection& memories, std::string_view question,
                           Json results, const Json& where, long long limit) {
  return expand_with_graph(expand_of(memories), question, std::move(results), where, limit);
}

std::vector<std::string> explain_paths(const Json& results, const Json& report) {
  std::vector<std::string> lines;
  for (const Json& memory : results) {
    if (field(memory, "source") != "graph") continue;
    const Json via = via_of(memory, report);
    std::string names;
    for (std::size_t i = 0; i < std::min(via.size(), MAX_EXPLAINED_ENTITIES); ++i) {
      if (i) names += ", ";
      names += entity_text(via[i]);
    }
    if (names.empty()) names = "entités partagées";
    const Json& hops_field = field(memory, "graph_hops");
    const long long hops = hops_field.is_number() ? hops_field.get<long long>() : 0;
    const Json& id = field(memory, "id");
    const std::string shown = id.is_string() ? std::string(olmex::text::prefix(
                                                   id.get_ref<const std::string&>(), SHOWN_ID_CHARS))
                                             : std::string();
    // Two entities at two hops read: [1a2b3c4d] via Paris, Lyon (2 sauts).
    lines.push_back("[" + shown + "] via " + names + " (" + std::to_string(hops) +
                    (hops == 1 ? " saut)" : " sauts)"));
  }
  return lines;
}

void annotate_graph(Json& reply, const Json& results, const Json& report) {
  if (!report.is_object() || report.empty()) return;
  if (report.contains("graph_error")) {
    reply["graph"] = {{"candidates", 0}, {"seeds", 0}, {"error", report["graph_error"]}};
    return;
  }
  reply["graph"] = {{"candidates", field(report, "graph_candidates")},
                    {"seeds", field(report, "graph_seeds")}};
  // If the list was cut after the expansion, candidates still counts what was appended, while the
  // paths cover only the graph memories left in the list.
  const std::vector<std::string> paths = explain_paths(results, report);
  if (!paths.empty()) reply["graph_paths"] = paths;
}

}  // namespace olmex::graph_retrieval
