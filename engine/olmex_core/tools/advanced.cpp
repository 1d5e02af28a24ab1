/*
 * Answers the advanced read tools of the memory store, plus one capture tool that hands its write
 * to memory_store. Each tool reads its JSON arguments, mostly turns them into a where filter,
 * fetches rows through db::collection and builds its reply from output maps or smaller cards. Some
 * reads decode every row that passes, while the ranked ones order rows inside an index callback
 * and decode only the winners. Search and surface also embed their text and send the scored rows
 * through the graph arm before the final cut. Refused arguments leave as ValueError, while a
 * failed access-log write is only a warning.
 */
#include "olmex_core/tools/advanced.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "olmex_core/base/config.hpp"
#include "olmex_core/base/errors.hpp"
#include "olmex_core/base/first_n.hpp"
#include "olmex_core/base/text.hpp"
#include "olmex_core/model/embedder.hpp"
#include "olmex_core/model/llm_client.hpp"
#include "olmex_core/model/reranker.hpp"
#include "olmex_core/storage/db.hpp"
#include "olmex_core/tools/args.hpp"
#include "olmex_core/tools/graph_retrieval.hpp"
#include "olmex_core/tools/maintenance.hpp"
#include "olmex_core/tools/memory.hpp"
#include "olmex_core/tools/row_fields.hpp"
#include "olmex_core/tools/sensitive_content.hpp"

