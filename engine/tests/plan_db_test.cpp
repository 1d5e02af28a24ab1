/*
 * Tests how plans are kept in SQLite: the schema script, the transactions around each operation,
 * the triggers that freeze history, and the store functions that write and read records.
 * Operations run inside transaction, which hands the body a Connection and a Codec, commits when
 * the body returns and rolls back when it throws. The tests also use raw, the thread's connection
 * outside such a transaction, to plant dates, damage rows or look at what was stored. The closing
 * tests cover ids, timestamps and the codec, mostly without a database.
 */
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "olmex_core/base/config.hpp"
#include "olmex_core/base/errors.hpp"
#include "olmex_core/base/json_text.hpp"
#include "olmex_core/base/regex.hpp"
#include "olmex_core/plans/codec.hpp"
#include "olmex_core/plans/store.hpp"
#include "olmex_core/storage/db.hpp"
#include "olmex_core/storage/store.hpp"
#include "test_support.hpp"

namespace olmex::plans {
namespace {

using codec::Access;
using codec::Codec;
using codec::transaction;
using sqlite::Connection;

// A complete step body. The accents matter: a test below checks that they are stored as written,
// not as escapes.
const Json kStep = {{"title", "Écrire le schéma"},
                    {"instruction", "Créer les tables"},
                    {"checklist", {"six tables", "cinq déclencheurs"}},
                    {"deliverable", "le script"}};

// find accepts a match anywhere in the text, so patterns meant for the whole text need ^ and $.
bool matches(std::string_view pattern, const std::string& text) {
  return regex::Pattern(pattern).find(text).has_value();
}

// Six fraction digits and the offset +00:00. With this fixed width, timestamps compare as text in
// time order.
constexpr std::string_view kTimestamp = R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}\+00:00$)";

// Every plan operation reads the database of the data folder: each test gets its own.
class PlanDbTest : public ::testing::Test {
 protected:
  // Drops the state kept by the data layer, so the first transaction of the test opens the
  // database of its own folder and runs the schema script there.
  void SetUp() override {
    db::reset();
  }
  // Runs before home_ is destroyed, so the connection is given up while its folder still exists.
  void TearDown() override {
    db::reset();
  }

  // This thread's connection, outside any plan transaction.
  static Connection& raw() { return olmex::store::connect(config::db_path()); }

  // For queries that give one row: returns its first column as an integer.
  static std::int64_t count(std::string_view sql) {
    auto statement = raw().prepare(sql);
    statement.step();
    return statement.integer(0);
  }

  // Asks SQLite's own catalogue, where tables, indexes and triggers are listed by type and name.
  static bool has_object(std::string_view type, std::string_view name) {
    auto statement = raw().prepare("SELECT count(*) FROM sqlite_master WHERE type = ?1 AND name = ?2");
    statement.bind(1, type).bind(2, name);
    statement.step();
    return statement.integer(0) == 1;
  }

  // Every row of every plan table as text, to show that a failed write left nothing behind.
  static std::string dump() {
    // Rows come in rowid order, so two dumps are equal when the stored values are, with no
    // dependence on a query plan.
    std::string out;
    for (const char* table :
         {"plans", "plan_steps", "plan_versions", "plan_closures", "plan_amendments", "plan_events"}) {
      sqlite3_stmt* statement = nullptr;
      const std::string sql = std::string("SELECT * FROM ") + table + " ORDER BY rowid";
      // EXPECT instead of ASSERT, because ASSERT returns without a value and cannot be used in a
      // function that returns a string. If a table is missing, the check is reported and the loop
      // below finds no row.
      EXPECT_EQ(sqlite3_prepare_v2(raw().handle(), sql.c_str(), -1, &statement, nullptr), SQLITE_OK);
      while (sqlite3_step(statement) == SQLITE_ROW) {
        out += table;
        for (int column = 0; column < sqlite3_column_count(statement); ++column) {
          const auto* value = sqlite3_column_text(statement, column);
          out += "|";
          // SQLite returns a null pointer for NULL. Writing the word keeps it apart from an empty
          // text.
          out += value ? reinterpret_cast<const char*>(value) : "NULL";
        }
        out += "\n";
      }
      // An unfinished statement could hold a read lock and disturb the test that called dump.
      sqlite3_finalize(statement);
    }
    return out;
  }

  template <class Body>
  static auto write(Body&& body) {
    // The body's return value becomes the result of the transaction, which is how ids created
    // inside reach the test.
    return transaction(Access::write, std::forward<Body>(body));
  }
  template <class Body>
  static auto read(Body&& body) {
    return transaction(Access::read, std::forward<Body>(body));
  }

