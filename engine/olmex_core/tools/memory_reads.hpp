#pragma once
// Reading memories without a search, and removing one: the listing of the newest or most
// important memories, the context of one project, the counters of the whole memory, and the
// deletion of a memory, which gives back their standing to the memories it had replaced.
//
// Every operation takes one argument map (read through olmex::args, so a value of the wrong
// JSON type raises olmex::ValueError) and returns one map ready for JSON. They work on the
// shared memories collection (db.hpp), hold no lock of their own and may run on any thread;
// errors of the collection reach the caller.

#include "olmex_core/base/json_text.hpp"

namespace olmex::memory {

// The memories of `project` and `type` (each when not empty), without the archived ones unless
// `include_archived` (a memory without the `archived` key counts as archived here), sorted by
// importance (`sort_by` "importance") or else by updated_at, then created_at, latest first,
// stably in id order: {memories (the first `limit`, default 50, at most 200, output maps
// without scores), count (every match)}.
Json memory_list(const Json& arguments);

// The live memories whose project is exactly `project` (stripped; required), most important
// first, at most `limit` (default 30, at most 100): {project, memories, count (returned)}.
// The returned memories are marked as read; a failure of that mark is only logged.
Json memory_get_project_context(const Json& arguments);

// Counters of the whole memory: {total, active, archived, by_project, by_type, last_activity};
// on an empty store exactly {total 0, active 0, by_project {}, by_type {}, archived 0}. Memories
// without project count under "(global)", without type under "unknown". The counters are kept
// until the table's version counter moves, so repeated calls cost no more than a count.
Json memory_stats(const Json& arguments = Json::object());

// Deletes the memory `id` (archived or not) and, in the same write transaction, frees each
// memory of its `supersedes` list that is still marked as replaced by it: {status "deleted",
// id}. Throws olmex::ValueError "Souvenir introuvable : <id>" before any write when it does
// not exist.
Json memory_delete(const Json& arguments);

}  // namespace olmex::memory
