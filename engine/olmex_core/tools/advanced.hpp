#pragma once
// Reading operations beside the main search: a search by meaning under several filters at once
// (or a listing by importance without a question), the memories of a period in date order, what
// to know on a topic before suggesting something, and further tools over the same store: a
// summary, the changes between two dates, the links around a memory, a memory's rewrites, the
// capture of a preference, due items, the store's health and the access log.
//
// None of them takes a search slot, uses the lexical index, the bridge pass or fact versions:
// one dense query at most, then plain filtered reads of the memories collection (db.hpp). Every
// read looks at all the rows its filter lets through and sorts before it cuts, so an answer does
// not depend on the store's size. Safe from any thread. Arguments are read with their types
// checked (olmex::ValueError with a French message); the embedder's ModelMissing and collection
// errors reach the caller; access-log and read-mark failures are only logged.

#include <cstddef>

#include "olmex_core/base/helpers.hpp"
#include "olmex_core/base/json_text.hpp"

namespace olmex::advanced {

// Most rows an operation keeps of what it read, once sorted; tests make them small.
struct Caps {
  std::size_t timeline = 10'000;
  std::size_t key_facts = 50;
  std::size_t preferences = 30;
  std::size_t summarized = 80;
};

// Arguments: query, projects, types, tags_any, tags_all (lists of texts), importance_min,
// date_from, date_to (a bare date includes its whole day), date_field (default created_at),
// include_archived (false), recency_boost (true), limit (default 15, at most 50). With a query:
// one dense query, results by hybrid score; without: the matching memories by importance.
// Returns {results, count, total_searched}; marks the results as read and logs their access
// ("search_advanced").
Json memory_search_advanced(const Json& arguments);
Json memory_search_advanced(const Json& arguments, helpers::Clock::time_point now);

// Arguments: period (a period word), else date_from and date_to; project, types, date_field
// (default created_at), include_archived (false), limit (default 50, at most 200). Returns
// {period, date_field, memories (earliest first), count}; logs their access ("timeline").
Json memory_timeline(const Json& arguments);
Json memory_timeline(const Json& arguments, helpers::Clock::time_point now,
                     const Caps& caps = {});

// Arguments: topic, project (else the project of `cwd`), limit (default 5, at most 15). Returns
// {project or "(global)", relevant (with a topic), key_facts (importance 8 or more, highest
// first), preferences (of every project)}. A failed query only empties `relevant`.
Json memory_surface(const Json& arguments);
Json memory_surface(const Json& arguments, const Caps& caps);

// Arguments: project, types, tags_all, importance_min, date_from, date_to, focus. Returns
// {summary, memories_used} with `note` when nothing matches or `error` when the language model
// is unavailable (always, in the local engine).
Json memory_summarize(const Json& arguments);
Json memory_summarize(const Json& arguments, const Caps& caps);

// Arguments: period, else from_date (required) and to_date (default now; a bare date includes
// its whole day); project. Returns {from, to, project or "(tous)", added, updated, archived,
// counts}.
Json memory_diff(const Json& arguments);
Json memory_diff(const Json& arguments, helpers::Clock::time_point now);

// Arguments: id (required), depth (default 2, from 0 to 4). Walks related_ids breadth first.
// Returns {root, levels, total_nodes, depth}; "Souvenir introuvable : <id>" for an absent root.
Json memory_explain_graph(const Json& arguments);

// Arguments: id (required). Returns {id, current {content, updated_at, importance}, versions,
// version_count, confirmations}; "Souvenir introuvable : <id>" for an absent memory.
Json memory_history(const Json& arguments);

// Arguments: statement (required), scope (default "global"; else the project), importance
// (default 8, at least 7 is stored), tags. Refuses sensitive content like every other way into
// the store ({status "refused_sensitive", reason, message}); otherwise the result of
// memory_store for a preference that reinforces its repeats.
Json memory_capture_preference(const Json& arguments);

// Arguments: horizon_days (optional). Open todos and intentions with a due or remind_at date:
// {overdue, upcoming, counts}, each list by date.
Json memory_due(const Json& arguments);
Json memory_due(const Json& arguments, helpers::Clock::time_point now);

// Arguments: project (optional). Returns {project or "(tous)", stale, provisional_or_low_confidence,
// open_contradictions, counts, thresholds}; each list keeps 30, counts give the full numbers.
Json memory_health(const Json& arguments);
Json memory_health(const Json& arguments, helpers::Clock::time_point now);

// Arguments: memory_id (optional), limit (default 50, at most 200). Returns {memory_id,
// entries (newest first), count}.
Json memory_access_log(const Json& arguments);

}  // namespace olmex::advanced