  // A plan with one step in each of two phases.
  struct Fixture {
    std::string plan;
    std::string first;
    std::string second;
  };
  static Fixture make_plan() {
    return write([](Connection& c, Codec& k) {
      Fixture f{store::new_id(), "", ""};
      store::insert_plan(c, k, f.plan, {{"project", "olmex"}, {"goal", "suivre"}, {"phases", {"A", "B"}}}, 2,
                         "assistant");
      f.first = store::insert_step(c, k, f.plan, 0, 0, 1, kStep);
      f.second = store::insert_step(c, k, f.plan, 1, 0, 1, kStep);
      return f;
    });
  }

  testing::TempHome home_;
};

TEST_F(PlanDbTest, FirstTransactionCreatesTablesIndexesAndTriggers) {
  // An empty read transaction is enough to bring the schema into being; no write has to come
  // first.
  read([](Connection&, Codec&) {});
  for (const char* table :
       {"plans", "plan_steps", "plan_versions", "plan_closures", "plan_amendments", "plan_events"}) {
    EXPECT_TRUE(has_object("table", table)) << table;
  }
  // The script also has to create the indexes and triggers: the guards tested below exist just
  // because of it.
  for (const char* index : {"plans_status_idx", "plan_steps_plan_idx", "plan_events_plan_idx"}) {
    EXPECT_TRUE(has_object("index", index)) << index;
  }
  for (const char* trigger : {"plan_versions_frozen", "plan_closures_frozen", "plan_events_frozen",
                              "plan_steps_content_guard", "plan_steps_closed_guard"}) {
    EXPECT_TRUE(has_object("trigger", trigger)) << trigger;
  }
  // Event numbers are never reused.
  EXPECT_TRUE(has_object("table", "sqlite_sequence"));
}

TEST_F(PlanDbTest, SchemaRunsOncePerFileUntilTheDataLayerIsReset) {
  const Fixture f = make_plan();
  // Taken before the table is dropped, as dump reads the six tables. plan_events holds no rows
  // yet, so dropping it loses no data.
  const std::string before = dump();
  // A missing table stays missing: the next transaction does not run the script again.
  raw().exec("DROP TABLE plan_events");
  read([](Connection&, Codec&) {});
  EXPECT_FALSE(has_object("table", "plan_events"));

  // The reset forgets that this file was set up. The next transaction runs the script again, which
  // adds what is missing.
  db::reset();
  read([](Connection&, Codec&) {});
  EXPECT_TRUE(has_object("table", "plan_events"));
  EXPECT_TRUE(has_object("trigger", "plan_events_frozen"));
  // Running the script on a filled database leaves the existing rows as they were.
  EXPECT_EQ(dump(), before);
  EXPECT_TRUE(read([&](Connection& c, Codec& k) { return store::load_plan(c, k, f.plan); }).has_value());
}

TEST_F(PlanDbTest, FailedSchemaScriptRunsAgainOnTheNextTransaction) {
  // A table holding an index's name makes the script fail halfway.
  raw().exec("CREATE TABLE plans_status_idx (x)");
  // The error reaches the caller, and the file must not be marked as set up, or its tables would
  // stay incomplete.
  EXPECT_THROW(read([](Connection&, Codec&) {}), sqlite::Error);
  raw().exec("DROP TABLE plans_status_idx");
  // With the obstacle gone, the retry completes the script. Both the index that failed and a
  // trigger are there.
  read([](Connection&, Codec&) {});
  EXPECT_TRUE(has_object("index", "plans_status_idx"));
  EXPECT_TRUE(has_object("trigger", "plan_steps_closed_guard"));
}

TEST_F(PlanDbTest, TransactionCommitsOnReturnAndRollsBackOnError) {
  // The id is returned out of the transaction, to show later that the committed plan can still be
  // read.
  const std::string kept = write([](Connection& c, Codec& k) {
    const std::string id = store::new_id();
    store::insert_plan(c, k, id, Json::object(), 1, "assistant");
    return id;
  });
  EXPECT_EQ(count("SELECT count(*) FROM plans"), 1);

  // The insert has already run when the error is thrown. The count staying at 1 shows that it was
  // undone, and the ValueError arrives as itself.
  EXPECT_THROW(write([](Connection& c, Codec& k) {
                 store::insert_plan(c, k, store::new_id(), Json::object(), 1, "assistant");
                 throw ValueError("refus");
               }),
               ValueError);
  EXPECT_EQ(count("SELECT count(*) FROM plans"), 1);
  // SQLite is in autocommit mode exactly when no transaction is open, so 1 means that the rollback
  // really ended it.
  EXPECT_EQ(sqlite3_get_autocommit(raw().handle()), 1);
  EXPECT_TRUE(read([&](Connection& c, Codec& k) { return store::load_plan(c, k, kept); }).has_value());
}

