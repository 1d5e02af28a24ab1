/*
 * Stores plans with their steps, versions, closures, amendments and events in SQLite and returns
 * them as JSON. Values used for filters and order sit in plain columns, while the content passes
 * through the codec, bound to its table name and row id: insert_row packs it and read_body unpacks
 * it. ensure_schema must have run for a database file before the other functions use it. No
 * function here opens a transaction, so a caller that needs several writes to stand or fall
 * together must open one around them. Triggers freeze versions, closures, events and step content,
 * so a change there means a new row.
 */
#include "olmex_core/plans/store.hpp"

#include <array>
#include <mutex>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "olmex_core/base/helpers.hpp"
#include "olmex_core/base/ids.hpp"
#include "olmex_core/storage/db.hpp"

namespace olmex::plans::store {

namespace {

// IF NOT EXISTS makes the script repeatable, but also means that editing a definition here does
// not alter a table that already exists. A null `version_to` marks a step of the current layout.
// The triggers compare with IS and IS NOT because `=` yields NULL when one side is NULL. The
// closed guard leaves out the body columns because the content guard covers them, and it lets an
// update through that changes nothing. In SQLite, ON DELETE CASCADE acts only on connections with
// foreign keys enabled.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS plans (
  id TEXT PRIMARY KEY,
  status TEXT NOT NULL DEFAULT 'draft'
    CHECK (status IN ('draft', 'active', 'done', 'abandoned')),
  current_version INTEGER NOT NULL DEFAULT 1,
  phases_validated INTEGER NOT NULL DEFAULT 0,
  phase_count INTEGER NOT NULL,
  created_by TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  body TEXT NOT NULL DEFAULT '{}',
  body_ct BLOB
);
CREATE INDEX IF NOT EXISTS plans_status_idx ON plans (status);
CREATE TABLE IF NOT EXISTS plan_steps (
  id TEXT PRIMARY KEY,
  plan_id TEXT NOT NULL REFERENCES plans(id) ON DELETE CASCADE,
  phase_index INTEGER NOT NULL,
  position INTEGER NOT NULL,
  status TEXT NOT NULL DEFAULT 'todo' CHECK (status IN ('todo', 'closed', 'paused')),
  version_from INTEGER NOT NULL,
  version_to INTEGER,
  replaces TEXT,
  created_at TEXT NOT NULL,
  body TEXT NOT NULL DEFAULT '{}',
  body_ct BLOB
);
CREATE INDEX IF NOT EXISTS plan_steps_plan_idx
  ON plan_steps (plan_id, version_to, phase_index, position);
CREATE TABLE IF NOT EXISTS plan_versions (
  id TEXT PRIMARY KEY,
  plan_id TEXT NOT NULL REFERENCES plans(id) ON DELETE CASCADE,
  version INTEGER NOT NULL,
  author TEXT NOT NULL,
  amendment_id TEXT,
  created_at TEXT NOT NULL,
  body TEXT NOT NULL DEFAULT '{}',
  body_ct BLOB,
  UNIQUE (plan_id, version)
);
CREATE TABLE IF NOT EXISTS plan_closures (
  id TEXT PRIMARY KEY,
  plan_id TEXT NOT NULL REFERENCES plans(id) ON DELETE CASCADE,
  step_id TEXT NOT NULL UNIQUE REFERENCES plan_steps(id) ON DELETE CASCADE,
  version INTEGER NOT NULL,
  author TEXT NOT NULL,
  created_at TEXT NOT NULL,
  body TEXT NOT NULL DEFAULT '{}',
  body_ct BLOB
);
CREATE TABLE IF NOT EXISTS plan_amendments (
  id TEXT PRIMARY KEY,
  plan_id TEXT NOT NULL REFERENCES plans(id) ON DELETE CASCADE,
  base_version INTEGER NOT NULL,
  status TEXT NOT NULL DEFAULT 'proposed' CHECK (status IN ('proposed', 'accepted', 'rejected')),
  author TEXT NOT NULL,
  created_at TEXT NOT NULL,
  decided_at TEXT,
  decided_by TEXT,
  decided_via TEXT,
  result_version INTEGER,
  body TEXT NOT NULL DEFAULT '{}',
  body_ct BLOB
);
CREATE TABLE IF NOT EXISTS plan_events (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  plan_id TEXT NOT NULL REFERENCES plans(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  actor TEXT NOT NULL,
  via TEXT NOT NULL DEFAULT '',
  version INTEGER,
  phase_index INTEGER,
  step_id TEXT,
  amendment_id TEXT,
  memory_id TEXT,
  created_at TEXT NOT NULL,
  body TEXT NOT NULL DEFAULT '{}',
  body_ct BLOB
);
CREATE INDEX IF NOT EXISTS plan_events_plan_idx ON plan_events (plan_id, seq);
CREATE TRIGGER IF NOT EXISTS plan_versions_frozen BEFORE UPDATE ON plan_versions
BEGIN
  SELECT RAISE(ABORT, 'olmex: plan_versions rows are immutable');
END;
CREATE TRIGGER IF NOT EXISTS plan_closures_frozen BEFORE UPDATE ON plan_closures
BEGIN
  SELECT RAISE(ABORT, 'olmex: plan_closures rows are immutable');
END;
CREATE TRIGGER IF NOT EXISTS plan_events_frozen BEFORE UPDATE ON plan_events
BEGIN
  SELECT RAISE(ABORT, 'olmex: plan_events rows are immutable');
END;
CREATE TRIGGER IF NOT EXISTS plan_steps_content_guard BEFORE UPDATE ON plan_steps
WHEN NEW.body IS NOT OLD.body OR NEW.body_ct IS NOT OLD.body_ct
BEGIN
  SELECT RAISE(ABORT, 'olmex: plan step content is immutable');
END;
CREATE TRIGGER IF NOT EXISTS plan_steps_closed_guard BEFORE UPDATE ON plan_steps
WHEN OLD.status = 'closed' AND NOT (
  NEW.id IS OLD.id AND NEW.plan_id IS OLD.plan_id AND NEW.phase_index IS OLD.phase_index
  AND NEW.position IS OLD.position AND NEW.status IS OLD.status
  AND NEW.version_from IS OLD.version_from AND NEW.version_to IS OLD.version_to
  AND NEW.replaces IS OLD.replaces AND NEW.created_at IS OLD.created_at)
BEGIN
  SELECT RAISE(ABORT, 'olmex: a closed plan step never changes');
END;
)sql";

std::mutex schema_mutex;  // guards files_with_schema
// Lives as long as the process and is not stored: after a restart the script runs once more for
// each file, which its IF NOT EXISTS clauses allow.
std::set<std::string> files_with_schema;

// ---- Binding and reading columns

void bind_optional(sqlite::Statement& statement, int index,
                   const std::optional<std::string>& value) {
  // An absent value becomes SQL NULL, not empty text. set_plan and load_amendments depend on this,
  // since their queries test the parameter for NULL.
  if (value) {
    statement.bind(index, *value);
  } else {
    statement.bind_null(index);
  }
}

void bind_optional(sqlite::Statement& statement, int index,
                   const std::optional<std::int64_t>& value) {
  if (value) {
    statement.bind(index, *value);
  } else {
    statement.bind_null(index);
  }
}

// Stamps a new row and stores its content: binds now to parameter `index` (its `created_at`),
// the packed body to `index + 1` and its `body_ct` to `index + 2`, then runs the insert.
void insert_row(sqlite::Statement& statement, int index, const Codec& codec,
                std::string_view table, std::string_view row_id, const Json& body) {
  // The table and row id given here must be the same pair that read_body later passes to unpack.
  // This is why each caller settles the id before the insert.
  const codec::Packed packed = codec.pack(table, row_id, body);
  // The three parameters must be consecutive in the caller's SQL. insert_plan passes 4, so the
  // time goes to ?4, the body to ?5 and `body_ct` to ?6. The caller binds everything below `index`
  // first.
  statement.bind(index, now_timestamp()).bind(index + 1, packed.body);
  if (packed.body_ct) {
    statement.bind_blob(index + 2, packed.body_ct->data(), packed.body_ct->size());
  } else {
    // Content packed without a `body_ct` leaves that column NULL.
    statement.bind_null(index + 2);
  }
  statement.run();
}

// Keeps a missing value apart from an empty text, which would otherwise look the same to readers
// of the record.
Json text_or_null(const sqlite::Statement& statement, int column) {
  return statement.is_null(column) ? Json(nullptr) : Json(statement.text(column));
}

Json integer_or_null(const sqlite::Statement& statement, int column) {
  return statement.is_null(column) ? Json(nullptr) : Json(statement.integer(column));
}

// The content map of the row whose id is in `id_column` and body in `body_column`.
Json read_body(const sqlite::Statement& statement, const Codec& codec, std::string_view table,
               int id_column, int body_column) {
  const std::string row_id = statement.text(id_column);
  // A NULL body is handed to the codec as absent rather than as empty text.
  if (statement.is_null(body_column)) return codec.unpack(table, row_id, std::nullopt);
  const std::string body = statement.text(body_column);
  return codec.unpack(table, row_id, body);
}

// The fallback replaces a missing key only; a key stored with a null value returns null.
Json value_or(const Json& body, std::string_view key, Json fallback) {
  const auto it = body.find(key);
  return it == body.end() ? fallback : *it;
}

// ---- Records

constexpr std::string_view kPlanColumns =
    "id, status, current_version, phases_validated, phase_count, created_by, created_at, "
    "updated_at, body";

// Column numbers follow kPlanColumns, from `id` at 0 to `body` at 8, so the list and this function
// must change together. Missing content keys become empty values, so every record has the same
// fields.
Json plan_record(const sqlite::Statement& row, const Codec& codec) {
  const Json body = read_body(row, codec, "plans", 0, 8);
  return Json{{"id", row.text(0)},
              {"status", row.text(1)},
              {"current_version", row.integer(2)},
              {"phases_validated", row.integer(3)},
              {"phase_count", row.integer(4)},
              {"created_by", row.text(5)},
              {"created_at", row.text(6)},
              {"updated_at", row.text(7)},
              {"project", value_or(body, "project", "")},
              {"goal", value_or(body, "goal", "")},
              {"phase_titles", value_or(body, "phases", Json::array())}};
}

// Expects the column order of the query in load_steps, with `body` at 6.
Json step_record(const sqlite::Statement& row, const Codec& codec) {
  Json record{{"id", row.text(0)},
              {"phase_index", row.integer(1)},
              {"position", row.integer(2)},
              {"status", row.text(3)},
              {"version_from", row.integer(4)},
              {"replaces", text_or_null(row, 5)}};
  const Json body = read_body(row, codec, "plan_steps", 0, 6);
  // Content keys are merged at the top level after the columns, so a content key named like a
  // column, such as "status", would replace the column's value.
  for (const auto& [key, value] : body.items()) record[key] = value;
  return record;
}

// amendment_record reads these by position, with `body` at 9.
constexpr std::string_view kAmendmentColumns =
    "id, base_version, status, author, created_at, decided_at, decided_by, decided_via, "
    "result_version, body";

Json amendment_record(const sqlite::Statement& row, const Codec& codec) {
  // The decision columns are NULL until decide_amendment fills them, so a proposed amendment shows
  // null in those four fields.
  const Json body = read_body(row, codec, "plan_amendments", 0, 9);
  return Json{{"id", row.text(0)},
              {"base_version", row.integer(1)},
              {"status", row.text(2)},
              {"author", row.text(3)},
              {"created_at", row.text(4)},
              {"decided_at", text_or_null(row, 5)},
              {"decided_by", text_or_null(row, 6)},
              {"decided_via", text_or_null(row, 7)},
              {"result_version", integer_or_null(row, 8)},
              {"justification", value_or(body, "justification", "")},
              {"operations", value_or(body, "operations", Json::array())}};
}

// The statement must already be bound. Rows keep the order of the query, and no rows give an empty
// array, not null.
Json records(sqlite::Statement& statement, const Codec& codec,
             Json (*record)(const sqlite::Statement&, const Codec&)) {
  Json list = Json::array();
  while (statement.step()) list.push_back(record(statement, codec));
  return list;
}

}  // namespace

