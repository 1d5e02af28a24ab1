/*
 * Runs the listing, project context, statistics and deletion operations on stored memories and
 * pins down their results, including key order and error cases. Each test first writes rows, one
 * at a time through put_memory or in bulk through db::collection, then calls an operation with
 * JSON arguments. The returned JSON is compared directly, while side effects are read back through
 * stored_meta and the counter from memories_version. Tests that check the counter take its value
 * after their setup writes, because only the operation under test may account for a difference.
 */
#include "olmex_core/tools/memory_reads.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memory_rows.hpp"
#include "olmex_core/base/errors.hpp"
#include "olmex_core/storage/store.hpp"
#include "test_support.hpp"

namespace olmex::memory {
namespace {

using Strings = std::vector<std::string>;
using testing::ids_of;
using testing::keys_of;
using testing::live_meta;
using testing::put_memory;
using testing::stored_meta;

// Pads to two digits so that text order equals numeric order, which the id tie-breaks rely on: 9
// gives "09", which sorts before "10". This holds for 0 to 99.
std::string two(int i) { return (i < 10 ? "0" : "") + std::to_string(i); }

// GoogleTest builds a new fixture for each test. Members are constructed in declaration order and
// destroyed in reverse, so tmp exists before defaults_ and outlives it.
class MemoryReadsTest : public ::testing::Test {
 protected:
  testing::TempHome tmp;
  testing::ScopedConfig defaults_;
};

// ---- Listing

TEST_F(MemoryReadsTest, ListCutsToTheLimitAfterCountingEveryMatch) {
  store::Records rows;
  // The metadata list is optional and must be created before the loop pushes through it. Ids and
  // metadata are then filled in step, so the same index describes the same row.
  rows.metadatas.emplace();
  for (int i = 0; i < 250; ++i) {
    rows.ids.push_back("m" + std::to_string(1000 + i));
    rows.metadatas->push_back(helpers::serialize_meta(live_meta("p")));
  }
  db::collection->add(rows);
  struct Case {
    const char* name;
    Json args;
    std::size_t returned;
  };
  // Only the number of returned memories follows the limit: 500 is cut to 200, -3 gives none, and
  // 7.0 is accepted as 7. The count stays at 250 in each case.
  const std::vector<Case> cases = {
      {"default", Json::object(), 50},
      {"above the cap", {{"limit", 500}}, 200},
      {"negative", {{"limit", -3}}, 0},
      {"integral real", {{"limit", 7.0}}, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json out = memory_list(c.args);
    EXPECT_EQ(keys_of(out), (Strings{"memories", "count"}));
    EXPECT_EQ(out["memories"].size(), c.returned);
    EXPECT_EQ(out["count"], 250);
  }
}

TEST_F(MemoryReadsTest, ListFiltersByProjectTypeAndArchiveFlag) {
  put_memory("a", "live alpha note", live_meta("alpha"));
  put_memory("b", "live alpha bug", live_meta("alpha", {{"type", "bug"}}));
  put_memory("c", "archived alpha", live_meta("alpha", {{"archived", true}}));
  // A missing flag is not read as false here: d is left out of the default listing and appears
  // only with include_archived.
  Json keyless = live_meta("alpha");
  keyless.erase("archived");
  put_memory("d", "alpha without the flag", keyless);
  put_memory("e", "live beta", live_meta("beta"));

  struct Case {
    const char* name;
    Json args;
    Strings ids;
  };
  const std::vector<Case> cases = {
      {"everything live", Json::object(), {"a", "b", "e"}},
      {"one project", {{"project", "alpha"}}, {"a", "b"}},
      {"project and type", {{"project", "alpha"}, {"type", "bug"}}, {"b"}},
      {"archived included", {{"project", "alpha"}, {"include_archived", true}}, {"a", "b", "c", "d"}},
      {"null project is none", {{"project", nullptr}}, {"a", "b", "e"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Strings got = ids_of(memory_list(c.args)["memories"]);
    // This test is about which rows match, so the order is normalised before comparing.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.ids);
  }
}

TEST_F(MemoryReadsTest, ListSortsByDateOrImportanceStablyWhateverTheStoredTypes) {
  put_memory("a", "t", live_meta("p", {{"updated_at", "2026-03-01T00:00:00+00:00"}, {"importance", 2}}));
  put_memory("b", "t", live_meta("p", {{"updated_at", ""}, {"created_at", "2026-04-01T00:00:00+00:00"},
                                       {"importance", "9"}}));
  // The number 42 is not a usable date, and without created_at there is nothing to fall back on,
  // so c must sort last by date.
  Json undated = live_meta("p", {{"updated_at", 42}, {"importance", 8}});
  undated.erase("created_at");
  put_memory("c", "t", undated);
  put_memory("d", "t", live_meta("p", {{"updated_at", "2026-03-01T00:00:00+00:00"}, {"importance", 5}}));

  // b by its created_at, then a and d (equal dates in id order), then c with no usable date.
  EXPECT_EQ(ids_of(memory_list({{"sort_by", "date"}})["memories"]), (Strings{"b", "a", "d", "c"}));
  EXPECT_EQ(ids_of(memory_list({{"sort_by", "anything"}})["memories"]), (Strings{"b", "a", "d", "c"}));
  // A text importance sorts as the default 5, level with d and after c.
  EXPECT_EQ(ids_of(memory_list({{"sort_by", "importance"}})["memories"]), (Strings{"c", "b", "d", "a"}));
  // The first row by importance is c, which was stored without created_at. The key is still
  // expected, so the output shape does not depend on which keys the row holds.
  const Json first = memory_list({{"sort_by", "importance"}})["memories"][0];
  EXPECT_EQ(keys_of(first), (Strings{"id", "content", "type", "project", "tags", "importance", "created_at",
                                     "spoken_at", "updated_at", "content_updated_at", "last_accessed_at",
                                     "related_ids", "archived"}));
}

TEST_F(MemoryReadsTest, ArgumentsOfTheWrongTypeAreRefusedWithTheOperationsError) {
  // A real with a fraction is refused, whereas the integral 7.0 passes in the limit test above.
  for (const Json& args : {Json{{"limit", "x"}}, Json{{"limit", 2.5}}, Json{{"include_archived", "yes"}},
                           Json{{"project", 3}}}) {
    SCOPED_TRACE(args.dump());
    EXPECT_THROW(memory_list(args), ValueError);
  }
  EXPECT_THROW(memory_get_project_context({{"project", "p"}, {"limit", Json::array()}}), ValueError);
  EXPECT_THROW(memory_delete({{"id", 12}}), ValueError);
}

// ---- Project context

TEST_F(MemoryReadsTest, ProjectContextKeepsTheMostImportantLiveMemoriesOfExactlyThatProject) {
  store::Records rows;
  rows.metadatas.emplace();
  for (int i = 0; i < 40; ++i) {
    rows.ids.push_back("m" + two(i));
    // Importance cycles from 1 to 10, so i = 9, 19, 29 and 39 get 10, and each value occurs four
    // times.
    rows.metadatas->push_back(helpers::serialize_meta(live_meta("Alpha Beta", {{"importance", i % 10 + 1}})));
  }
  db::collection->add(rows);
  // These three rows carry the top importance, so any of them matched by mistake would enter the
  // first 15 and push out m26. They differ by archive flag, letter case and inner spacing.
  put_memory("x-archived", "t", live_meta("Alpha Beta", {{"importance", 10}, {"archived", true}}));
  put_memory("x-case", "t", live_meta("alpha beta", {{"importance", 10}}));
  put_memory("x-spacing", "t", live_meta("Alpha  Beta", {{"importance", 10}}));

  const Json out = memory_get_project_context({{"project", "  Alpha Beta "}, {"limit", 15}});
  EXPECT_EQ(keys_of(out), (Strings{"project", "memories", "count"}));
  EXPECT_EQ(out["project"], "Alpha Beta");
  // Unlike in memory_list, count here is the number returned: 15 of the 40 matching rows.
  EXPECT_EQ(out["count"], 15);
  // Four memories of each importance from 10 down: 10, 9, 8 (4 each), then three of 7, in id order.
  const Strings expected = {"m09", "m19", "m29", "m39", "m08", "m18", "m28", "m38",
                            "m07", "m17", "m27", "m37", "m06", "m16", "m26"};
  EXPECT_EQ(ids_of(out["memories"]), expected);
  EXPECT_EQ(memory_get_project_context({{"project", "Alpha Beta"}, {"limit", 500}})["count"], 40);
}

TEST_F(MemoryReadsTest, ProjectContextMarksWhatItReturnsAsReadAndNothingElse) {
  put_memory("a", "t", live_meta("p", {{"last_accessed_at", "2020-01-01T00:00:00+00:00"}}));
  put_memory("b", "t", live_meta("q", {{"last_accessed_at", "2020-01-01T00:00:00+00:00"}}));
  const Json before_a = stored_meta("a");
  const std::int64_t version = testing::memories_version();

  memory_get_project_context({{"project", "p"}});

  Json after_a = stored_meta("a");
  EXPECT_NE(after_a["last_accessed_at"], before_a["last_accessed_at"]);
  // Putting the old timestamp back lets one whole-object comparison prove that no other field
  // changed.
  after_a["last_accessed_at"] = before_a["last_accessed_at"];
  EXPECT_EQ(after_a, before_a);
  EXPECT_EQ(stored_meta("b")["last_accessed_at"], "2020-01-01T00:00:00+00:00");
  // Marking rows as read must not move the version, although it does write to them.
  EXPECT_EQ(testing::memories_version(), version);
}

TEST_F(MemoryReadsTest, ProjectContextOfNothingIsEmpty) {
  const Json empty = {{"project", "p"}, {"memories", Json::array()}, {"count", 0}};
  EXPECT_EQ(memory_get_project_context({{"project", "p"}}), empty);
  put_memory("a", "t", live_meta("p"));
  put_memory("g", "t", live_meta(""));
  EXPECT_EQ(memory_get_project_context({{"project", "unknown"}})["count"], 0);
  // An empty name asks for the memories without project, never for every memory.
  EXPECT_EQ(ids_of(memory_get_project_context({{"project", " "}})["memories"]), Strings{"g"});
}

// ---- Statistics

TEST_F(MemoryReadsTest, StatsOfAnEmptyStoreHaveTheirOwnShape) {
  const Json out = memory_stats();
  EXPECT_EQ(keys_of(out), (Strings{"total", "active", "by_project", "by_type", "archived"}));
  // Comparing the text also fixes the key order. With no rows, archived comes last and
  // last_activity is absent, unlike the shape for a filled store.
  EXPECT_EQ(json_text(out), R"({"total": 0, "active": 0, "by_project": {}, "by_type": {}, "archived": 0})");
}

TEST_F(MemoryReadsTest, StatsCountEveryRowAndOrderByCountThenFirstMet) {
  put_memory("1", "t", live_meta("beta", {{"type", "bug"}, {"updated_at", "2026-02-01T00:00:00+00:00"}}));
  put_memory("2", "t", live_meta("alpha", {{"updated_at", "2026-03-01T00:00:00+00:00"}}));
  put_memory("3", "t", live_meta("alpha", {{"archived", true}, {"updated_at", "2026-01-05T00:00:00+00:00"}}));
  Json bare = Json::object();
  put_memory("4", "t", bare);  // no project, no type, no date
  put_memory("5", "t", live_meta("", {{"type", "bug"}, {"updated_at", ""}}));
  put_memory("6", "t", live_meta(" beta", {{"updated_at", "2026-03-01T00:00:00+00:00"}}));

  // Rows 2 and 3 make alpha 2, archived row included, and rows 4 and 5 fall under "(global)".
  // Alpha leads that tie because row 2 is met first. The project literal needs the j delimiter,
  // since "(global)" contains the sequence that would end a plain raw string.
  const Json out = memory_stats();
  EXPECT_EQ(keys_of(out),
            (Strings{"total", "active", "archived", "by_project", "by_type", "last_activity"}));
  EXPECT_EQ(out["total"], 6);
  EXPECT_EQ(out["archived"], 1);
  // Row 4 has no archived flag and still counts as active, so 6 - 1 = 5.
  EXPECT_EQ(out["active"], 5);
  // Names are not stripped here: " beta" is a project of its own.
  EXPECT_EQ(json_text(out["by_project"]), R"j({"alpha": 2, "(global)": 2, "beta": 1, " beta": 1})j");
  EXPECT_EQ(json_text(out["by_type"]), R"({"note": 3, "bug": 2, "unknown": 1})");
  // Each project shows its latest date, newest first, with ties in first-met order. "(global)" is
  // missing because neither of its rows has a date.
  EXPECT_EQ(json_text(out["last_activity"]),
            R"({"alpha": "2026-03-01T00:00:00+00:00", " beta": "2026-03-01T00:00:00+00:00", )"
            R"("beta": "2026-02-01T00:00:00+00:00"})");
}

TEST_F(MemoryReadsTest, StatsFollowEveryWrite) {
  put_memory("a", "t", live_meta("p"));
  EXPECT_EQ(memory_stats()["total"], 1);
  // Repeated with no write in between, the call must give the same answer; the writes that follow
  // must then show up at once.
  EXPECT_EQ(memory_stats()["total"], 1);
  put_memory("b", "t", live_meta("q", {{"archived", true}}));
  EXPECT_EQ(memory_stats()["archived"], 1);
  memory_delete({{"id", "a"}});
  EXPECT_EQ(memory_stats()["by_project"], (Json{{"q", 1}}));
  memory_delete({{"id", "b"}});
  // Deleting the last row brings back the empty-store shape.
  EXPECT_FALSE(memory_stats().contains("last_activity"));
}

// ---- Deletion

TEST_F(MemoryReadsTest, DeleteFreesWhatItSupersededUnlessAnotherMemoryReplacedItSince) {
  put_memory("x", "old amount", live_meta("p", {{"superseded_by", "y"}, {"superseded_at", "2026-01-02"}}));
  put_memory("w", "older amount", live_meta("p", {{"superseded_by", "z"}, {"superseded_at", "2026-01-03"}}));
  // The list covers three situations: x still points back to y, w has since been replaced by z,
  // and "gone" has no row at all, which must not make the deletion fail.
  put_memory("y", "new amount", live_meta("p", {{"supersedes", Json::array({"x", "w", "gone"})}}));
  put_memory("z", "newest amount", live_meta("p", {{"supersedes", Json::array({"w"})}}));
  const std::int64_t version = testing::memories_version();

  EXPECT_EQ(memory_delete({{"id", "y"}}), (Json{{"status", "deleted"}, {"id", "y"}}));

  EXPECT_EQ(stored_meta("y"), nullptr);
  EXPECT_FALSE(stored_meta("x").contains("superseded_by"));
  EXPECT_FALSE(stored_meta("x").contains("superseded_at"));
  EXPECT_EQ(stored_meta("w")["superseded_by"], "z");
  EXPECT_EQ(testing::memories_version(), version + 1);  // one transaction
}

TEST_F(MemoryReadsTest, DeleteOfAnUnknownIdWritesNothing) {
  put_memory("a", "t", live_meta("p"));
  const std::int64_t version = testing::memories_version();
  // A try block is used instead of EXPECT_THROW because the message is checked too. FAIL returns
  // from the test, so the version check is skipped if nothing is thrown.
  try {
    memory_delete({{"id", "nope"}});
    FAIL() << "no error";
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "Souvenir introuvable : nope");
  }
  EXPECT_EQ(testing::memories_version(), version);
}

TEST_F(MemoryReadsTest, ADeleteWhoseFreeingFailsLeavesBothRowsAsTheyWere) {
  put_memory("x", "old", live_meta("p", {{"superseded_by", "y"}}));
  put_memory("y", "new", live_meta("p", {{"supersedes", Json::array({"x"})}}));
  // The trigger is created after both puts and fires on updates only, so removing y does not set
  // it off but rewriting x does. It belongs to the database schema, so it also applies to other
  // connections. ABORT undoes just the failing statement, so y survives only if the deletion rolls
  // back its whole transaction.
  store::connect(config::db_path())
      .exec("CREATE TRIGGER no_update BEFORE UPDATE ON memories BEGIN SELECT RAISE(ABORT, 'refused'); END");

  EXPECT_ANY_THROW(memory_delete({{"id", "y"}}));

  EXPECT_NE(stored_meta("y"), nullptr);
  EXPECT_EQ(stored_meta("x")["superseded_by"], "y");
}

}  // namespace
}  // namespace olmex::memory