TEST_F(PlanDbTest, WriteTransactionHoldsTheWriteLockFromItsStart) {
  // Runs the schema script first, so the locks observed below come from the two transactions
  // themselves.
  read([](Connection&, Codec&) {});
  Connection other(config::db_path());  // no busy wait
  write([&](Connection&, Codec&) {
    // Nothing written yet, and still another writer cannot begin.
    try {
      other.exec("BEGIN IMMEDIATE");
      // Reached just when the begin succeeded; without it the other connection would go on holding
      // the lock.
      other.exec("ROLLBACK");
      ADD_FAILURE() << "a second writer began";
    } catch (const sqlite::Error& error) {
      // The low byte of an extended result code is the primary code, so any variant of SQLITE_BUSY
      // is accepted.
      EXPECT_EQ(error.code & 0xFF, SQLITE_BUSY);
    }
  });
  // A read transaction leaves writers free.
  read([&](Connection&, Codec&) {
    // Beginning immediately takes the write lock at once, so success proves that the open read
    // transaction does not hold it.
    other.exec("BEGIN IMMEDIATE");
    other.exec("ROLLBACK");
  });
}

TEST_F(PlanDbTest, ReadTransactionSeesOneSnapshot) {
  make_plan();
  Connection other(config::db_path());
  // The second listing follows a write committed by another connection, yet must still find one
  // plan. A transaction that saw new commits midway could combine parts of two states.
  const auto seen = read([&](Connection& c, Codec& k) {
    const auto first = store::list_plans(c, k).size();
    // Runs outside any explicit transaction, so it is committed at once, while the reader is still
    // open.
    other.prepare("INSERT INTO plans (id, phase_count, created_by, created_at, updated_at) "
                  "VALUES ('p2', 1, 'x', 't', 't')")
        .run();
    return std::make_pair(first, store::list_plans(c, k).size());
  });
  EXPECT_EQ(seen, std::make_pair(std::size_t{1}, std::size_t{1}));
  // A new transaction takes a new snapshot and finds both plans.
  EXPECT_EQ(read([](Connection& c, Codec& k) { return store::list_plans(c, k).size(); }), 2u);
}

TEST_F(PlanDbTest, FailedCommitLeavesTheConnectionOutsideTheTransaction) {
  // Deferred foreign keys are checked only at COMMIT, which then fails.
  EXPECT_THROW(write([](Connection& c, Codec& k) {
                 // Moves the foreign key check from the statement to the commit, for this
                 // transaction alone. The insert below therefore succeeds although its plan does
                 // not exist.
                 c.exec("PRAGMA defer_foreign_keys = ON");
                 store::insert_step(c, k, "no-such-plan", 0, 0, 1, kStep);
               }),
               sqlite::Error);
  // SQLite keeps a transaction open when its COMMIT fails on deferred keys. Unless it is rolled
  // back, the next begin on this connection would fail.
  EXPECT_EQ(sqlite3_get_autocommit(raw().handle()), 1);
  EXPECT_EQ(count("SELECT count(*) FROM plan_steps"), 0);
  EXPECT_NO_THROW(make_plan());
}