// ---- Schema

void ensure_schema(Connection& connection, const std::string& key) {
  // What is remembered here must go with the rest of the data layer when it is reset.
  static std::once_flag forget_registered;
  // Registered once per process and before the schema lock is taken, so this lock is not held
  // while calling into the data layer.
  std::call_once(forget_registered, [] { db::forget_on_reset(forget_schema); });
  // Held while the script runs, so two threads that open the same file cannot both find the key
  // missing and run it.
  std::lock_guard lock(schema_mutex);
  if (files_with_schema.contains(key)) return;
  // The key is recorded after this call, so a script that throws is tried again on the next use.
  connection.exec(kSchema);
  files_with_schema.insert(key);
}

// After a reset the next ensure_schema call runs the script again, even for a key seen before.
// Without this, a new file under an old key would be left without tables.
void forget_schema() {
  std::lock_guard lock(schema_mutex);
  files_with_schema.clear();
}

// ---- Identifiers and timestamps

std::string new_id() { return new_uuid(); }

// Inserts before the last six characters, which are the offset: a time ending in "12:30:05+00:00"
// then ends in "12:30:05.000000+00:00". This relies on iso_utc writing the offset in that form.
std::string timestamp(std::chrono::system_clock::time_point at) {
  std::string text = helpers::iso_utc(at);
  // The shared form drops a zero fraction; plan rows always carry it, so that texts sort.
  if (text.find('.') == std::string::npos) text.insert(text.size() - 6, ".000000");
  return text;
}

