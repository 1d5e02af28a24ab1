#pragma once
// The plan tables: their schema, identifiers and timestamps, and one function per row read or
// write. Every function runs one statement on a connection that is already inside a transaction
// (plans/codec.hpp); none begins, commits or rolls back. Outside values are always bound as
// parameters. Read functions give maps whose keys come in a fixed order.
//
// Rows are never deleted. Version, closure and event rows, a step's content and every column of
// a closed step are guarded by triggers: an update that breaks one of those rules fails with
// sqlite::Error (SQLITE_CONSTRAINT_TRIGGER) carrying the trigger's message.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "olmex_core/base/json_text.hpp"
#include "olmex_core/plans/codec.hpp"
#include "olmex_core/storage/sqlite.hpp"

namespace olmex::plans::store {

using codec::Codec;
using sqlite::Connection;

// ---- Schema

// Creates the plan tables, indexes and triggers that `connection`'s file lacks, once per `key`
// (the file's resolved absolute path) and process. Safe from any thread. When the script fails
// the key is not remembered, so the next call runs it again.
void ensure_schema(Connection& connection, const std::string& key);

// Forgets every key, so that the next `ensure_schema` of each file runs the script again.
void forget_schema();

// ---- Identifiers and timestamps

// A random version 4 UUID in canonical lower-case form (36 characters).
std::string new_id();

// `at` in UTC as YYYY-MM-DDTHH:MM:SS.ffffff+00:00, always with six fraction digits, so that text
// order is time order.
std::string timestamp(std::chrono::system_clock::time_point at);

// The current time in that form; every row written below is stamped with it.
std::string now_timestamp();

// ---- Plans
//
// Plan record: {id, status, current_version, phases_validated, phase_count, created_by,
// created_at, updated_at, project, goal, phase_titles}.

// Inserts a draft plan at version 1 with no phase validated. `body`: {project, goal, phases
// (the phase titles)}.
void insert_plan(Connection& connection, const Codec& codec, std::string_view plan_id,
                 const Json& body, std::int64_t phase_count, std::string_view author);

// The plan, or none when there is no such plan.
std::optional<Json> load_plan(Connection& connection, const Codec& codec,
                              std::string_view plan_id);

// Every plan, newest `created_at` first, ties by id.
Json list_plans(Connection& connection, const Codec& codec);

// The columns that `set_plan` changes; an empty field keeps its column.
struct PlanChanges {
  std::optional<std::string> status{};
  std::optional<std::int64_t> current_version{};
  std::optional<std::int64_t> phases_validated{};
};

// Sets the given columns and always moves `updated_at` to now.
void set_plan(Connection& connection, std::string_view plan_id, const PlanChanges& changes);

// ---- Steps
//
// Step record: {id, phase_index, position, status, version_from, replaces, then the step's
// title, instruction, checklist, deliverable}.

// Inserts a todo step in the current layout; `step` is the normalised step map. Returns its id.
std::string insert_step(Connection& connection, const Codec& codec, std::string_view plan_id,
                        std::int64_t phase_index, std::int64_t position,
                        std::int64_t version_from, const Json& step,
                        std::optional<std::string> replaces = std::nullopt);

// The current layout (steps not retired) by phase, then position, then `created_at`.
Json load_steps(Connection& connection, const Codec& codec, std::string_view plan_id);

void set_step_status(Connection& connection, std::string_view step_id, std::string_view status);

// Takes the step out of the layout from `version_to` on.
void retire_step(Connection& connection, std::string_view step_id, std::int64_t version_to);

// Moves the step; a step already at that phase and position is not written at all, so a closed
// step that stays in place raises nothing.
void place_step(Connection& connection, std::string_view step_id, std::int64_t phase_index,
                std::int64_t position);

// ---- Versions
//
// Version record: {version, author, amendment_id, created_at, snapshot}.

std::string insert_version(Connection& connection, const Codec& codec, std::string_view plan_id,
                           std::int64_t version, std::string_view author, const Json& snapshot,
                           std::optional<std::string> amendment_id = std::nullopt);

// The plan's versions in version order.
Json load_versions(Connection& connection, const Codec& codec, std::string_view plan_id);

// ---- Closures
//
// Closure record: {closure_id, version, author, created_at, deliverable, proofs, verdict (null
// when none was kept)}.

// Records the closure of a step. A null or empty `verdict` is not kept. Returns its id.
std::string insert_closure(Connection& connection, const Codec& codec, std::string_view plan_id,
                           std::string_view step_id, std::int64_t version,
                           std::string_view author, std::string_view deliverable,
                           const Json& proofs, const Json& verdict = nullptr);

// The plan's closures as an object from step id to closure record, oldest first.
Json load_closures(Connection& connection, const Codec& codec, std::string_view plan_id);

// ---- Amendments
//
// Amendment record: {id, base_version, status, author, created_at, decided_at, decided_by,
// decided_via, result_version, justification, operations}.

// Records a proposed amendment; `operations` are the normalised operations. Returns its id.
std::string insert_amendment(Connection& connection, const Codec& codec,
                             std::string_view plan_id, std::int64_t base_version,
                             std::string_view author, std::string_view justification,
                             const Json& operations);

// The plan's amendments, of one status when given, by `created_at` then id.
Json load_amendments(Connection& connection, const Codec& codec, std::string_view plan_id,
                     std::optional<std::string> status = std::nullopt);

// The amendment when it belongs to this plan; none otherwise.
std::optional<Json> load_amendment(Connection& connection, const Codec& codec,
                                   std::string_view plan_id, std::string_view amendment_id);

// Records the decision on a proposed amendment, stamped now; an amendment already decided is
// left as it is.
void decide_amendment(Connection& connection, std::string_view amendment_id,
                      std::string_view status, std::string_view decided_by,
                      std::string_view channel,
                      std::optional<std::int64_t> result_version = std::nullopt);

// ---- Events
//
// Event record: {kind, actor, via, version, phase (phase index + 1, or null), step_id,
// amendment_id, memory_id, at, comment}.
// Pause record: {reason, explanation (the pause's comment), run_id, actor, at}.

// What an event may say beyond its kind and actor; every field may stay empty.
struct EventFields {
  std::string via{};  // channel of a user decision
  std::optional<std::int64_t> version{};
  std::optional<std::int64_t> phase_index{};
  std::optional<std::string> step_id{};
  std::optional<std::string> amendment_id{};
  std::optional<std::string> memory_id{};
  std::string comment{};          // kept only when not empty
  Json extra = Json::object();  // the kind's own keys, kept after the comment
};

// Appends an event to the plan's history. Returns its id.
std::string insert_event(Connection& connection, const Codec& codec, std::string_view plan_id,
                         std::string_view kind, std::string_view actor,
                         const EventFields& fields = {});

// The plan's history in the order it was written.
Json load_events(Connection& connection, const Codec& codec, std::string_view plan_id);

// From the closure_memory events: an object from step id to memory id, the latest link winning.
Json closure_memories(Connection& connection, std::string_view plan_id);

// From the step_paused events: an object from step id to the step's latest pause record.
Json last_pauses(Connection& connection, const Codec& codec, std::string_view plan_id);

// True when the latest phase_rejected or step_closed event of phase `phase_index` is a
// rejection: the user sent the phase back and no step of it was closed since.
bool rejection_stands(Connection& connection, std::string_view plan_id, std::int64_t phase_index);

}  // namespace olmex::plans::store