TEST_F(PlanDbTest, GuardedUpdatesFailWithTheirTriggersMessageAndChangeNothing) {
  const Fixture f = make_plan();
  // Gives the frozen tables a row each. A row trigger fires for rows an update touches, so on an
  // empty table the statements below would pass without testing anything.
  write([&](Connection& c, Codec& k) {
    store::set_step_status(c, f.second, "closed");
    store::insert_closure(c, k, f.plan, f.second, 1, "assistant", "fait", Json::array({"ok"}));
    store::insert_version(c, k, f.plan, 1, "user", {{"goal", "suivre"}});
    store::insert_event(c, k, f.plan, "plan_created", "assistant");
  });
  const std::string before = dump();
  const std::string todo = f.first;
  const std::string closed = f.second;
  // One statement for each guarded column or table. For the history tables, setting a column to
  // itself is refused as well: their rows accept no update at all. A changed body on a closed step
  // reports the content message, not the closed-step one.
  const struct {
    std::string sql;
    std::string message;
  } cases[] = {
      {"UPDATE plan_steps SET body = '{}' WHERE id = '" + todo + "'", "olmex: plan step content is immutable"},
      {"UPDATE plan_steps SET body_ct = x'00' WHERE id = '" + todo + "'", "olmex: plan step content is immutable"},
      {"UPDATE plan_steps SET body = '{}' WHERE id = '" + closed + "'", "olmex: plan step content is immutable"},
      {"UPDATE plan_steps SET position = 3 WHERE id = '" + closed + "'", "olmex: a closed plan step never changes"},
      {"UPDATE plan_steps SET status = 'todo' WHERE id = '" + closed + "'", "olmex: a closed plan step never changes"},
      {"UPDATE plan_steps SET version_to = 2 WHERE id = '" + closed + "'", "olmex: a closed plan step never changes"},
      {"UPDATE plan_steps SET replaces = 'x' WHERE id = '" + closed + "'", "olmex: a closed plan step never changes"},
      {"UPDATE plan_steps SET created_at = 'x' WHERE id = '" + closed + "'", "olmex: a closed plan step never changes"},
      {"UPDATE plan_versions SET author = author", "olmex: plan_versions rows are immutable"},
      {"UPDATE plan_closures SET author = 'x'", "olmex: plan_closures rows are immutable"},
      {"UPDATE plan_events SET kind = kind", "olmex: plan_events rows are immutable"},
  };
  for (const auto& test : cases) {
    try {
      write([&](Connection& c, Codec& k) {
        store::insert_event(c, k, f.plan, "noise", "assistant");  // rolled back with the rest
        c.exec(test.sql);
      });
      // Reached when the statement went through and was committed; the dump compared after the
      // loop would then differ too.
      ADD_FAILURE() << test.sql << " passed";
    } catch (const sqlite::Error& error) {
      // One side is a std::string, so the characters are compared and not the pointers.
      EXPECT_EQ(error.what(), test.message) << test.sql;
      // The extended code tells a trigger's refusal from a CHECK, unique or foreign key failure.
      EXPECT_EQ(error.code, SQLITE_CONSTRAINT_TRIGGER) << test.sql;
    }
  }
  EXPECT_EQ(dump(), before);

  // What the guards allow: a closed step rewritten as it is, a todo step moved or retired.
  write([&](Connection& c, Codec&) {
    // Unlike the history tables, a closed step is compared by value, so an update that writes the
    // same values passes.
    c.exec("UPDATE plan_steps SET status = status, replaces = replaces WHERE id = '" + closed + "'");
    // Phase 1 and position 0 is where make_plan put this step, so nothing changes.
    store::place_step(c, closed, 1, 0);
    store::place_step(c, todo, 0, 4);
    store::retire_step(c, todo, 2);
  });
  EXPECT_EQ(count("SELECT position FROM plan_steps WHERE version_to = 2"), 4);
  // One position further is a real change to a closed step and is refused.
  EXPECT_THROW(write([&](Connection& c, Codec&) { store::place_step(c, closed, 1, 1); }), sqlite::Error);
}

TEST_F(PlanDbTest, ChecksRefuseUnknownStatuses) {
  const Fixture f = make_plan();
  const std::string before = dump();
  // The refusal comes from the database, not from set_plan. "done" is refused for a step in the
  // same way, as the finished state of a step is "closed".
  EXPECT_THROW(write([&](Connection& c, Codec&) { store::set_plan(c, f.plan, {.status = "paused"}); }),
               sqlite::Error);
  EXPECT_THROW(write([&](Connection& c, Codec&) { store::set_step_status(c, f.first, "done"); }), sqlite::Error);
  EXPECT_EQ(dump(), before);
}