std::string now_timestamp() { return timestamp(std::chrono::system_clock::now()); }

// ---- Plans

void insert_plan(Connection& connection, const Codec& codec, std::string_view plan_id,
                 const Json& body, std::int64_t phase_count, std::string_view author) {
  // ?4 appears twice, so creation and update times start out identical. Status, current version
  // and validated phases are not named and take the column defaults: 'draft', 1 and 0.
  auto statement = connection.prepare(
      "INSERT INTO plans (id, phase_count, created_by, created_at, updated_at, body, body_ct) "
      "VALUES (?1, ?2, ?3, ?4, ?4, ?5, ?6)");
  statement.bind(1, plan_id).bind(2, phase_count).bind(3, author);
  insert_row(statement, 4, codec, "plans", plan_id, body);
}

std::optional<Json> load_plan(Connection& connection, const Codec& codec,
                              std::string_view plan_id) {
  auto statement =
      connection.prepare(fmt::format("SELECT {} FROM plans WHERE id = ?1", kPlanColumns));
  statement.bind(1, plan_id);
  // An unknown id gives nullopt, not an exception.
  if (!statement.step()) return std::nullopt;
  return plan_record(statement, codec);
}

Json list_plans(Connection& connection, const Codec& codec) {
  // Newest first; the id settles the order of plans created at the same instant, so repeated calls
  // agree.
  auto statement = connection.prepare(
      fmt::format("SELECT {} FROM plans ORDER BY created_at DESC, id ASC", kPlanColumns));
  return records(statement, codec, plan_record);
}