namespace olmex::advanced {

namespace {

using Strings = std::vector<std::string>;
using Days = std::chrono::duration<double, std::ratio<86400>>;

// ---- Arguments

// A list of texts; absent or null gives none. Anything else than a list of texts is refused.
Strings text_list(const Json& arguments, const char* key) {
  // Arguments that are not an object count as having no key, so they give an empty list instead of
  // an error.
  if (!arguments.is_object()) return {};
  const auto it = arguments.find(key);
  if (it == arguments.end() || it->is_null()) return {};
  if (!it->is_array()) throw ValueError(std::string(key) + " doit être une liste : " + display_text(*it));
  Strings out;
  for (const Json& item : *it) {
    // One item that is not a text refuses the whole list, and the message shows the list as it was
    // given. Nothing is converted: [1, "a"] fails.
    if (!item.is_string()) {
      throw ValueError(std::string(key) + " doit être une liste de textes : " + display_text(*it));
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

// A value made only of blanks comes back empty, so callers need just one empty() test to treat
// blank and missing alike.
std::string trimmed(const Json& arguments, const char* key) {
  return std::string(text::trim_white_space(args::text(arguments, key)));
}

// A blank id is refused like a missing one, and the lookup then uses the id without its
// surrounding blanks.
std::string required_id(const Json& arguments) {
  const std::string id = trimmed(arguments, "id");
  if (id.empty()) throw ValueError("id requis");
  return id;
}

// A limit from 0 to `cap`, `fallback` when absent.
std::size_t limit_of(const Json& arguments, std::int64_t fallback, std::int64_t cap) {
  // The cast relies on the lower bound of 0: a negative number would wrap to a huge count.
  return static_cast<std::size_t>(args::integer(arguments, "limit", fallback, {.min = 0, .max = cap}));
}

// The metadata key the date bounds apply to; created_at when none is named.
std::string date_field_of(const Json& arguments) {
  const std::string field = trimmed(arguments, "date_field");
  return field.empty() ? "created_at" : field;
}

// YYYY-MM-DD alone.
bool bare_date(std::string_view s) {
  // The length is tested first, which keeps every fixed index below within the text.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  // Only the shape counts, not the calendar: eight digits around the two dashes are enough.
  for (const std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// An end bound compared as text: a bare date stands for the end of that day, so that every
// timestamp of the day (which sorts after the bare date) is still within it.
std::string end_bound(std::string bound) {
  // "2024-03-05" becomes "2024-03-05T23:59:59.999999~". The "~" sorts after digits, "+" and "Z",
  // so a last-microsecond stamp with a zone suffix still falls below the bound. An empty bound, or
  // one that already has a time, is returned unchanged.
  if (bare_date(bound)) bound += "T23:59:59.999999~";
  return bound;
}

// ---- Rows

struct Memory {
  std::string id;
  std::string document;
  Json meta;  // decoded
};

// The ids, documents and metadatas are parallel arrays, so index i names the same row in all
// three. Every row that passes is decoded, so a call without a limit costs as much as the filter
// lets through. A document that is not a text becomes "".
std::vector<Memory> read_all(const Json& where, std::optional<std::int64_t> limit = std::nullopt) {
  const Json found = db::collection->get({.where = where, .limit = limit});
  std::vector<Memory> out;
  for (std::size_t i = 0; i < found["ids"].size(); ++i) {
    const Json& doc = found["documents"][i];
    out.push_back({found["ids"][i].get<std::string>(), doc.is_string() ? doc.get<std::string>() : "",
                   helpers::deserialize_meta(found["metadatas"][i])});
  }
  return out;
}

// An unknown id gives nullopt rather than an error; the callers turn that into their own "Souvenir
// introuvable" message.
std::optional<Memory> read_one(const std::string& id) {
  const Json found = db::collection->get({.ids = Strings{id}});
  if (found["ids"].empty()) return std::nullopt;
  const Json& doc = found["documents"][0];
  return Memory{id, doc.is_string() ? doc.get<std::string>() : "",
                helpers::deserialize_meta(found["metadatas"][0])};
}

// Reads importance as a double for comparing with a threshold. It must keep the same fallback of 5
// as importance_value, or a row would be judged by one number and shown with another.
double importance_of(const Json& map) {
  const auto it = map.find("importance");
  return it != map.end() && it->is_number() ? it->get<double>() : 5.0;
}

// Keeps the stored JSON number as it is, so an integer 7 is shown as 7 and not as 7.0.
Json importance_value(const Json& map) {
  const auto it = map.find("importance");
  return it != map.end() && it->is_number() ? *it : Json(5);
}

// The output map of a row, without scores; an importance that is not a number shows as 5. The
// metadata may be decoded or as stored: the output map decodes it either way.
Json output_of(std::string_view id, std::string_view document, const Json& meta) {
  Json out = helpers::format_memory(document, meta, id);
  out["importance"] = importance_value(out);
  return out;
}
Json output_of(const Memory& m) { return output_of(m.id, m.document, m.meta); }
Json output_of(vault::index::RowRef row) { return output_of(row.id(), row.document(), row.meta()); }

std::string text_of(const Json& meta, const char* key) { return string_field(meta, key); }

// The `n` rows that `where` lets through with the highest importance (a number, else 5), equal
// ones in id order; ranked on the index, only those rows decoded. `matched`, when given, receives
// how many rows the filter let through.
std::vector<Memory> most_important(const Json& where, std::size_t n, std::size_t* matched = nullptr) {
  std::vector<Memory> out;
  // All the work happens inside the callback: the rows are ranked as references, and the winners
  // are copied into `out` as owned strings and decoded metadata. The empty list returned at the
  // end is there because the result travels through `out`, not through pick.
  db::collection->pick([&](const vault::index::TableIndex& index) {
    std::vector<std::pair<double, vault::index::RowRef>> ranked;
    for (const auto row : index.matching(where)) ranked.emplace_back(row_fields::importance(row), row);
    // Counted before the cut to `n`: with 500 rows let through and n = 100, `matched` is 500 while
    // `out` holds 100.
    if (matched) *matched = ranked.size();
    for (const auto& [importance, row] :
         first_n(ranked, n, [](const auto& a, const auto& b) { return a.first > b.first; })) {
      out.push_back({std::string(row.id()), std::string(row.document()),
                     helpers::deserialize_meta(row.meta())});
    }
    return std::vector<vault::index::RowRef>{};
  });
  return out;
}

// Starts from an explicit array so that an empty list gives [] in the reply and not null.
Json array_of(std::vector<Json> list) {
  Json out = Json::array();
  for (Json& m : list) out.push_back(std::move(m));
  return out;
}

Strings ids_of(const Json& list) {
  Strings out;
  for (const Json& m : list) out.push_back(string_field(m, "id"));
  return out;
}

// An access-log write that never fails its operation.
void safe_log(const Strings& ids, std::string_view surface, std::string_view query = "") {
  // Callers log after their rows are ready, so swallowing the failure here lets the reply still go
  // out.
  try {
    db::log_access(ids, surface, query);
  } catch (const std::exception& error) {
    spdlog::warn("log_access échoué : {}", error_kind(error));
  }
}

// The text cut to `n` characters, with "..." when it was longer.
std::string card_text(const std::string& s, std::size_t n) {
  // The dots come on top of the `n` characters: a long text cut at 200 gives 203.
  if (text::length(s) <= n) return s;
  return std::string(text::prefix(s, n)) + "...";
}

// The caller passes the content already cut, because the tools differ: memory_diff marks a cut
// with "...", memory_health does not.
Json card(const Memory& m, std::string content) {
  return {{"id", m.id},
          {"content", std::move(content)},
          {"type", text_of(m.meta, "type")},
          {"project", text_of(m.meta, "project")},
          {"importance", importance_value(m.meta)}};
}

// The output maps, with scores, of a dense query's rows.
std::vector<Json> scored_maps(const Json& rows, bool boost, helpers::Clock::time_point now) {
  std::vector<Json> out;
  // Results are nested per query vector. The callers send a single vector, so only the first inner
  // list is read, and an empty outer list means no rows.
  if (rows["ids"].empty()) return out;
  const Json& ids = rows["ids"][0];
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const Json& doc = rows["documents"][0][i];
    // Passing the distance, `boost` and `now` is what sets these maps apart from those of
    // output_of, which carry no scores.
    Json m = helpers::format_memory(doc.is_string() ? doc.get<std::string>() : "",
                                    rows["metadatas"][0][i], ids[i].get<std::string>(),
                                    rows["distances"][0][i].get<double>(), boost, now);
    m["importance"] = importance_value(m);
    out.push_back(std::move(m));
  }
  return out;
}

// A missing or non-numeric score counts as 0, so the row sorts with the lowest scores instead of
// stopping the search.
double score_of(const Json& m, const char* key) {
  const auto it = m.find(key);
  return it != m.end() && it->is_number() ? it->get<double>() : 0.0;
}

// The graph arm over a ranked list; the reranker only runs when it added candidates.
Json through_graph(const std::string& question, std::vector<Json> ranked, const Json& where,
                   std::size_t limit) {
  // The filter of the original query goes along, so the expansion works under the same conditions
  // as the dense search.
  auto expanded = graph_retrieval::expand_with_graph(*db::collection.get(), question,
                                                     array_of(std::move(ranked)), where,
                                                     static_cast<long long>(limit));
  Json list = std::move(expanded.results);
  // A report that is not an object counts as no candidates, and the list then keeps the order the
  // expansion returned.
  if (expanded.report.is_object() && expanded.report.value("graph_candidates", 0) > 0) {
    list = reranker::rerank(question, std::move(list));
  }
  return list;
}

// Takes the first `n` in their current order, so ranking must be finished before the call. Asking
// for more than the list holds gives the whole list, and n = 0 gives [].
Json first_of(Json list, std::size_t n) {
  Json out = Json::array();
  for (std::size_t i = 0; i < std::min(n, list.size()); ++i) out.push_back(std::move(list[i]));
  return out;
}

}  // namespace

// ---- Advanced search

Json memory_search_advanced(const Json& arguments) {
  // The clock is read once here, so recency scores and access stamps of one search share the same
  // instant.
  return memory_search_advanced(arguments, helpers::Clock::now());
}

Json memory_search_advanced(const Json& arguments, helpers::Clock::time_point now) {
  const std::string query = trimmed(arguments, "query");
  const std::size_t limit = limit_of(arguments, 15, 50);
  helpers::AdvancedWhere choices;
  choices.projects = text_list(arguments, "projects");
  choices.types = text_list(arguments, "types");
  choices.tags_any = text_list(arguments, "tags_any");
  choices.tags_all = text_list(arguments, "tags_all");
  choices.importance_min = args::optional_integer(arguments, "importance_min");
  // The start bound needs no widening: a bare "2024-03-05" already sorts before every timestamp of
  // that day.
  choices.date_from = args::text(arguments, "date_from");
  choices.date_to = end_bound(args::text(arguments, "date_to"));
  choices.date_field = date_field_of(arguments);
  choices.exclude_archived = !args::boolean(arguments, "include_archived", false);
  const bool boost = args::boolean(arguments, "recency_boost", true);
  const Json where = helpers::build_where_advanced(choices);

  auto memories = db::collection.get();
  const std::int64_t total = memories->count();
  // `total` is the size of the whole collection, before any filter. An empty collection answers
  // here, before anything is embedded, touched or logged.
  if (total == 0) return {{"results", Json::array()}, {"count", 0}, {"total_searched", 0}};

  Json results = Json::array();
  if (query.empty()) {
    // Without a query there is nothing to compare with, so rows are ranked by importance alone,
    // with no scores, embedding or graph arm.
    for (const Memory& m : most_important(where, limit)) results.push_back(output_of(m));
  } else {
    const std::vector<float> vector = embedder::embed_query(query);
    // Asks for three times the limit, so that sorting by score can bring up rows the raw distance
    // placed lower, but never more than 60 or the collection's size. A limit of 15 over 1000 rows
    // asks for 45, and a limit of 50 asks for 60. A limit of 0 still asks for one row, which
    // first_of drops.
    store::QueryArgs ask{.query_embeddings = {vector},
                         .n_results = std::max<std::int64_t>(
                             1, std::min<std::int64_t>({3 * static_cast<std::int64_t>(limit), total, 60})),
                         .where = where};
    Json rows;
    try {
      rows = memories->query(ask);
    } catch (const std::exception& error) {
      spdlog::warn("Recherche avancée échouée, nouvel essai sur une ligne : {}", error_kind(error));
      // The second try asks for the smallest result possible. It is not guarded, so a second
      // failure reaches the caller.
      ask.n_results = 1;
      rows = memories->query(ask);
    }
    std::vector<Json> ranked = scored_maps(rows, boost, now);
    // The sort key must follow `boost`, so that the order shown matches the score that was asked
    // for.
    const char* key = boost ? "hybrid_score" : "semantic_score";
    // The stable sort keeps the order of the dense query between rows of equal score.
    std::stable_sort(ranked.begin(), ranked.end(), [key](const Json& a, const Json& b) {
      return score_of(a, key) > score_of(b, key);
    });
    // The cut comes last, so graph candidates compete for the same `limit` places as the dense
    // rows.
    results = first_of(through_graph(query, std::move(ranked), where, limit), limit);
  }

  const Strings ids = ids_of(results);
  // Only the rows returned are touched, not the wider set that was fetched. Unlike the log write
  // below, a failure here is not caught.
  maintenance::touch_memories(ids, now);
  safe_log(ids, "search_advanced", query);
  // Taken before the move: entries of a braced list are evaluated in order, so reading the size
  // after `results` has been moved would give 0. The other tools take their counts early for the
  // same reason.
  const std::size_t count = results.size();
  return {{"results", std::move(results)}, {"count", count}, {"total_searched", total}};
}

// ---- Timeline

Json memory_timeline(const Json& arguments) {
  return memory_timeline(arguments, helpers::Clock::now());
}

Json memory_timeline(const Json& arguments, helpers::Clock::time_point now, const Caps& caps) {
  // A period of blanks is still a period given (the period rule reads it as the last 7 days),
  // and the reply shows it as it was asked.
  const std::string period = args::text(arguments, "period");
  helpers::AdvancedWhere choices;
  std::string shown;
  if (!period.empty()) {
    // A period sets both bounds, and date_from and date_to are then not read at all.
    std::tie(choices.date_from, choices.date_to) = helpers::parse_period_range(period, now);
    shown = period;
  } else {
    choices.date_from = args::text(arguments, "date_from");
    const std::string to = args::text(arguments, "date_to");
    // `to` is kept apart from the widened bound so that the reply shows the date as given: with
    // only "2024-03-05" as the end, it reads "… → 2024-03-05".
    choices.date_to = end_bound(to);
    shown = (choices.date_from.empty() ? "…" : choices.date_from) + " → " + (to.empty() ? "…" : to);
  }
  const std::size_t limit = limit_of(arguments, 50, 200);
  const std::string project = args::text(arguments, "project");
  if (!project.empty()) choices.projects = {project};
  choices.types = text_list(arguments, "types");
  choices.date_field = date_field_of(arguments);
  choices.exclude_archived = !args::boolean(arguments, "include_archived", false);

  // Ranked on each row's date alone; only the rows shown are decoded. The index keys the rows
  // whose date field holds a plain text itself, `when` the others.
  Json memories = Json::array();
  db::collection->pick([&](const vault::index::TableIndex& index) {
    // A stored text is its own key, viewed in place; other values are spelled out apart.
    std::deque<std::string> spelled;
    // The keys are tried in this order: the field asked for, then created_at. The column is
    // optional because a free metadata field may have none, and is then read by its name.
    const std::array<std::pair<std::string, std::optional<vault::index::Column>>, 2> keys = {
        std::pair(choices.date_field, vault::index::column_named(choices.date_field)),
        std::pair(std::string("created_at"), vault::index::column_named("created_at"))};
    // Gives the sort key of one row: the first key that holds a value wins. A row with neither
    // date gets an empty text.
    const auto when = [&](vault::index::RowRef row) -> std::string_view {
      for (const auto& [key, column] : keys) {
        if (column) {
          using Kind = vault::index::Cell::Kind;
          const vault::index::Cell cell = row.cell(*column);
          // Moves on to the next key, so a row without the chosen date is placed by its
          // created_at.
          if (cell.kind == Kind::absent || cell.kind == Kind::null) continue;  // no date there
          if (const auto text = row_fields::text(cell)) return *text;
        }
        const std::optional<Json> value = row_fields::value(row, key);
        // The view returned points into `spelled`. A deque does not move its existing elements
        // when it grows at the end, so earlier views stay valid while more are added; a vector
        // would break them.
        if (value && !value->is_null()) return spelled.emplace_back(display_text(*value));
      }
      return {};
    };
    // The smaller of the cap and the limit decides: a limit of 200 still shows no more than
    // caps.timeline rows.
    const auto first = index.earliest(helpers::build_where_advanced(choices), keys[0].second,
                                      std::min(caps.timeline, limit), when);
    // The rows are turned into output maps inside the callback, while the index they refer to is
    // at hand.
    for (const vault::index::RowRef row : first) memories.push_back(output_of(row));
    return std::vector<vault::index::RowRef>{};
  });
  // Showing a row here is logged, but unlike a search it does not go through touch_memories.
  safe_log(ids_of(memories), "timeline");
  const std::size_t count = memories.size();
  return {{"period", shown},
          {"date_field", choices.date_field},
          {"memories", std::move(memories)},
          {"count", count}};
}

// ---- Surface

Json memory_surface(const Json& arguments) { return memory_surface(arguments, Caps{}); }

Json memory_surface(const Json& arguments, const Caps& caps) {
  std::string project = args::text(arguments, "project");
  const std::string cwd = args::text(arguments, "cwd");
  // A project given by name wins over the directory. When neither yields one, it stays empty, and
  // the reply shows "(global)".
  if (project.empty() && !cwd.empty()) project = helpers::detect_project_from_cwd(cwd).value_or("");
  const std::string topic = trimmed(arguments, "topic");
  const std::size_t limit = limit_of(arguments, 5, 15);

  Json out = Json::object();
  out["project"] = project.empty() ? "(global)" : project;
  if (!topic.empty()) {
    // The embedding sits outside the try, so its failure ends the call, whereas a failing query or
    // graph arm only leaves `relevant` empty and the other sections are still built.
    const std::vector<float> vector = embedder::embed_query(topic);
    Json relevant = Json::array();
    try {
      auto memories = db::collection.get();
      const std::int64_t total = memories->count();
      const Json where = helpers::build_where(project, "", true);
      // Asks for no spare rows, unlike memory_search_advanced, and does not sort them again: they
      // stay in query order unless the graph arm changes it.
      const Json rows = memories->query(
          {.query_embeddings = {vector},
           .n_results = std::max<std::int64_t>(
               1, std::min<std::int64_t>(static_cast<std::int64_t>(limit), total)),
           .where = where});
      relevant = first_of(through_graph(topic, scored_maps(rows, true, helpers::Clock::now()),
                                        where, limit),
                          limit);
    } catch (const std::exception& error) {
      spdlog::warn("surface relevant KO : {}", error_kind(error));
      relevant = Json::array();
    }
    // The key is present only when a topic was given; an empty list therefore means a search that
    // found nothing or failed.
    out["relevant"] = std::move(relevant);
  }

  Json important = Json::array({Json{{"archived", {{"$eq", false}}}},
                                Json{{"importance", {{"$gte", 8}}}}});
  // Without a project the condition is left out rather than set to "", so important rows of every
  // project qualify.
  if (!project.empty()) important.push_back({{"project", {{"$eq", project}}}});
  Json key_facts = Json::array();
  for (const Memory& m : most_important({{"$and", important}}, std::min(caps.key_facts, limit))) {
    key_facts.push_back(output_of(m));
  }
  out["key_facts"] = std::move(key_facts);

  // Preferences are read for all projects, whichever one was found above, and are limited in the
  // read itself without any ranking.
  const std::vector<Memory> liked = read_all(
      {{"$and", {Json{{"archived", {{"$eq", false}}}}, Json{{"type", {{"$eq", "preference"}}}}}}},
      static_cast<std::int64_t>(std::min(caps.preferences, limit)));
  Json preferences = Json::array();
  for (const Memory& m : liked) preferences.push_back(output_of(m));
  out["preferences"] = std::move(preferences);
  return out;
}

// ---- Summary

Json memory_summarize(const Json& arguments) { return memory_summarize(arguments, Caps{}); }

Json memory_summarize(const Json& arguments, const Caps& caps) {
  // The archived choice and the date field are not set here, so the defaults of AdvancedWhere
  // apply.
  helpers::AdvancedWhere choices;
  const std::string project = args::text(arguments, "project");
  if (!project.empty()) choices.projects = {project};
  choices.types = text_list(arguments, "types");
  choices.tags_all = text_list(arguments, "tags_all");
  choices.importance_min = args::optional_integer(arguments, "importance_min");
  choices.date_from = args::text(arguments, "date_from");
  choices.date_to = end_bound(args::text(arguments, "date_to"));
  const std::string focus = trimmed(arguments, "focus");

  std::size_t matched = 0;
  const std::vector<Memory> rows =
      most_important(helpers::build_where_advanced(choices), caps.summarized, &matched);
  // Tests `matched` and not `rows`, so the note speaks of the filter and not of the cap. The model
  // is not called for an empty scope.
  if (matched == 0) {
    return {{"summary", ""}, {"memories_used", 0}, {"note", "Aucune mémoire dans ce périmètre."}};
  }

  std::string corpus;
  // Each row becomes one entry such as "- [decision] (imp 7) text", most important first. The
  // 400-character cut, together with caps.summarized, bounds the size of the prompt.
  for (const Memory& m : rows) {
    corpus += "- [" + text_of(m.meta, "type") + "] (imp " + display_text(importance_value(m.meta)) +
              ") " + std::string(text::prefix(m.document, 400)) + "\n";
  }
  std::string prompt =
      "Résume fidèlement et densément ces souvenirs en français : points clés, décisions, "
      "questions ouvertes. Pas d'emoji.";
  if (!focus.empty()) prompt += " Concentre-toi sur : " + focus + ".";
  prompt += "\n\n" + corpus;
  try {
    const std::string summary =
        llm_client::call_llm(prompt, "Tu résumes la mémoire d'un utilisateur.", 0.2, 1200);
    // Logged only once the model has answered, so a failed summary leaves no access entry.
    Strings ids;
    for (const Memory& m : rows) ids.push_back(m.id);
    safe_log(ids, "summarize", focus);
    return {{"summary", summary}, {"memories_used", rows.size()}};
  } catch (const std::exception& error) {
    spdlog::warn("memory_summarize LLM KO : {}", error.what());
    // A failure from the model is returned as a reply with an empty summary and the error text;
    // memories_used still tells how many rows had been gathered.
    return {{"summary", ""}, {"memories_used", rows.size()}, {"error", error.what()}};
  }
}

// ---- Changes between two dates

Json memory_diff(const Json& arguments) { return memory_diff(arguments, helpers::Clock::now()); }

Json memory_diff(const Json& arguments, helpers::Clock::time_point now) {
  const std::string period = args::text(arguments, "period");  // blanks included, as above
  std::string from;
  std::string to;
  if (!period.empty()) {
    std::tie(from, to) = helpers::parse_period_range(period, now);
  } else {
    from = args::text(arguments, "from_date");
    if (from.empty()) throw ValueError("from_date requis (ou period)");
    to = args::text(arguments, "to_date");
    // Without an end date the range runs up to `now`; only the start is required.
    if (to.empty()) to = helpers::iso_utc(now);
  }
  // Comparisons use the widened bound, while the reply gives back `to` unwidened.
  const std::string to_bound = end_bound(to);
  const std::string project = args::text(arguments, "project");

  // Both ends are included and compared as text, which follows time only while the stamps share
  // one ISO form. From "2024-03-01" to "2024-03-05", the stamp "2024-03-05T10:00:00" is within. An
  // empty stamp never is.
  const auto within = [&](const std::string& at) {
    return !at.empty() && at >= from && at <= to_bound;
  };
  Json added = Json::array();
  Json updated = Json::array();
  Json archived = Json::array();
  // This read needs archived rows as well, since they have a list of their own.
  for (const Memory& m : read_all(helpers::build_where(project, "", false))) {
    const std::string created = text_of(m.meta, "created_at");
    std::string changed = text_of(m.meta, "updated_at");
    if (changed.empty()) changed = created;
    Json c = card(m, card_text(m.document, 200));
    // Each row goes into one list at most, and creation wins: a memory created and then archived
    // within the range appears only under `added`. For the others the last change decides, and the
    // archived flag then picks the list.
    if (within(created)) {
      added.push_back(std::move(c));
    } else if (within(changed)) {
      (m.meta.value("archived", Json(false)) == Json(true) ? archived : updated).push_back(std::move(c));
    }
  }
  const Json counts = {{"added", added.size()}, {"updated", updated.size()}, {"archived", archived.size()}};
  return {{"from", from},
          {"to", to},
          {"project", project.empty() ? "(tous)" : project},
          {"added", std::move(added)},
          {"updated", std::move(updated)},
          {"archived", std::move(archived)},
          {"counts", counts}};
}

// ---- Links around a memory

Json memory_explain_graph(const Json& arguments) {
  const std::string id = required_id(arguments);
  const auto depth =
      static_cast<std::size_t>(args::integer(arguments, "depth", 2, {.min = 0, .max = 4}));
  const std::optional<Memory> root = read_one(id);
  if (!root) throw ValueError("Souvenir introuvable : " + id);

  // Starts with the root, so links that lead back to it are not followed and cycles end.
  Strings visited = {id};
  std::vector<Json> frontier = {output_of(*root)};
  Json levels = Json::array();
  std::size_t total = 0;
  for (std::size_t level = 0; level < depth; ++level) {
    Strings fresh;
    for (const Json& m : frontier) {
      const auto related = m.find("related_ids");
      if (related == m.end() || !related->is_array()) continue;
      for (const Json& next : *related) {
        if (!next.is_string()) continue;
        const std::string key = next.get<std::string>();
        if (std::find(visited.begin(), visited.end(), key) != visited.end()) continue;
        // Marked when first seen, not when read, so two rows of one level linking to the same id
        // list it once. If A links to B and C, and B links to C and D, the levels are [B, C] then
        // [D], and the total is 3.
        visited.push_back(key);
        fresh.push_back(key);
      }
    }
    // Stops before the requested depth when no new link is left, and keeps the read below from
    // being made with an empty id list.
    if (fresh.empty()) break;
    // Counts the newly linked ids, whether or not a row is found for them; the root is not
    // included.
    total += fresh.size();
    const Json found = db::collection->get({.ids = fresh});
    frontier.clear();
    for (std::size_t i = 0; i < found["ids"].size(); ++i) {
      const Json& doc = found["documents"][i];
      frontier.push_back(output_of({found["ids"][i].get<std::string>(),
                                    doc.is_string() ? doc.get<std::string>() : "",
                                    helpers::deserialize_meta(found["metadatas"][i])}));
    }
    levels.push_back(array_of(frontier));
  }
  // The depth in the reply is the number of levels built, which can be lower than the depth asked
  // for.
  const std::size_t returned = levels.size();
  return {{"root", output_of(*root)},
          {"levels", std::move(levels)},
          {"total_nodes", total},
          {"depth", returned}};
}

// ---- Rewrites of a memory

Json memory_history(const Json& arguments) {
  const std::string id = required_id(arguments);
  const std::optional<Memory> m = read_one(id);
  if (!m) throw ValueError("Souvenir introuvable : " + id);
  Json versions = m->meta.value("versions", Json::array());
  // A stored value that is not a list reads as no versions, so the count never measures some other
  // kind of value.
  if (!versions.is_array()) versions = Json::array();
  const std::size_t count = versions.size();
  return {{"id", id},
          {"current",
           {{"content", m->document},
            {"updated_at", text_of(m->meta, "updated_at")},
            {"importance", importance_value(m->meta)}}},
          {"versions", std::move(versions)},
          {"version_count", count},
          {"confirmations", m->meta.value("confirmations", Json(0))}};
}

// ---- Capture of a preference

Json memory_capture_preference(const Json& arguments) {
  // The order of the tests matters: reading a missing key of a const JSON object with [] is
  // undefined behaviour, so contains must come first.
  if (!arguments.is_object() || !arguments.contains("statement") || arguments["statement"].is_null()) {
    throw ValueError("statement requis");
  }
  const std::string statement = trimmed(arguments, "statement");
  // Tested before anything is handed to the store. A refusal is a normal reply with its own
  // status, and the log line names only the kind, not the statement.
  if (const auto kind = sensitive_content::sensitive_kind(statement)) {
    spdlog::warn("Préférence refusée : contenu sensible ({})", *kind);
    return {{"status", "refused_sensitive"},
            {"reason", *kind},
            {"message", sensitive_content::refusal_message(*kind)}};
  }
  const std::string scope = args::text(arguments, "scope", "global");
  // Captured preferences never go below 7: a request for 3 is stored as 7, 9 stays 9, and no value
  // gives 8.
  const std::int64_t importance =
      std::max<std::int64_t>(args::integer(arguments, "importance", 8, {.min = 1, .max = 10}), 7);
  Json store = {{"content", statement},
                {"type", "preference"},
                {"project", scope == "global" ? "" : scope},
                {"importance", importance},
                {"on_similar", "reinforce"},
                {"source", "capture_preference"}};
  const Strings tags = text_list(arguments, "tags");
  // The key is left out when there are no tags, so memory_store sees an absent field rather than
  // an empty list.
  if (!tags.empty()) store["tags"] = tags;
  return memory::memory_store(store);
}

// ---- Due items

Json memory_due(const Json& arguments) { return memory_due(arguments, helpers::Clock::now()); }

Json memory_due(const Json& arguments, helpers::Clock::time_point now) {
  const std::optional<double> horizon = args::optional_real(arguments, "horizon_days");
  // Brought to the microsecond type of helpers::Instant, so that it can be compared with and
  // subtracted from parsed dates.
  const helpers::Instant at = std::chrono::time_point_cast<std::chrono::microseconds>(now);
  std::vector<std::pair<std::string, Json>> overdue;
  std::vector<std::pair<std::string, Json>> upcoming;
  const Json where = {{"$and", {Json{{"archived", {{"$eq", false}}}},
                                Json{{"type", {{"$in", {"todo", "intention"}}}}}}}};
  for (const Memory& m : read_all(where)) {
    const std::string status = text_of(m.meta, "status");
    // A missing status counts as open; any other value than "open" drops the row.
    if (!status.empty() && status != "open") continue;
    std::string date = text_of(m.meta, "due");
    // `due` wins over `remind_at` when both are set, and the reply shows the chosen one under
    // "due".
    if (date.empty()) date = text_of(m.meta, "remind_at");
    if (date.empty()) continue;
    const auto when = helpers::parse_timestamp(date, /*naive_as_utc=*/true);
    // A date that cannot be read leaves the row out of both lists and both counts.
    if (!when) continue;
    Json c = {{"id", m.id},
              {"content", std::string(text::prefix(m.document, 200))},
              {"type", text_of(m.meta, "type")},
              {"project", text_of(m.meta, "project")},
              {"due", date},
              {"priority", m.meta.value("priority", Json(2))}};
    // An item due exactly now is overdue. The horizon limits only upcoming items and takes
    // fractions: one due in 36 hours is 1.5 days away, so a horizon of 2 keeps it and a horizon of
    // 1 drops it. Without a horizon every later item is kept.
    if (*when <= at) {
      overdue.emplace_back(date, std::move(c));
    } else if (!horizon || Days(*when - at).count() <= *horizon) {
      upcoming.emplace_back(date, std::move(c));
    }
  }
  // Sorts on the date text, earliest first, which follows time for dates written in one ISO form.
  // The cards are moved out, so each list can be passed only once.
  const auto listed = [](std::vector<std::pair<std::string, Json>>& items) {
    std::stable_sort(items.begin(), items.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    Json out = Json::array();
    for (auto& [date, c] : items) out.push_back(std::move(c));
    return out;
  };
  Json late = listed(overdue);
  Json soon = listed(upcoming);
  const Json counts = {{"overdue", late.size()}, {"upcoming", soon.size()}};
  return {{"overdue", std::move(late)}, {"upcoming", std::move(soon)}, {"counts", counts}};
}

// ---- Health

Json memory_health(const Json& arguments) { return memory_health(arguments, helpers::Clock::now()); }

Json memory_health(const Json& arguments, helpers::Clock::time_point now) {
  // Limits the rows shown in each list; the counts in the reply still cover every row that
  // qualifies.
  constexpr std::size_t kListed = 30;
  const std::string project = args::text(arguments, "project");
  const config::Config& settings = config::current();
  const helpers::Instant at = std::chrono::time_point_cast<std::chrono::microseconds>(now);

  // Collects all stale rows, because the oldest are known only after the full read; the two other
  // lists keep the first ones met.
  std::vector<std::pair<double, Json>> stale;
  Json doubtful = Json::array();
  Json contradicted = Json::array();
  std::size_t doubtful_count = 0, contradicted_count = 0;
  for (const Memory& m : read_all(helpers::build_where(project, "", true))) {
    const std::string type = text_of(m.meta, "type");
    if (type == "todo" || type == "intention") continue;
    // Age runs from the last access, else the last update, else the creation, so a row never
    // accessed is still measured.
    std::string used = text_of(m.meta, "last_accessed_at");
    if (used.empty()) used = text_of(m.meta, "updated_at");
    if (used.empty()) used = text_of(m.meta, "created_at");
    const auto when = helpers::parse_timestamp(used, /*naive_as_utc=*/true);
    // A missing or unreadable date gives an age of 0, which keeps the row from being called stale
    // under a positive threshold.
    const double age = when ? Days(at - *when).count() : 0.0;
    Json c = card(m, std::string(text::prefix(m.document, 160)));
    // Rounded to one decimal for display, 12.345 giving 12.3; the stale test below uses the exact
    // age.
    c["age_days"] = std::round(age * 10) / 10;

    // Both conditions are needed: a row at or above the protected importance is never stale,
    // however old. One without a numeric importance is judged as 5.
    if (age >= static_cast<double>(settings.STALE_DAYS) &&
        importance_of(m.meta) < static_cast<double>(settings.PROTECTED_IMPORTANCE)) {
      // The card is copied, not moved, because the same row may also belong to the two lists
      // below.
      stale.emplace_back(age, c);
    }
    // A missing confidence counts as full. Exactly 0.5 is not low, and a value that is not a
    // number is ignored, leaving the status to decide.
    const Json confidence = m.meta.value("confidence", Json(1.0));
    if (text_of(m.meta, "status") == "provisional" ||
        (confidence.is_number() && confidence.get<double>() < 0.5)) {
      // The count goes up before the test, so it keeps growing once the list is full: 45 such rows
      // show 30 and count 45.
      if (++doubtful_count <= kListed) doubtful.push_back(c);
    }
    // Only a JSON true matches; a number 1 or the text "true" does not.
    if (m.meta.value("has_open_contradiction", Json(false)) == Json(true)) {
      if (++contradicted_count <= kListed) contradicted.push_back(c);
    }
  }
  std::stable_sort(stale.begin(), stale.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  Json oldest = Json::array();
  for (std::size_t i = 0; i < std::min(kListed, stale.size()); ++i) oldest.push_back(stale[i].second);
  return {{"project", project.empty() ? "(tous)" : project},
          {"stale", std::move(oldest)},
          {"provisional_or_low_confidence", std::move(doubtful)},
          {"open_contradictions", std::move(contradicted)},
          {"counts",
           {{"stale", stale.size()},
            {"low_confidence", doubtful_count},
            {"open_contradictions", contradicted_count}}},
          {"thresholds",
           {{"stale_days", settings.STALE_DAYS},
            {"protected_importance", settings.PROTECTED_IMPORTANCE}}}};
}

// ---- Access log

Json memory_access_log(const Json& arguments) {
  const std::string memory_id = args::text(arguments, "memory_id");
  const std::int64_t limit = args::integer(arguments, "limit", 50, {.min = 0, .max = 200});
  // An empty id means no filter on the memory, and the reply then shows memory_id as null.
  Json entries = db::query_access_log(memory_id.empty() ? std::nullopt
                                                        : std::optional<std::string>(memory_id),
                                      limit);
  const std::size_t count = entries.size();
  return {{"memory_id", memory_id.empty() ? Json(nullptr) : Json(memory_id)},
          {"entries", std::move(entries)},
          {"count", count}};
}

}  // namespace olmex::advanced