TEST_F(PlanDbTest, PlanRecordsAndChanges) {
  const Fixture f = make_plan();
  // A plan with an empty body, to see what a reader gets for keys that were not stored.
  write([](Connection& c, Codec& k) { store::insert_plan(c, k, "bare", Json::object(), 3, "user"); });
  // Gives both plans known dates, so that the whole record can be compared and a later change to
  // updated_at stands out.
  raw().exec("UPDATE plans SET created_at = '2020-01-01T00:00:00.000000+00:00', "
             "updated_at = '2020-01-01T00:00:00.000000+00:00'");

  const Json plan = *read([&](Connection& c, Codec& k) { return store::load_plan(c, k, f.plan); });
  // Columns and body come back as one flat object. The titles stored under "phases" are returned
  // as "phase_titles".
  EXPECT_EQ(plan, (Json{{"id", f.plan},
                        {"status", "draft"},
                        {"current_version", 1},
                        {"phases_validated", 0},
                        {"phase_count", 2},
                        {"created_by", "assistant"},
                        {"created_at", "2020-01-01T00:00:00.000000+00:00"},
                        {"updated_at", "2020-01-01T00:00:00.000000+00:00"},
                        {"project", "olmex"},
                        {"goal", "suivre"},
                        {"phase_titles", {"A", "B"}}}));
  const Json bare = *read([](Connection& c, Codec& k) { return store::load_plan(c, k, "bare"); });
  // Missing texts read as "" and missing titles as an empty list, so callers need not test for
  // absent keys.
  EXPECT_EQ(bare["project"], "");
  EXPECT_EQ(bare["goal"], "");
  EXPECT_EQ(bare["phase_titles"], Json::array());
  EXPECT_FALSE(read([](Connection& c, Codec& k) { return store::load_plan(c, k, "absent"); }).has_value());

  // Equal creation times list by id; the newest comes first.
  raw().exec("UPDATE plans SET created_at = '2021-01-01T00:00:00.000000+00:00' WHERE id = 'bare'");
  // Inserted after "bare" and then given the same creation time. It must be listed first because
  // of its id, which an order by insertion would not give.
  write([](Connection& c, Codec& k) { store::insert_plan(c, k, "aaa", Json::object(), 1, "user"); });
  raw().exec("UPDATE plans SET created_at = '2021-01-01T00:00:00.000000+00:00' WHERE id = 'aaa'");
  std::vector<std::string> order;
  for (const auto& p : read([](Connection& c, Codec& k) { return store::list_plans(c, k); })) {
    order.push_back(p["id"]);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"aaa", "bare", f.plan}));

  // Fields left out of the change keep their value: current_version stays at 1.
  write([&](Connection& c, Codec&) { store::set_plan(c, f.plan, {.status = "active", .phases_validated = 1}); });
  const Json changed = *read([&](Connection& c, Codec& k) { return store::load_plan(c, k, f.plan); });
  EXPECT_EQ(changed["status"], "active");
  EXPECT_EQ(changed["phases_validated"], 1);
  EXPECT_EQ(changed["current_version"], 1);
  EXPECT_EQ(changed["created_at"], "2020-01-01T00:00:00.000000+00:00");
  // updated_at moves with the change while created_at does not. Text comparison is enough for this
  // timestamp form.
  EXPECT_GT(changed["updated_at"].get<std::string>(), "2020-01-01T00:00:00.000000+00:00");
  EXPECT_TRUE(matches(kTimestamp, changed["updated_at"]));
}

TEST_F(PlanDbTest, CurrentLayoutLeavesRetiredStepsOutAndBreaksTiesByCreation) {
  const Fixture f = make_plan();
  const auto [late, early, retired] = write([&](Connection& c, Codec& k) {
    Json other = kStep;
    other["title"] = "Remplaçante";
    // This step and the next share phase 0 and position 1, and this one is inserted first. It also
    // names the step it replaces.
    const std::string late = store::insert_step(c, k, f.plan, 0, 1, 2, other, f.first);
    const std::string early = store::insert_step(c, k, f.plan, 0, 1, 2, kStep);
    const std::string retired = store::insert_step(c, k, f.plan, 0, 0, 1, kStep);
    // Retired as of version 2, so it leaves the current layout although its row stays in the
    // table.
    store::retire_step(c, retired, 2);
    return std::make_tuple(late, early, retired);
  });
  // Makes the step inserted first the younger one, so the order can come neither from insertion
  // nor from rowid.
  raw().exec("UPDATE plan_steps SET created_at = '2030-01-01T00:00:00.000000+00:00' WHERE id = '" + late + "'");

  const Json steps = read([&](Connection& c, Codec& k) { return store::load_steps(c, k, f.plan); });
  std::vector<std::string> ids;
  for (const auto& step : steps) ids.push_back(step["id"]);
  // Phase first, then position, then creation time: f.second is last because it belongs to phase
  // 1.
  EXPECT_EQ(ids, (std::vector<std::string>{f.first, early, late, f.second}));
  // The body's fields follow the columns in one flat object, and version_to is not among them,
  // since steps of the current layout are not retired.
  EXPECT_EQ(steps[2], (Json{{"id", late},
                            {"phase_index", 0},
                            {"position", 1},
                            {"status", "todo"},
                            {"version_from", 2},
                            {"replaces", f.first},
                            {"title", "Remplaçante"},
                            {"instruction", "Créer les tables"},
                            {"checklist", {"six tables", "cinq déclencheurs"}},
                            {"deliverable", "le script"}}));
  EXPECT_EQ(steps[0]["replaces"], nullptr);
  // Stored as written, accents included.
  auto body = raw().prepare("SELECT body, body_ct IS NULL FROM plan_steps WHERE id = ?1");
  body.bind(1, f.first).step();
  // The stored text is exactly what json_text writes, and the second body column is NULL.
  EXPECT_EQ(body.text(0), json_text(kStep));
  EXPECT_NE(body.text(0).find("Écrire"), std::string::npos);
  EXPECT_EQ(body.integer(1), 1);
}

