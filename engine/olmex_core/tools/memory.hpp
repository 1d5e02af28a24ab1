#pragma once
// Putting a memory into the store: the road by which assistants, the dashboard and plan closures
// write a new memory. A store never overwrites a text and never deletes: an exact repeat
// strengthens the memory already there, close matches and contradicting memories are reported to
// the caller untouched, and the memories that the new one replaces are only marked as replaced.
//
// Metadata written by the store, in this order: type, project, tags, importance, created_at,
// updated_at, content_updated_at, spoken_at, last_accessed_at, related_ids ([]), archived
// (false), confirmations (1), status ("confirmed"), sensitivity, source, then when they apply
// fact_status, status_auto, confidence, due, supersedes. A reinforcement raises confirmations and
// importance and refreshes the three write timestamps; a replaced memory gets superseded_by and
// superseded_at and keeps everything else.
//
// The operations work on the shared memories collection and the engine's access log (db.hpp)
// and may run on any thread. A store embeds its text first, then runs its repeat check, its
// near-duplicate decision, the supersession marks and the new row (or the reinforcement) in one
// write transaction: they are committed together or not at all, and two stores of one text, in
// one process or two, end with one memory confirmed twice. Once the memory is committed the store
// reports it stored: a failed access-log write after it is only logged.

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "olmex_core/base/helpers.hpp"
#include "olmex_core/base/json_text.hpp"
#include "olmex_core/storage/collection.hpp"

namespace olmex::memory {

// Allowed values of the argument `status`.
inline constexpr std::array<std::string_view, 2> FACT_STATUSES = {"proposal", "decision"};
// At most this many entries of `supersedes` are considered.
inline constexpr std::size_t MAX_SUPERSEDES = 5;
// From this many confirmations a reinforced memory gets status "confirmed".
inline constexpr long long CONFIRM_FOR_CONFIRMED = 3;

// Stores the memory described by `arguments` (content, type, project, tags, importance,
// on_similar, force, status, supersedes, auto_tag, source, sensitivity, confidence, due,
// dedup_threshold, update_reason; other keys are ignored) and returns the result map: status
// "stored", "skipped_private", "duplicate_candidate", "reinforced", "updated_existing" or
// "error". Throws olmex::ValueError with a French message, before writing anything, for blank
// content, an unknown type or a status other than "proposal" and "decision"; the embedder's
// ModelMissing and the errors of the near-duplicate and contradiction searches also reach the
// caller before anything is written. The form without `now` reads the clock.
Json memory_store(const Json& arguments);
Json memory_store(const Json& arguments, helpers::Clock::time_point now);

// Rewrites the memory `id` in place: its text (`content` stripped, the old text when absent or
// blank), embedded again, `tags` and `importance` when given, `project` when given and not null.
// Returns {status "updated", id}; throws olmex::ValueError "Souvenir introuvable : <id>" when
// the memory does not exist.
Json memory_update(const Json& arguments);
Json memory_update(const Json& arguments, helpers::Clock::time_point now);

// One stored memory as read back: its text and its metadata exactly as stored (lists still as
// their JSON text).
struct Stored {
  std::string document;
  Json meta;
};

// The memory `id` of `memories`, or none when the collection does not hold it.
std::optional<Stored> read_one(store::SqliteCollection& memories, const std::string& id);

// The metadata (decoded) that a rewrite gives a memory whose metadata is `stored` as the write
// finds it; `text_changed`: whether the rewrite changes the memory's text.
using Revision = std::function<Json(Json stored, bool text_changed)>;

// Rewrites the memory `id` in one write transaction: `text` (embedded first; none keeps the text
// of `read`, the memory as read before) with its new vector in place of the stored ones, and
// `revise` of the metadata as stored inside that write (encoded here). When no text is given and
// another writer changed the text since `read`, the stored text and vector stay. Returns false,
// writing nothing, when the memory is gone. Throws ModelMissing before writing anything when the
// model is absent.
bool rewrite(store::SqliteCollection& memories, const std::string& id,
             const std::optional<std::string>& text, const Stored& read, const Revision& revise);

}  // namespace olmex::memory
