/*
 * Checks the JSON export of memories and plans and the small import that reads entries back,
 * against a real store with the fake embedder in place of the model. Rows are put in directly with
 * chosen metadata, then the exported document is compared for order, filters and exact text. The
 * plan reader is handed to memory_export as an argument, so plan failures are provoked in the
 * database beneath it. The import tests look at both the returned counts and the stored rows,
 * since a bad entry is counted rather than thrown.
 */
#include "olmex_core/tools/export.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine_test.hpp"
#include "fake_embedder.hpp"
#include "memory_rows.hpp"
#include "olmex_core/base/errors.hpp"
#include "olmex_core/model/models.hpp"
#include "olmex_core/plans/service.hpp"
#include "olmex_core/storage/sqlite.hpp"
#include "plan_fixtures.hpp"
#include "test_support.hpp"

namespace olmex::export_ {
namespace {

using Strings = std::vector<std::string>;
using testing::FakeEmbedder;
using testing::ids_of;
using testing::keys_of;
using testing::live_meta;
using testing::put_memory;
using testing::stored_meta;

// Plans made here differ only in their project, which is what the filter tests need.
void new_plan(const std::string& project) {
  plans::create_plan(project, "Livrer", plans::fixtures::two_phases(), "ai:desktop");
}

class ExportTest : public testing::EngineTest {};

TEST_F(ExportTest, TheDocumentOfAnEmptyStore) {
  const Json out = memory_export(Json::object(), plans::export_plans);
  EXPECT_EQ(keys_of(out), (Strings{"exported_at", "project_filter", "count", "memories", "plan_count", "plans"}));
  // The clock reading is the one value that changes between runs. With it gone, the whole text can
  // be compared, which also fixes the order of the keys.
  Json rest = out;
  rest.erase("exported_at");
  EXPECT_EQ(json_text(rest),
            R"j({"project_filter": "(all)", "count": 0, "memories": [], "plan_count": 0, "plans": []})j");
  EXPECT_TRUE(helpers::parse_timestamp(out["exported_at"].get<std::string>()).has_value());
}

TEST_F(ExportTest, EntriesLayTheStoredMetadataFlatInStoredOrderSortedByCreation) {
  // Stored ahead of "a", which has the same date, so an export in insertion order would fail the
  // check below.
  put_memory("b", "deuxième", {{"type", "note"}, {"tags", Json::array({"x", "y"})}, {"created_at", "2026-02-01"},
                               {"archived", false}, {"confirmations", 2}, {"custom", "kept"}});
  put_memory("a", "premier à égalité", {{"created_at", "2026-02-01"}, {"archived", false}});
  put_memory("c", "sans date", {{"archived", false}});
  put_memory("d", "date d'un autre type", {{"created_at", 20260101}, {"archived", false}});

  const Json memories = memory_export(Json::object(), plans::export_plans)["memories"];
  // No date (or no text date) first, in id order; equal dates in id order.
  EXPECT_EQ(ids_of(memories), (Strings{"c", "d", "a", "b"}));
  EXPECT_EQ(json_text(memories[3]),
            R"({"id": "b", "content": "deuxième", "type": "note", "tags": ["x", "y"], )"
            R"("created_at": "2026-02-01", "archived": false, "confirmations": 2, "custom": "kept"})");
}

TEST_F(ExportTest, EveryMatchingMemoryIsHeldWithoutACap) {
  store::Records rows;
  // The metadata list is optional and starts out absent; it has to exist before the loop pushes
  // into it.
  rows.metadatas.emplace();
  for (int i = 0; i < 10'001; ++i) {
    rows.ids.push_back("m" + std::to_string(100'000 + i));
    rows.metadatas->push_back(Json{{"archived", false}});
  }
  db::collection->add(rows);
  const Json out = memory_export(Json::object(), plans::export_plans);
  EXPECT_EQ(out["count"], 10'001);
  EXPECT_EQ(out["memories"].size(), 10'001u);
}

TEST_F(ExportTest, AProjectExportHoldsThatExactProjectAndItsPlansInAnyCase) {
  put_memory("1", "t", live_meta("Alpha"));
  put_memory("2", "t", live_meta("alpha"));
  put_memory("3", "t", live_meta("Alpha", {{"archived", true}}));
  // A memory without the "archived" key is not taken as live: "4" is missing from the default
  // export and appears only with include_archived.
  Json keyless = live_meta("Alpha");
  keyless.erase("archived");
  put_memory("4", "t", keyless);
  new_plan("alpha");
  new_plan("ALPHA");
  new_plan("beta");

  // The filter is trimmed first. Memories must then match in case, which leaves out "2", while
  // plans match in any case, so "alpha" and "ALPHA" make two of the three.
  const Json only = memory_export({{"project", " Alpha "}}, plans::export_plans);
  EXPECT_EQ(only["project_filter"], "Alpha");
  EXPECT_EQ(ids_of(only["memories"]), Strings{"1"});
  EXPECT_EQ(only["plan_count"], 2);
  EXPECT_EQ(only["plans"].size(), 2u);
  EXPECT_EQ(ids_of(memory_export({{"project", "Alpha"}, {"include_archived", true}}, plans::export_plans)["memories"]),
            (Strings{"1", "3", "4"}));
  EXPECT_EQ(memory_export(Json::object(), plans::export_plans)["plan_count"], 3);
  // A text is refused rather than read as true or false.
  EXPECT_THROW(memory_export({{"include_archived", "oui"}}, plans::export_plans), ValueError);
}

TEST_F(ExportTest, AnUnreadablePlanTableFailsTheExportWhileAMissingOneGivesNoPlans) {
  new_plan("p");
  auto& c = store::connect(config::db_path());
  // Frees the name for a view that fails when read: abs() of the smallest 64-bit integer has no
  // positive counterpart, so SQLite raises an overflow error.
  c.exec("ALTER TABLE plan_events RENAME TO plan_events_kept");
  // A table that exists but cannot be read: every read of it raises an SQL error.
  c.exec("CREATE VIEW plan_events AS SELECT * FROM plan_events_kept WHERE abs(-9223372036854775808) > 0");
  EXPECT_THROW(memory_export(Json::object(), plans::export_plans), sqlite::Error);

  // Nothing called plan_events is left now, which is the missing-table case: an empty list instead
  // of an error.
  c.exec("DROP VIEW plan_events");
  EXPECT_EQ(memory_export(Json::object(), plans::export_plans)["plans"], Json::array());
}

// ---- Minimal import

TEST_F(ExportTest, ImportKeepsNineKeysWithTheirDefaults) {
  // The first entry shows its content trimmed and its "confirmations" dropped; the second has no
  // id and is stored all the same, hence a count of 2.
  const Json result = memory_import(
      {{"data", Json::array({{{"id", "a"}, {"content", "  Premier  "}, {"importance", 8},
                              {"created_at", "2026-01-01T00:00:00+00:00"}, {"confirmations", 4}},
                             {{"content", "Sans id"}, {"tags", Json::array({"t"})}}})}});
  EXPECT_EQ(result, (Json{{"status", "done"}, {"imported", 2}, {"skipped", 0}, {"errors", 0}}));
  const Json a = stored_meta("a");
  EXPECT_EQ(keys_of(a), (Strings{"type", "project", "tags", "importance", "created_at", "updated_at",
                                 "content_updated_at", "related_ids", "archived"}));
  EXPECT_EQ(a["type"], "note");
  EXPECT_EQ(a["importance"], 8);
  // The entry gives no such date, so its creation date is used.
  EXPECT_EQ(a["content_updated_at"], "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(db::collection->get({.ids = Strings{"a"}})["documents"][0], "Premier");
  EXPECT_EQ(db::collection->count(), 2);
}

TEST_F(ExportTest, ImportSkipsOrRewritesExistingIdsAndCountsBadEntries) {
  put_memory("a", "ancien", live_meta("p", {{"confirmations", 3}}));
  const Json data = Json::array({{{"id", "a"}, {"content", "nouveau"}},
                                 "pas un objet",
                                 {{"id", "b"}, {"content", "   "}},
                                 {{"id", "c"}, {"content", "clé sk-proj-abcdefghijklmnopqrstuvwxyz0123456789"}}});
  // "a" already exists and is skipped. The three errors are the entry that is no object, the blank
  // content, and the text shaped like a secret key.
  EXPECT_EQ(memory_import({{"data", data}}),
            (Json{{"status", "done"}, {"imported", 0}, {"skipped", 1}, {"errors", 3}}));
  EXPECT_EQ(stored_meta("a")["confirmations"], 3);

  EXPECT_EQ(memory_import({{"data", data}, {"overwrite", true}})["imported"], 1);
  EXPECT_EQ(db::collection->get({.ids = Strings{"a"}})["documents"][0], "nouveau");
  // Overwriting replaces the metadata as a whole. A merge would have kept the old count of 3.
  EXPECT_FALSE(stored_meta("a").contains("confirmations"));
  EXPECT_EQ(db::collection->count(), 1);
}

TEST_F(ExportTest, ImportCountsAMissingModelAsAnErrorAndRefusesAnythingButAList) {
  {
    // Limited to this block, after which the fixture's fake is back. The lack of a model is
    // counted against the entry and does not escape as an exception.
    testing::ScopedEmbedder none(std::make_shared<testing::MissingModel>());
    EXPECT_EQ(memory_import({{"data", Json::array({{{"content", "x"}}})}})["errors"], 1);
  }
  EXPECT_EQ(db::collection->count(), 0);
  // The inner braces build an object, not a list, so the call is refused outright, as it is when
  // "data" is absent.
  EXPECT_THROW(memory_import({{"data", {{"content", "x"}}}}), ValueError);
  EXPECT_THROW(memory_import(Json::object()), ValueError);
}

}  // namespace
}  // namespace olmex::export_