TEST_F(PlanDbTest, VersionsComeInVersionOrderAndAreUniquePerPlan) {
  const Fixture f = make_plan();
  const Json snapshot = {{"project", "olmex"}, {"goal", "suivre"}, {"phases", Json::array()}};
  write([&](Connection& c, Codec& k) {
    // Version 2 is inserted first, so the order of the result must come from the version number.
    store::insert_version(c, k, f.plan, 2, "user", snapshot, "amendement");
    store::insert_version(c, k, f.plan, 1, "user", snapshot);
  });
  const Json versions = read([&](Connection& c, Codec& k) { return store::load_versions(c, k, f.plan); });
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions[0]["version"], 1);
  // A version that no amendment led to reads as null here.
  EXPECT_EQ(versions[0]["amendment_id"], nullptr);
  EXPECT_EQ(versions[1]["amendment_id"], "amendement");
  EXPECT_EQ(versions[1]["snapshot"], snapshot);
  EXPECT_TRUE(matches(kTimestamp, versions[1]["created_at"]));
  // Equality of values would not show the order of the keys, so they are collected and compared as
  // a list.
  std::vector<std::string> keys;
  for (const auto& [key, value] : versions[1].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "author", "amendment_id", "created_at", "snapshot"}));
  // The pair of plan and version is unique, so a number cannot be given to a second snapshot.
  EXPECT_THROW(write([&](Connection& c, Codec& k) { store::insert_version(c, k, f.plan, 1, "user", snapshot); }),
               sqlite::Error);
}

TEST_F(PlanDbTest, ClosuresAreKeyedByStepAndKeepOnlyAGivenVerdict) {
  const Fixture f = make_plan();
  const auto [with_verdict, without] = write([&](Connection& c, Codec& k) {
    return std::make_pair(
        store::insert_closure(c, k, f.plan, f.first, 1, "assistant", "livré", Json::array({"p1", "p2"}),
                              {{"accord", true}}),
        store::insert_closure(c, k, f.plan, f.second, 1, "assistant", "aussi", Json::array({"p"}),
                              Json::object()));
  });
  const Json closures = read([&](Connection& c, Codec& k) { return store::load_closures(c, k, f.plan); });
  ASSERT_EQ(closures.size(), 2u);
  // The result is an object keyed by step id, so a caller finds the closure of a step without a
  // search.
  const Json& first = closures[f.first];
  EXPECT_EQ(first["closure_id"], with_verdict);
  EXPECT_EQ(first["version"], 1);
  EXPECT_EQ(first["author"], "assistant");
  EXPECT_EQ(first["deliverable"], "livré");
  EXPECT_EQ(first["proofs"], Json::array({"p1", "p2"}));
  EXPECT_EQ(first["verdict"], (Json{{"accord", true}}));
  EXPECT_EQ(closures[f.second]["closure_id"], without);
  // An empty verdict is treated as none and reads as null.
  EXPECT_EQ(closures[f.second]["verdict"], nullptr);
  auto body = raw().prepare("SELECT body FROM plan_closures WHERE id = ?1");
  body.bind(1, without).step();
  // The stored body has no verdict key, so "no verdict" is kept apart from an empty one in the
  // file as well.
  EXPECT_EQ(body.text(0), R"({"deliverable": "aussi", "proofs": ["p"]})");
  // A step has at most one closure.
  EXPECT_THROW(write([&](Connection& c, Codec& k) {
                 store::insert_closure(c, k, f.plan, f.first, 1, "assistant", "encore", Json::array());
               }),
               sqlite::Error);
}

