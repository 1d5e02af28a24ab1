#pragma once
// Keeping the memory in shape: the read mark that searches leave on the memories they return,
// the merge of near-identical memories into one, its log, and the archiving of memories that
// nobody has read for a long time. Only the read mark has callers; the merge and the archiving
// are run by hand.
//
// Everything works on the shared memories collection (db.hpp), holds no lock of its own and may
// run on any thread. A merge writes its new memory and archives its sources in one write
// transaction, and the stale archiving archives in one write transaction; both re-read each
// memory inside that write, so what another caller changed meanwhile is never undone. Collection
// errors reach the caller; the writes of the failed transaction are all undone. Arguments are
// read through args.hpp: a value of the wrong type is an olmex::ValueError.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "olmex_core/base/helpers.hpp"
#include "olmex_core/base/json_text.hpp"
#include "olmex_core/model/embedder.hpp"

namespace olmex::maintenance {

// Types whose memories are never merged, nor archived while open.
inline constexpr std::array<std::string_view, 2> LIFECYCLE_TYPES = {"todo", "intention"};

// Sets last_accessed_at of the listed memories that exist to one current time, in one metadata
// patch of that key alone: it moves no version counter and leaves every other key as stored, so
// a write that another thread or process commits meanwhile stays. Never throws: a failure is
// logged as a warning with the error's kind.
void touch_memories(const std::vector<std::string>& ids);
void touch_memories(const std::vector<std::string>& ids, helpers::Clock::time_point now);

// The read marks of touch_memories and the access rows of db::log_access (`surface`, `query`) for
// the same memories, written by one write transaction when the access log lives in the memories'
// database file, else one after the other. A failure of the marks is logged as touch_memories
// logs it, and leaves the access rows to a write of their own. Returns the kind of the error
// that kept the access rows out, none when they were written; never throws.
std::optional<std::string> touch_and_log(const std::vector<std::string>& ids,
                                         helpers::Clock::time_point now, std::string_view surface,
                                         std::string_view query);

// Merges each cluster of near-identical memories (same project and type, cosine similarity at or
// above `threshold`, joined transitively) into one new memory and archives the sources.
// Arguments: threshold (default DEDUP_THRESHOLD), project (optional), dry_run (default false),
// no_llm (default false). Returns a map whose status is "empty", "no_duplicates", "dry_run" or
// "merged". Throws models::ModelMissing, before writing the cluster's new memory, when the
// embedding model is absent.
Json memory_dedup(const Json& arguments);
Json memory_dedup(const Json& arguments, helpers::Clock::time_point now);

// The last `limit` (default 50, held to 0..500) merge records of the log, newest first, as
// {merges, count}, count being the number of records the log holds; damaged lines are skipped.
Json merge_history(const Json& arguments);

// Archives the memories unused for at least `days` (default STALE_DAYS) whole days, except those
// of importance PROTECTED_IMPORTANCE or more and open todos and intentions. Arguments: days,
// dry_run (default false). Returns {status "dry_run" or "archived", days, archived_count,
// memories}. Throws olmex::ValueError when `days` is not a whole number from 0 to 36,500. A
// memory read or changed between the scan and the write is judged again and may stay.
Json memory_archive_stale(const Json& arguments);
Json memory_archive_stale(const Json& arguments, helpers::Clock::time_point now);

// ---- Steps of the merge

// The clusters among the memories `indices` of `embeddings`: every pair whose cosine similarity
// is at or above `threshold` is joined, transitively; clusters of two or more, ordered by their
// first member, members in the order of `indices`. An empty vector joins nothing.
std::vector<std::vector<std::size_t>> find_clusters(const std::vector<embedder::Vector>& embeddings,
                                                    const std::vector<std::size_t>& indices,
                                                    double threshold);

// The text of a merge: the language model's text unless `no_llm`, else (and whenever it gives
// nothing) the first of the longest sources.
std::string merged_text(const std::vector<std::string>& texts, bool no_llm);

// Asks the language model for one text keeping every fact of `texts` (each cut to 1,500
// characters). Throws what the language-model client throws.
std::string llm_merge(const std::vector<std::string>& texts);

// One memory of the collection as the merge reads it.
struct Source {
  std::string id;
  std::string document;
  Json meta;    // decoded (lists as lists)
  Json stored;  // as stored, for the archiving write
};

// Writes the merged memory of `sources` and archives them, in one transaction, and returns the
// merge record {new_id, source_ids, project, type, content, merged_at}; returns null, writing
// nothing, when a source vanished or was archived since it was read.
Json merge_cluster(const std::vector<Source>& sources, bool no_llm, helpers::Clock::time_point now);

// Appends `record` as one JSON line to the merge log (mode 0600, its folder 0700); a failure is
// only logged.
void log_merge(const Json& record);

}  // namespace olmex::maintenance