void set_plan(Connection& connection, std::string_view plan_id, const PlanChanges& changes) {
  // COALESCE keeps the old value where a change is absent: with just a status given, the version
  // and validated count stay as they are. `updated_at` moves on each call. An unknown id changes
  // no row and raises no error.
  auto statement = connection.prepare(
      "UPDATE plans SET status = COALESCE(?2, status), "
      "current_version = COALESCE(?3, current_version), "
      "phases_validated = COALESCE(?4, phases_validated), updated_at = ?5 WHERE id = ?1");
  statement.bind(1, plan_id);
  bind_optional(statement, 2, changes.status);
  bind_optional(statement, 3, changes.current_version);
  bind_optional(statement, 4, changes.phases_validated);
  statement.bind(5, now_timestamp());
  statement.run();
}

// ---- Steps

std::string insert_step(Connection& connection, const Codec& codec, std::string_view plan_id,
                        std::int64_t phase_index, std::int64_t position,
                        std::int64_t version_from, const Json& step,
                        std::optional<std::string> replaces) {
  const std::string id = new_id();
  auto statement = connection.prepare(
      "INSERT INTO plan_steps (id, plan_id, phase_index, position, version_from, replaces, "
      "created_at, body, body_ct) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  statement.bind(1, id).bind(2, plan_id).bind(3, phase_index).bind(4, position);
  statement.bind(5, version_from);
  bind_optional(statement, 6, replaces);
  insert_row(statement, 7, codec, "plan_steps", id, step);
  return id;
}

// Returns the current layout, since retired steps have a `version_to`. Rows come by phase, then by
// position; `created_at` decides if two steps share a place.
Json load_steps(Connection& connection, const Codec& codec, std::string_view plan_id) {
  auto statement = connection.prepare(
      "SELECT id, phase_index, position, status, version_from, replaces, body FROM plan_steps "
      "WHERE plan_id = ?1 AND version_to IS NULL ORDER BY phase_index, position, created_at");
  statement.bind(1, plan_id);
  return records(statement, codec, step_record);
}

void set_step_status(Connection& connection, std::string_view step_id, std::string_view status) {
  connection.prepare("UPDATE plan_steps SET status = ?2 WHERE id = ?1")
      .bind(1, step_id)
      .bind(2, status)
      .run();
}

// Takes a step out of the current layout without deleting it, so the row remains for whatever
// still refers to it, such as another step's `replaces`. The trigger aborts this for a closed step
// whose `version_to` would change.
void retire_step(Connection& connection, std::string_view step_id, std::int64_t version_to) {
  connection.prepare("UPDATE plan_steps SET version_to = ?2 WHERE id = ?1")
      .bind(1, step_id)
      .bind(2, version_to)
      .run();
}

// The extra condition skips the row when the step already lies there, so placing a whole layout
// again writes only what moved. Moving a closed step is aborted by its trigger.
void place_step(Connection& connection, std::string_view step_id, std::int64_t phase_index,
                std::int64_t position) {
  connection
      .prepare(
          "UPDATE plan_steps SET phase_index = ?2, position = ?3 "
          "WHERE id = ?1 AND (phase_index IS NOT ?2 OR position IS NOT ?3)")
      .bind(1, step_id)
      .bind(2, phase_index)
      .bind(3, position)
      .run();
}

// ---- Versions

std::string insert_version(Connection& connection, const Codec& codec, std::string_view plan_id,
                           std::int64_t version, std::string_view author, const Json& snapshot,
                           std::optional<std::string> amendment_id) {
  // The pair of plan and version is unique, so saving the same version twice fails. Once inserted,
  // the row cannot be updated.
  const std::string id = new_id();
  auto statement = connection.prepare(
      "INSERT INTO plan_versions (id, plan_id, version, author, amendment_id, created_at, body, "
      "body_ct) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  statement.bind(1, id).bind(2, plan_id).bind(3, version).bind(4, author);
  bind_optional(statement, 5, amendment_id);
  insert_row(statement, 6, codec, "plan_versions", id, snapshot);
  return id;
}

// Ordered by version number, oldest first, each with the full snapshot saved for it.
Json load_versions(Connection& connection, const Codec& codec, std::string_view plan_id) {
  auto statement = connection.prepare(
      "SELECT id, version, author, amendment_id, created_at, body FROM plan_versions "
      "WHERE plan_id = ?1 ORDER BY version");
  statement.bind(1, plan_id);
  Json list = Json::array();
  while (statement.step()) {
    list.push_back({{"version", statement.integer(1)},
                    {"author", statement.text(2)},
                    {"amendment_id", text_or_null(statement, 3)},
                    {"created_at", statement.text(4)},
                    {"snapshot", read_body(statement, codec, "plan_versions", 0, 5)}});
  }
  return list;
}

// ---- Closures

std::string insert_closure(Connection& connection, const Codec& codec, std::string_view plan_id,
                           std::string_view step_id, std::int64_t version,
                           std::string_view author, std::string_view deliverable,
                           const Json& proofs, const Json& verdict) {
  // Adds only the closure row. The step status is separate, so the caller must also call
  // set_step_status in the same transaction, as close_step does.
  const std::string id = new_id();
  Json body{{"deliverable", deliverable}, {"proofs", proofs}};
  // A null or empty verdict is left out, and load_closures then reports it as null.
  if (!verdict.is_null() && !verdict.empty()) body["verdict"] = verdict;
  auto statement = connection.prepare(
      "INSERT INTO plan_closures (id, plan_id, step_id, version, author, created_at, body, "
      "body_ct) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  statement.bind(1, id).bind(2, plan_id).bind(3, step_id).bind(4, version).bind(5, author);
  insert_row(statement, 6, codec, "plan_closures", id, body);
  return id;
}

// Returns an object keyed by step id, so callers can look up a step directly. The unique `step_id`
// means that no entry overwrites another.
Json load_closures(Connection& connection, const Codec& codec, std::string_view plan_id) {
  auto statement = connection.prepare(
      "SELECT id, step_id, version, author, created_at, body FROM plan_closures "
      "WHERE plan_id = ?1 ORDER BY created_at, id");
  statement.bind(1, plan_id);
  Json closures = Json::object();
  while (statement.step()) {
    const Json body = read_body(statement, codec, "plan_closures", 0, 5);
    closures[statement.text(1)] = Json{{"closure_id", statement.text(0)},
                                       {"version", statement.integer(2)},
                                       {"author", statement.text(3)},
                                       {"created_at", statement.text(4)},
                                       {"deliverable", value_or(body, "deliverable", "")},
                                       {"proofs", value_or(body, "proofs", Json::array())},
                                       {"verdict", value_or(body, "verdict", nullptr)}};
  }
  return closures;
}

// ---- Amendments

std::string insert_amendment(Connection& connection, const Codec& codec,
                             std::string_view plan_id, std::int64_t base_version,
                             std::string_view author, std::string_view justification,
                             const Json& operations) {
  // The status is not named in the insert and starts as 'proposed', with the decision columns
  // NULL.
  const std::string id = new_id();
  const Json body{{"justification", justification}, {"operations", operations}};
  auto statement = connection.prepare(
      "INSERT INTO plan_amendments (id, plan_id, base_version, author, created_at, body, "
      "body_ct) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  statement.bind(1, id).bind(2, plan_id).bind(3, base_version).bind(4, author);
  insert_row(statement, 5, codec, "plan_amendments", id, body);
  return id;
}

Json load_amendments(Connection& connection, const Codec& codec, std::string_view plan_id,
                     std::optional<std::string> status) {
  // ?2 is used twice: without a status the first test is true and every amendment of the plan is
  // returned; with 'proposed', for example, just the open ones are.
  auto statement = connection.prepare(
      fmt::format("SELECT {} FROM plan_amendments WHERE plan_id = ?1 "
                  "AND (?2 IS NULL OR status = ?2) ORDER BY created_at, id",
                  kAmendmentColumns));
  statement.bind(1, plan_id);
  bind_optional(statement, 2, status);
  return records(statement, codec, amendment_record);
}

std::optional<Json> load_amendment(Connection& connection, const Codec& codec,
                                   std::string_view plan_id, std::string_view amendment_id) {
  // The plan id is part of the condition, so an amendment of another plan is treated as not found.
  auto statement = connection.prepare(fmt::format(
      "SELECT {} FROM plan_amendments WHERE id = ?1 AND plan_id = ?2", kAmendmentColumns));
  statement.bind(1, amendment_id).bind(2, plan_id);
  if (!statement.step()) return std::nullopt;
  return amendment_record(statement, codec);
}

void decide_amendment(Connection& connection, std::string_view amendment_id,
                      std::string_view status, std::string_view decided_by,
                      std::string_view channel, std::optional<std::int64_t> result_version) {
  // The test for 'proposed' lets an amendment be decided once. A second decision matches no row
  // and returns without an error, so a caller that must report it has to check the status
  // beforehand. Without `result_version` the column becomes NULL.
  auto statement = connection.prepare(
      "UPDATE plan_amendments SET status = ?2, decided_at = ?3, decided_by = ?4, "
      "decided_via = ?5, result_version = ?6 WHERE id = ?1 AND status = 'proposed'");
  statement.bind(1, amendment_id).bind(2, status).bind(3, now_timestamp());
  statement.bind(4, decided_by).bind(5, channel);
  bind_optional(statement, 6, result_version);
  statement.run();
}

// ---- Events

std::string insert_event(Connection& connection, const Codec& codec, std::string_view plan_id,
                         std::string_view kind, std::string_view actor,
                         const EventFields& fields) {
  // Appends one log entry. The unset fields become NULL in their columns, so readers must expect
  // them missing.
  const std::string id = new_id();
  Json body = Json::object();
  // An empty comment is not stored; load_events returns it as empty text again.
  if (!fields.comment.empty()) body["comment"] = fields.comment;
  // Extra keys join the comment at the top level of the body, so an extra key named "comment"
  // would replace it.
  for (const auto& [key, value] : fields.extra.items()) body[key] = value;
  auto statement = connection.prepare(
      "INSERT INTO plan_events (id, plan_id, kind, actor, via, version, phase_index, step_id, "
      "amendment_id, memory_id, created_at, body, body_ct) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
  statement.bind(1, id).bind(2, plan_id).bind(3, kind).bind(4, actor).bind(5, fields.via);
  bind_optional(statement, 6, fields.version);
  bind_optional(statement, 7, fields.phase_index);
  bind_optional(statement, 8, fields.step_id);
  bind_optional(statement, 9, fields.amendment_id);
  bind_optional(statement, 10, fields.memory_id);
  insert_row(statement, 11, codec, "plan_events", id, body);
  return id;
}

Json load_events(Connection& connection, const Codec& codec, std::string_view plan_id) {
  // Sorted by `seq`, which grows with each insert, so events written within the same instant keep
  // their true order. Sorting by time could not promise that.
  auto statement = connection.prepare(
      "SELECT id, kind, actor, via, version, phase_index, step_id, amendment_id, memory_id, "
      "created_at, body FROM plan_events WHERE plan_id = ?1 ORDER BY seq");
  statement.bind(1, plan_id);
  Json list = Json::array();
  while (statement.step()) {
    const Json body = read_body(statement, codec, "plan_events", 0, 10);
    // The stored phase index counts from 0 and is shown from 1: index 0 becomes phase 1. Extra
    // keys such as `run_id` are not part of this list; last_pauses() reads them.
    list.push_back(
        {{"kind", statement.text(1)},
         {"actor", statement.text(2)},
         {"via", statement.text(3)},
         {"version", integer_or_null(statement, 4)},
         {"phase", statement.is_null(5) ? Json(nullptr) : Json(statement.integer(5) + 1)},
         {"step_id", text_or_null(statement, 6)},
         {"amendment_id", text_or_null(statement, 7)},
         {"memory_id", text_or_null(statement, 8)},
         {"at", statement.text(9)},
         {"comment", value_or(body, "comment", "")}});
  }
  return list;
}

// Maps step id to memory id from plain columns, so no codec is needed. Rows come oldest first, so
// if a step has several links the newest one stays.
Json closure_memories(Connection& connection, std::string_view plan_id) {
  auto statement = connection.prepare(
      "SELECT step_id, memory_id FROM plan_events WHERE plan_id = ?1 AND kind = 'closure_memory' "
      "AND step_id IS NOT NULL AND memory_id IS NOT NULL ORDER BY seq");
  statement.bind(1, plan_id);
  Json links = Json::object();
  while (statement.step()) links[statement.text(0)] = statement.text(1);
  return links;
}

// Keeps the newest pause of each step, since later rows overwrite earlier ones. Pauses that were
// resumed since are included too, so callers must look at the step status first, as frame() does.
Json last_pauses(Connection& connection, const Codec& codec, std::string_view plan_id) {
  auto statement = connection.prepare(
      "SELECT id, step_id, actor, created_at, body FROM plan_events "
      "WHERE plan_id = ?1 AND kind = 'step_paused' AND step_id IS NOT NULL ORDER BY seq");
  statement.bind(1, plan_id);
  Json pauses = Json::object();
  while (statement.step()) {
    const Json body = read_body(statement, codec, "plan_events", 0, 4);
    // The explanation was stored as the event's comment, and the reason and run id as extra keys;
    // a pause made without a run gives a null `run_id`.
    pauses[statement.text(1)] = Json{{"reason", value_or(body, "reason", "")},
                                     {"explanation", value_or(body, "comment", "")},
                                     {"run_id", value_or(body, "run_id", nullptr)},
                                     {"actor", statement.text(2)},
                                     {"at", statement.text(3)}};
  }
  return pauses;
}

// The newest of the two kinds decides. Rejected and then no closure gives true; rejected and then
// a step closed in that phase gives false; so does a phase with neither event.
bool rejection_stands(Connection& connection, std::string_view plan_id, std::int64_t phase_index) {
  auto statement = connection.prepare(
      "SELECT kind FROM plan_events WHERE plan_id = ?1 AND phase_index = ?2 "
      "AND kind IN ('phase_rejected', 'step_closed') ORDER BY seq DESC LIMIT 1");
  statement.bind(1, plan_id).bind(2, phase_index);
  // The column is read only after step() has found a row, so the order of the two tests matters.
  return statement.step() && statement.text(0) == "phase_rejected";
}

}  // namespace olmex::plans::store