TEST_F(PlanDbTest, AmendmentsAreDecidedOnceAndReadWithinTheirPlan) {
  const Fixture f = make_plan();
  // A second plan, used at the end to show that an amendment cannot be reached through a plan it
  // does not belong to.
  const Fixture other = make_plan();
  const Json operations = Json::array({{{"op", "remove"}, {"step_id", f.first}}});
  const auto [first, second] = write([&](Connection& c, Codec& k) {
    return std::make_pair(store::insert_amendment(c, k, f.plan, 1, "assistant", "trop long", operations),
                          store::insert_amendment(c, k, f.plan, 1, "assistant", "autre", Json::array()));
  });
  write([&](Connection& c, Codec&) {
    store::decide_amendment(c, first, "accepted", "user", "dashboard", 2);
    // Changes nothing and raises no error. A caller that must know whether its decision counted
    // has to read the amendment again.
    store::decide_amendment(c, first, "rejected", "user", "chat");  // already decided
  });

  const Json accepted = *read([&](Connection& c, Codec& k) { return store::load_amendment(c, k, f.plan, first); });
  EXPECT_EQ(accepted["status"], "accepted");
  EXPECT_EQ(accepted["decided_by"], "user");
  EXPECT_EQ(accepted["decided_via"], "dashboard");
  EXPECT_EQ(accepted["result_version"], 2);
  EXPECT_TRUE(matches(kTimestamp, accepted["decided_at"]));
  EXPECT_EQ(accepted["justification"], "trop long");
  EXPECT_EQ(accepted["operations"], operations);

  // The status argument filters. The accepted amendment is left out, and without a status both
  // come back.
  const Json proposed = read([&](Connection& c, Codec& k) { return store::load_amendments(c, k, f.plan, "proposed"); });
  ASSERT_EQ(proposed.size(), 1u);
  // created_at is taken from the result itself, because the moment of insertion is not known. The
  // four fields about the decision are null until there is one.
  EXPECT_EQ(proposed[0], (Json{{"id", second},
                               {"base_version", 1},
                               {"status", "proposed"},
                               {"author", "assistant"},
                               {"created_at", proposed[0]["created_at"]},
                               {"decided_at", nullptr},
                               {"decided_by", nullptr},
                               {"decided_via", nullptr},
                               {"result_version", nullptr},
                               {"justification", "autre"},
                               {"operations", Json::array()}}));
  EXPECT_EQ(read([&](Connection& c, Codec& k) { return store::load_amendments(c, k, f.plan); }).size(), 2u);
  // The id exists, but under another plan, so the answer is empty, as for an unknown id.
  EXPECT_FALSE(read([&](Connection& c, Codec& k) { return store::load_amendment(c, k, other.plan, first); }));
}

TEST_F(PlanDbTest, EventsKeepTheirOrderCommentsAndExtraKeys) {
  const Fixture f = make_plan();
  // Two pauses and two closure memories for the same step, in turn, so that the readers below must
  // choose the latest of each.
  write([&](Connection& c, Codec& k) {
    store::insert_event(c, k, f.plan, "plan_created", "assistant");
    store::insert_event(c, k, f.plan, "step_paused", "runner",
                        {.phase_index = 0, .step_id = f.first, .comment = "trop cher",
                         .extra = {{"reason", "budget"}, {"run_id", "r1"}}});
    store::insert_event(c, k, f.plan, "closure_memory", "assistant", {.step_id = f.first, .memory_id = "m1"});
    store::insert_event(c, k, f.plan, "step_paused", "runner",
                        {.step_id = f.first, .extra = {{"reason", "disagreement"}}});
    store::insert_event(c, k, f.plan, "closure_memory", "assistant", {.step_id = f.first, .memory_id = "m2"});
    store::insert_event(c, k, f.plan, "amendment_accepted", "user",
                        {.via = "dashboard", .version = 2, .amendment_id = "a1", .comment = "d'accord"});
  });
  // The body holds just the comment and the extra keys. Phase, step, version and the other ids go
  // to columns, and an empty comment is not stored, which leaves "{}".
  auto bodies = raw().prepare("SELECT body FROM plan_events ORDER BY seq");
  std::vector<std::string> stored;
  while (bodies.step()) stored.push_back(bodies.text(0));
  ASSERT_EQ(stored.size(), 6u);
  EXPECT_EQ(stored[0], "{}");
  EXPECT_EQ(stored[1], R"({"comment": "trop cher", "reason": "budget", "run_id": "r1"})");

  const Json events = read([&](Connection& c, Codec& k) { return store::load_events(c, k, f.plan); });
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[0]["kind"], "plan_created");
  // A comment that was not stored reads as "", while fields without a value read as null.
  EXPECT_EQ(events[0]["comment"], "");
  EXPECT_EQ(events[0]["phase"], nullptr);
  // Written as phase_index 0 and read as phase 1: events count phases from one.
  EXPECT_EQ(events[1]["phase"], 1);
  EXPECT_EQ(events[5], (Json{{"kind", "amendment_accepted"},
                             {"actor", "user"},
                             {"via", "dashboard"},
                             {"version", 2},
                             {"phase", nullptr},
                             {"step_id", nullptr},
                             {"amendment_id", "a1"},
                             {"memory_id", nullptr},
                             {"at", events[5]["at"]},
                             {"comment", "d'accord"}}));
  EXPECT_TRUE(matches(kTimestamp, events[5]["at"]));

  // m1 was recorded first and m2 later for this step; the later one wins.
  EXPECT_EQ(read([&](Connection& c, Codec&) { return store::closure_memories(c, f.plan); }),
            (Json{{f.first, "m2"}}));
  // The whole entry comes from the last pause, event 3. Its run_id is null although the earlier
  // pause had "r1": nothing is carried over.
  const Json pauses = read([&](Connection& c, Codec& k) { return store::last_pauses(c, k, f.plan); });
  EXPECT_EQ(pauses, (Json{{f.first,
                           {{"reason", "disagreement"},
                            {"explanation", ""},
                            {"run_id", nullptr},
                            {"actor", "runner"},
                            {"at", events[3]["at"]}}}}));
}

TEST(PlanIds, AreRandomVersionFourUuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = store::new_id();
    // The 4 that opens the third group is the UUID version, and the first digit of the fourth
    // group, from 8 to b, marks the standard variant.
    EXPECT_TRUE(matches("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$", id)) << id;
    seen.insert(id);
  }
  // The set drops repeats, so a size of 100 means that no id came twice.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(PlanTimestamps, AlwaysCarrySixFractionDigits) {
  using namespace std::chrono;
  const sys_days day{days{20000}};  // 2024-10-04
  // A whole second still gets its six zeros. If the fraction were dropped, timestamps would differ
  // in length and no longer sort as text.
  EXPECT_EQ(store::timestamp(day + hours{7}), "2024-10-04T07:00:00.000000+00:00");
  // 250 microseconds must be padded to 000250; written as 250 it would read as a quarter of a
  // second.
  EXPECT_EQ(store::timestamp(day + microseconds{250}), "2024-10-04T00:00:00.000250+00:00");
  EXPECT_TRUE(matches(kTimestamp, store::now_timestamp()));
}

TEST(PlanCodec, PacksJsonTextAndUnpacksWhatItFinds) {
  const Codec codec("local", "ignored");
  // In this mode the body is plain JSON text with its accents kept, and body_ct stays empty.
  const codec::Packed packed = codec.pack("plans", "p", {{"goal", "été"}});
  EXPECT_EQ(packed.body, R"({"goal": "été"})");
  EXPECT_FALSE(packed.body_ct.has_value());
  const struct {
    std::optional<std::string_view> body;
    Json expected;
  } cases[] = {
      {std::nullopt, Json::object()},
      {"", Json::object()},
      {"{}", Json::object()},
      {R"({"goal": "été", "phases": ["A"]})", {{"goal", "été"}, {"phases", {"A"}}}},
  };
  for (const auto& test : cases) {
    // NULL, an empty text and "{}" give the same empty object. The text passed for the other
    // column does not affect the result.
    EXPECT_EQ(codec.unpack("plans", "p", test.body, "ignored"), test.expected) << test.body.value_or("(null)");
  }
}

TEST(PlanCodec, EveryDamagedBodyRaisesTheOneDamagedBodyError) {
  const Codec codec("local");
  // Broken syntax, a number too large for a double, valid JSON that is not an object, and a byte
  // that cannot occur in UTF-8. The codec turns these different failures into one type, so callers
  // catch a single error.
  for (const std::string_view body : {"{", "not json", R"({"goal": 1e999})", "[1]", "\"text\"",
                                      "{\"goal\": \"\xff\"}"}) {
    SCOPED_TRACE(body);
    try {
      codec.unpack("plans", "p-1", body);
      ADD_FAILURE() << "no error";
    } catch (const codec::DamagedBody& error) {
      // The message names the table and the row id, enough to find the row without quoting its
      // content.
      EXPECT_STREQ(error.what(), "olmex: damaged body in plans row p-1");
    }
  }
}

TEST_F(PlanDbTest, AReadingOfADamagedRowRaisesDamagedBody) {
  const Fixture f = make_plan();
  // Written past the codec. The guards on content cover steps and not the plans table, so this
  // update passes.
  raw().prepare("UPDATE plans SET body = '{\"goal\": 1e999}' WHERE id = ?1").bind(1, f.plan).run();
  // The codec's error leaves through load_plan and the transaction with its type intact.
  EXPECT_THROW(read([&](Connection& c, Codec& k) { return store::load_plan(c, k, f.plan); }),
               codec::DamagedBody);
}

}  // namespace
}  // namespace olmex::plans
