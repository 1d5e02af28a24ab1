/*
 * Exercises the advanced memory tools end to end: a test stores rows through add, calls a tool
 * with JSON arguments, and compares the ids, counts and labels of the JSON reply. The rows go
 * directly into db::collection, so a test controls dates, importance, archiving and vector
 * similarity without passing through a storing tool. Where the result depends on the current time,
 * the call receives at(kNow) in place of the real clock. Some tests then read the store or the
 * access log again, because searching, browsing and surfacing leave different traces on the rows
 * they return.
 */
#include "olmex_core/tools/advanced.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "fake_embedder.hpp"
#include "memory_rows.hpp"
#include "olmex_core/base/config.hpp"
#include "olmex_core/base/errors.hpp"
#include "olmex_core/base/helpers.hpp"
#include "olmex_core/storage/db.hpp"
#include "olmex_core/storage/store.hpp"
#include "test_support.hpp"

namespace olmex::advanced {
namespace {

using testing::FakeEmbedder;
using Strings = std::vector<std::string>;

// Serves both as the clock given to the tools and as the default creation and update date in add,
// so a row without explicit dates counts as created at this instant.
const std::string kNow = "2026-04-03T07:05:09+00:00";

using testing::at;

using testing::ids_of;

// Rows written straight into the memories collection of a fresh data folder; the question
// "q" embeds as basis(0), each memory at the similarity it is given.
class AdvancedTest : public ::testing::Test {
 protected:
  AdvancedTest() { fake->set("q", FakeEmbedder::basis(0)); }

  // Stores one row built from defaults, with extra laid over them. A key set to null in extra is
  // removed from the stored metadata, which is how a test gets a row lacking a default field.
  // Empty content becomes "texte " plus the id, so add("v") stores "texte v".
  void add(const std::string& id, Json extra = Json::object(), double similarity = 0.0,
           const std::string& content = "") {
    Json meta = {{"type", "note"},         {"project", "maison"},        {"tags", Json::array()},
                 {"importance", 5},        {"created_at", kNow},         {"updated_at", kNow},
                 {"last_accessed_at", ""}, {"related_ids", Json::array()}, {"archived", false}};
    // A bare {} passed for extra arrives as JSON null, not as an empty object, and update accepts
    // only objects. Both type checks exist for calls such as add("best", {}, 0.5).
    if (extra.is_object()) meta.update(extra);
    if (!extra.is_object()) extra = Json::object();
    // The merge has already copied the nulls into meta, so they are erased afterwards; otherwise
    // the field would be present with a null value instead of absent.
    for (auto it = extra.begin(); it != extra.end(); ++it) {
      if (it.value().is_null()) meta.erase(it.key());
    }
    // Each row takes a new second axis, so rows given the same similarity to the query still point
    // in different directions from one another.
    db::collection->add({.ids = {id},
                         .embeddings = std::vector<store::Embedding>{
                             FakeEmbedder::blend(0, next_axis++, similarity)},
                         .documents = std::vector<std::optional<std::string>>{
                             content.empty() ? "texte " + id : content},
                         .metadatas = std::vector<Json>{helpers::serialize_meta(meta)}});
  }

  // Reads the access mark back from the store. An empty result means the row has not been marked,
  // since add writes "" and a missing field also reads as "". The id must exist, because the first
  // metadata entry is taken without a check.
  static std::string accessed(const std::string& id) {
    const Json found = db::collection->get({.ids = Strings{id}});
    return helpers::deserialize_meta(found["metadatas"][0]).value("last_accessed_at", "");
  }

  testing::TempHome home_;
  testing::ScopedConfig defaults_;
  std::shared_ptr<FakeEmbedder> fake = std::make_shared<FakeEmbedder>();
  // Must stay below fake: members are initialised in declaration order, and this one takes the
  // pointer that fake holds.
  testing::ScopedEmbedder use_{fake};
  // Starts at 1 because axis 0 belongs to the question "q".
  std::size_t next_axis = 1;
};

// ---- Advanced search

TEST_F(AdvancedTest, AdvancedSearchOnAnEmptyStore) {
  EXPECT_EQ(memory_search_advanced({{"query", "q"}}),
            (Json{{"results", Json::array()}, {"count", 0}, {"total_searched", 0}}));
}

TEST_F(AdvancedTest, WithoutAQueryItListsByImportanceWithoutEmbedding) {
  add("a", {{"importance", 8}, {"project", "p1"}});
  add("b", {{"importance", 9}, {"project", "p2"}});
  add("c", {{"importance", 9}, {"project", "p3"}});
  add("d", {{"importance", 4}, {"project", "p1"}});
  add("e", {{"importance", 10}, {"project", "p1"}, {"archived", true}});
  // Of the five rows, c fails on project, d on importance and e on being archived. The minimum is
  // inclusive, since a passes with exactly 8.
  const Json out = memory_search_advanced(
      {{"projects", {"p1", "p2"}}, {"importance_min", 8}}, at(kNow));
  EXPECT_EQ(ids_of(out["results"]), (Strings{"b", "a"}));
  EXPECT_EQ(out["count"], 2);
  // Counts the whole store, including the rows that the filters rejected, unlike count.
  EXPECT_EQ(out["total_searched"], 5);
  EXPECT_TRUE(fake->calls().empty());
  // A search marks the rows it returns with the time it was given, and also logs them under its
  // own surface name.
  EXPECT_EQ(accessed("b"), kNow);
  EXPECT_EQ(db::query_access_log("b", 1)[0]["surface"], "search_advanced");
}

TEST_F(AdvancedTest, AQueryTakesTheSimilarityFilterAndItsFallback) {
  struct Case {
    const char* name;
    double best;
    Strings expected;
  };
  // With similarities 0.5 and 0.45 one row comes back, not two: neither passes the normal filter
  // and the fallback keeps just the best. With 0.1 and 0.05 even the best is too far, so the
  // fallback yields nothing.
  for (const Case& c : {Case{"fallback to the single best", 0.5, {"best"}},
                        Case{"nothing under the floor", 0.1, {}}}) {
    SCOPED_TRACE(c.name);
    // Gives each case its own store; both cases add the ids best and other, and rows left by the
    // first would distort the second.
    testing::TempHome home;
    add("best", {}, c.best);
    add("other", {}, c.best - 0.05);
    EXPECT_EQ(ids_of(memory_search_advanced({{"query", "q"}}, at(kNow))["results"]), c.expected);
  }
}

TEST_F(AdvancedTest, LimitsAreCapped) {
  // The high similarity matters for the query below: weaker rows could be removed by the
  // similarity filter, and the count would then no longer show the cap of 50.
  for (int i = 0; i < 60; ++i) add("m" + std::to_string(i), {}, 0.9);
  EXPECT_EQ(memory_search_advanced({{"limit", 100}})["count"], 50);
  EXPECT_EQ(memory_search_advanced({{"limit", -3}})["count"], 0);
  EXPECT_EQ(memory_search_advanced({{"query", "q"}, {"limit", 100}})["count"], 50);
}

TEST_F(AdvancedTest, ATagMatchesExactlyTheMemoriesCarryingIt) {
  add("devis", {{"tags", {"devis", "budget"}}});
  add("quote", {{"tags", {"il a dit \"oui\""}}});
  add("slash", {{"tags", {"a\\b\tc"}}});
  struct Case {
    const char* key;
    Json tags;
    Strings expected;
  };
  // Tag lists are stored as JSON text, where devis", "budget looks like the seam between two
  // neighbouring tags. It must match nothing, as no row carries that as one tag. The quote,
  // backslash and tab cases cover characters that JSON escapes, which a comparison with the raw
  // text would miss.
  const std::vector<Case> cases = {
      {"tags_all", {"devis"}, {"devis"}},
      {"tags_all", {"devis\", \"budget"}, {}},
      {"tags_any", {"devis\", \"budget"}, {}},
      {"tags_all", {"il a dit \"oui\""}, {"quote"}},
      {"tags_any", {"a\\b\tc", "rien"}, {"slash"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tags.dump());
    EXPECT_EQ(ids_of(memory_search_advanced({{c.key, c.tags}})["results"]), c.expected);
  }
}

// ---- Timeline

TEST_F(AdvancedTest, TimelineBoundsIncludeTheWholeLastDay) {
  add("before", {{"created_at", "2026-02-28T23:59:59+00:00"}});
  add("first", {{"created_at", "2026-03-01T00:00:00+00:00"}});
  add("late", {{"created_at", "2026-03-01T23:59:59.999999+00:00"}});
  add("after", {{"created_at", "2026-03-02T00:00:00+00:00"}});
  struct Case {
    Json args;
    Strings expected;
  };
  // A bare end date reaches to the end of that day, so late at 23:59:59.999999 is in and after, at
  // the next midnight, is out. An end with a time is taken literally but inclusively: midnight on
  // March 1 still admits first, and excludes late.
  const std::vector<Case> cases = {
      {{{"date_from", "2026-03-01"}, {"date_to", "2026-03-01"}}, {"first", "late"}},
      {{{"date_to", "2026-03-01"}}, {"before", "first", "late"}},
      {{{"date_from", "2026-03-01T12:00:00+00:00"}}, {"late", "after"}},
      {{{"date_to", "2026-03-01T00:00:00+00:00"}}, {"before", "first"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(ids_of(memory_timeline(c.args, at(kNow))["memories"]), c.expected);
  }
  // An open start is shown as an ellipsis, and the end appears as the caller wrote it, not as the
  // expanded end of day.
  EXPECT_EQ(memory_timeline({{"date_to", "2026-03-01"}}, at(kNow))["period"], "… → 2026-03-01");
  EXPECT_EQ(ids_of(memory_search_advanced({{"date_to", "2026-03-01"}})["results"]),
            (Strings{"before", "first", "late"}));
}

TEST_F(AdvancedTest, TimelineOrderDoesNotDependOnTheCap) {
  // Ids in the reverse order of the dates: a cut before the sort would keep the latest ones.
  for (int i = 0; i < 12; ++i) {
    // Rows m10 to m19 run backwards from 09:00 to 00:00 on April 2, then m20 and m21 fall at 09:00
    // and 08:00 on April 1. The oldest is therefore m21, followed by m20, m19, m18 and m17.
    add("m" + std::to_string(10 + i),
        {{"created_at", "2026-04-0" + std::to_string(2 - i / 10) + "T0" +
                            std::to_string(9 - i % 10) + ":00:00+00:00"}});
  }
  const Json args = {{"period", "all"}, {"limit", 5}};
  const Json whole = memory_timeline(args, at(kNow));
  // The cap of 3 overrides the requested limit of 5, and must shorten the same list from its end
  // rather than select other rows.
  const Json capped = memory_timeline(args, at(kNow), Caps{.timeline = 3});
  EXPECT_EQ(ids_of(whole["memories"]), (Strings{"m21", "m20", "m19", "m18", "m17"}));
  EXPECT_EQ(ids_of(capped["memories"]), (Strings{"m21", "m20", "m19"}));
  EXPECT_EQ(memory_timeline({{"period", "all"}, {"limit", 500}}, at(kNow))["count"], 12);
}

TEST_F(AdvancedTest, TimelineOfTodayLeavesArchivedOutAndMarksNothing) {
  add("a", {{"created_at", "2026-04-03T06:00:00+00:00"}});
  add("b", {{"created_at", "2026-04-03T05:00:00+00:00"}});
  add("c", {{"created_at", "2026-04-03T04:00:00+00:00"}, {"archived", true}});
  add("old", {{"created_at", "2026-04-02T04:00:00+00:00"}});
  EXPECT_EQ(ids_of(memory_timeline({{"period", "today"}}, at(kNow))["memories"]),
            (Strings{"b", "a"}));
  EXPECT_EQ(ids_of(memory_timeline({{"period", "today"}, {"include_archived", true}},
                                   at(kNow))["memories"]),
            (Strings{"c", "b", "a"}));
  // The timeline writes to the access log but leaves last_accessed_at alone, so browsing does not
  // make a memory look recently used.
  EXPECT_EQ(accessed("a"), "");
  EXPECT_EQ(db::query_access_log("a", 1)[0]["surface"], "timeline");
}

// A period made of blanks is a period given: the period rule reads it as the last 7 days,
// never as "no bounds". The reply shows the period as it was asked.
TEST_F(AdvancedTest, TimelinePeriodOfBlanksOrPaddingFollowsThePeriodRule) {
  add("today", {{"created_at", "2026-04-03T06:00:00+00:00"}});
  add("week", {{"created_at", "2026-03-30T06:00:00+00:00"}});
  add("old", {{"created_at", "2025-01-01T06:00:00+00:00"}});
  struct Case {
    std::string period;
    Strings expected;
  };
  // The row old, from January 2025, tells the periods apart: it may appear under "all" and nowhere
  // else. "30D " checks that upper case is accepted along with padding.
  const std::vector<Case> cases = {
      {" ", {"week", "today"}},
      {"\t\n ", {"week", "today"}},
      {" today ", {"today"}},
      {"  all", {"old", "week", "today"}},
      {"30D ", {"week", "today"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("period '" + c.period + "'");
    const Json out = memory_timeline({{"period", c.period}}, at(kNow));
    EXPECT_EQ(ids_of(out["memories"]), c.expected);
    EXPECT_EQ(out["period"], c.period);
  }
  // Seven days back from kNow is March 27 at the same time of day. The rows today and week were
  // created after that and old before it, hence two added.
  const Json blank = memory_diff({{"period", "  "}}, at(kNow));
  EXPECT_EQ(blank["from"], "2026-03-27T07:05:09+00:00");
  EXPECT_EQ(blank["counts"]["added"], 2);
}

// ---- Surface

TEST_F(AdvancedTest, SurfaceGivesRelevantKeyFactsAndPreferences) {
  // The other rows keep similarity 0 to the topic, so this is the one expected under relevant; its
  // importance of 5 keeps it out of key_facts.
  add("rel", {{"project", "p1"}}, 0.9);
  add("k9", {{"project", "p1"}, {"importance", 9}});
  add("k10", {{"project", "p1"}, {"importance", 10}});
  add("k8other", {{"project", "p2"}, {"importance", 8}});
  add("pref", {{"project", "p2"}, {"type", "preference"}});
  const Json with_topic = memory_surface({{"topic", "q"}, {"project", "p1"}});
  EXPECT_EQ(ids_of(with_topic["relevant"]), (Strings{"rel"}));
  EXPECT_EQ(ids_of(with_topic["key_facts"]), (Strings{"k10", "k9"}));
  // Preferences cross project borders: pref belongs to p2 but is surfaced for p1, while the key
  // fact k8other from p2 is held back.
  EXPECT_EQ(ids_of(with_topic["preferences"]), (Strings{"pref"}));
  EXPECT_EQ(with_topic["project"], "p1");

  // Without a project argument, the last folder of cwd names the project, and the trailing slash
  // is ignored. Without a topic the relevant key is absent, not an empty list.
  const Json bare = memory_surface({{"cwd", "/home/u/p2/"}});
  EXPECT_FALSE(bare.contains("relevant"));
  EXPECT_EQ(bare["project"], "p2");
  EXPECT_EQ(ids_of(bare["key_facts"]), (Strings{"k8other"}));
  EXPECT_EQ(memory_surface(Json::object())["project"], "(global)");
  // Being surfaced does not count as an access, even for the row found by similarity.
  EXPECT_EQ(accessed("rel"), "");
}

TEST_F(AdvancedTest, SurfaceCapsComeAfterTheSort) {
  for (int i = 0; i < 20; ++i) {
    // Importance is 8 for k10 to k26 and 10 for k27 to k29. Cutting to four before sorting would
    // give k10 to k13 and lose the three most important rows.
    add("k" + std::to_string(10 + i), {{"importance", 8 + (i >= 17 ? 2 : 0)}});
  }
  const Json out = memory_surface({{"limit", 20}}, Caps{.key_facts = 4});
  EXPECT_EQ(ids_of(out["key_facts"]), (Strings{"k27", "k28", "k29", "k10"}));
  // With default caps, 15 of the 20 eligible rows are returned although the limit asks for 20.
  EXPECT_EQ(memory_surface({{"limit", 20}})["key_facts"].size(), 15u);
}

// ---- Further tools

TEST_F(AdvancedTest, SummarizeSaysWhyThereIsNoSummary) {
  EXPECT_EQ(memory_summarize({{"project", "vide"}}),
            (Json{{"summary", ""}, {"memories_used", 0}, {"note", "Aucune mémoire dans ce périmètre."}}));
  add("a");
  add("b");
  const Json out = memory_summarize({{"project", "maison"}});
  // The memories are gathered and counted even though no summary can be produced; the reason is
  // returned in error, not thrown.
  EXPECT_EQ(out["memories_used"], 2);
  EXPECT_EQ(out["summary"], "");
  EXPECT_EQ(out["error"], "fonction indisponible en local sans clé API");
}

TEST_F(AdvancedTest, DiffSortsMemoriesIntoAddedUpdatedAndArchived) {
  // Created at the start of the window's last day, so it counts as added. Its update date is kNow,
  // after the window, which does not matter for a new row.
  add("new", {{"created_at", "2026-03-10T00:00:00+00:00"}});
  add("edited", {{"created_at", "2026-01-01T00:00:00+00:00"}, {"updated_at", "2026-03-05T00:00:00+00:00"}});
  // Has the same dates as edited; being archived moves it to the archived list and keeps it out of
  // updated.
  add("gone", {{"created_at", "2026-01-01T00:00:00+00:00"}, {"updated_at", "2026-03-05T00:00:00+00:00"},
               {"archived", true}});
  add("still", {{"created_at", "2026-01-01T00:00:00+00:00"}, {"updated_at", "2026-01-02T00:00:00+00:00"}},
      0.0, std::string(250, 'x'));
  const Json out = memory_diff({{"from_date", "2026-03-01"}, {"to_date", "2026-03-10"}}, at(kNow));
  EXPECT_EQ(ids_of(out["added"]), (Strings{"new"}));
  EXPECT_EQ(ids_of(out["updated"]), (Strings{"edited"}));
  EXPECT_EQ(ids_of(out["archived"]), (Strings{"gone"}));
  EXPECT_EQ(out["counts"], (Json{{"added", 1}, {"updated", 1}, {"archived", 1}}));
  EXPECT_EQ(out["project"], "(tous)");
  const Json all = memory_diff({{"from_date", "2026-01-01"}}, at(kNow));
  EXPECT_EQ(all["to"], kNow);
  // From January 1 all four rows count as added, the archived one included, which puts still at
  // index 3. Its 250 characters are cut to 200 before the dots are appended.
  EXPECT_EQ(all["added"][3]["content"], std::string(200, 'x') + "...");
  // With neither a period nor a start date there is no window to compare, unlike a blank period,
  // which is accepted.
  EXPECT_THROW(memory_diff(Json::object()), ValueError);
}

TEST_F(AdvancedTest, ExplainGraphWalksAtMostFourLevels) {
  add("root", {{"related_ids", {"l1"}}});
  // Covers a link back to the root, which must not be counted again, and a link to an id without a
  // row, which adds to total_nodes but is missing from the ids of its level.
  add("l1", {{"related_ids", {"root", "l2", "absent"}}});
  add("l2", {{"related_ids", {"l3"}}});
  add("l3", {{"related_ids", {"l4"}}});
  add("l4", {{"related_ids", {"l5"}}});
  add("l5");
  add("alone");
  // The requested depth of 9 is lowered to 4, so the walk stops at l4 and l5 stays out of the
  // total.
  const Json deep = memory_explain_graph({{"id", "root"}, {"depth", 9}});
  EXPECT_EQ(deep["depth"], 4);
  EXPECT_EQ(deep["total_nodes"], 5);  // l1, l2, absent, l3, l4
  EXPECT_EQ(ids_of(deep["levels"][1]), (Strings{"l2"}));
  EXPECT_EQ(deep["root"]["id"], "root");
  const Json lone = memory_explain_graph({{"id", "alone"}});
  EXPECT_EQ(lone["levels"], Json::array());
  EXPECT_EQ(lone["total_nodes"], 0);
  EXPECT_EQ(memory_explain_graph({{"id", "root"}})["depth"], 2);
  // A try block is used because the message is checked as well as the type; FAIL catches the case
  // where nothing is thrown.
  try {
    memory_explain_graph({{"id", "nulle"}});
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Souvenir introuvable : nulle");
  }
}

TEST_F(AdvancedTest, HistoryShowsTheVersions) {
  // The extra brace level makes versions an array holding one object; with one level fewer it
  // would be the object itself.
  add("v", {{"versions", {{{"content", "ancien"}, {"updated_at", "2026-01-01"}}}}, {"confirmations", 2}});
  // The null removes updated_at, so this row checks that the history can be read without that
  // field, and without versions or confirmations.
  add("plain", {{"updated_at", nullptr}});
  const Json out = memory_history({{"id", "v"}});
  EXPECT_EQ(out["version_count"], 1);
  EXPECT_EQ(out["versions"][0]["content"], "ancien");
  EXPECT_EQ(out["confirmations"], 2);
  EXPECT_EQ(out["current"]["content"], "texte v");
  const Json plain = memory_history({{"id", "plain"}});
  EXPECT_EQ(plain["versions"], Json::array());
  EXPECT_EQ(plain["confirmations"], 0);
  EXPECT_THROW(memory_history({{"id", "nulle"}}), ValueError);
}

TEST_F(AdvancedTest, CapturePreferenceStoresAtLeastSevenAndRefusesSecrets) {
  // The importance of 3 is raised to the minimum of 7, the statement is stored without its
  // surrounding spaces, and scope becomes the project.
  const Json first = memory_capture_preference(
      {{"statement", "  Je préfère le thé au café  "}, {"importance", 3}, {"scope", "maison"}});
  // An ASSERT stops the test here on failure, because the next line needs the id that a stored
  // reply carries.
  ASSERT_EQ(first["status"], "stored");
  const Json stored = db::collection->get({.ids = Strings{first["id"].get<std::string>()}});
  const Json meta = helpers::deserialize_meta(stored["metadatas"][0]);
  EXPECT_EQ(stored["documents"][0], "Je préfère le thé au café");
  EXPECT_EQ(meta["importance"], 7);
  EXPECT_EQ(meta["type"], "preference");
  EXPECT_EQ(meta["project"], "maison");
  EXPECT_EQ(meta["source"], "capture_preference");
  EXPECT_EQ(memory_capture_preference({{"statement", "Je préfère le thé au café"},
                                       {"scope", "maison"}})["status"],
            "reinforced");

  const Json refused = memory_capture_preference({{"statement", "mot de passe : hunter2"}});
  EXPECT_EQ(refused["status"], "refused_sensitive");
  EXPECT_EQ(refused["reason"], "password");
  // One row after three calls: the repeated statement reinforced the existing memory and the
  // refused one was not written.
  EXPECT_EQ(db::collection->count(), 1);
  EXPECT_THROW(memory_capture_preference(Json::object()), ValueError);
}

TEST_F(AdvancedTest, DueListsOverdueAndUpcomingOpenItems) {
  // The rows mix date forms, with a Z suffix, without a zone and as a bare day, and take the date
  // from either due or remind_at. Here done is excluded by its status, undated by having no date,
  // and note by its type.
  add("late", {{"type", "todo"}, {"due", "2026-04-01T00:00:00Z"}, {"priority", 1}});
  add("soon", {{"type", "intention"}, {"remind_at", "2026-04-05T00:00:00"}});
  add("far", {{"type", "todo"}, {"due", "2026-06-01"}});
  add("done", {{"type", "todo"}, {"due", "2026-04-01T00:00:00Z"}, {"status", "done"}});
  add("undated", {{"type", "todo"}});
  add("note", {{"due", "2026-04-01T00:00:00Z"}});
  const Json all = memory_due(Json::object(), at(kNow));
  EXPECT_EQ(ids_of(all["overdue"]), (Strings{"late"}));
  EXPECT_EQ(ids_of(all["upcoming"]), (Strings{"soon", "far"}));
  EXPECT_EQ(all["overdue"][0]["priority"], 1);
  // An item stored without a priority is reported with 2.
  EXPECT_EQ(all["upcoming"][0]["priority"], 2);
  // Seven days from kNow ends on April 10, which keeps soon on April 5 and drops far in June.
  // Without a horizon, far was listed.
  EXPECT_EQ(ids_of(memory_due({{"horizon_days", 7}}, at(kNow))["upcoming"]), (Strings{"soon"}));
}

TEST_F(AdvancedTest, HealthFindsStaleDoubtfulAndContradictedMemories) {
  add("stale", {{"last_accessed_at", "2025-12-04T07:05:09+00:00"}});  // 120 days
  add("stale9", {{"last_accessed_at", "2025-12-04T07:05:09+00:00"}, {"importance", 9}});
  add("older", {{"last_accessed_at", "2025-06-01T00:00:00+00:00"}});
  add("fresh", {{"status", "provisional"}});
  add("unsure", {{"confidence", 0.4}, {"has_open_contradiction", true}});
  add("todo", {{"type", "todo"}, {"last_accessed_at", "2025-01-01T00:00:00+00:00"}});
  const Json out = memory_health(Json::object(), at(kNow));
  EXPECT_EQ(ids_of(out["stale"]), (Strings{"older", "stale"}));
  EXPECT_DOUBLE_EQ(out["stale"][1]["age_days"].get<double>(), 120.0);
  // Two separate grounds lead to this list: fresh is there for its provisional status, unsure for
  // its confidence of 0.4.
  EXPECT_EQ(ids_of(out["provisional_or_low_confidence"]), (Strings{"fresh", "unsure"}));
  EXPECT_EQ(ids_of(out["open_contradictions"]), (Strings{"unsure"}));
  EXPECT_EQ(out["counts"], (Json{{"stale", 2}, {"low_confidence", 2}, {"open_contradictions", 1}}));
  EXPECT_EQ(out["thresholds"], (Json{{"stale_days", 90}, {"protected_importance", 9}}));
}

TEST_F(AdvancedTest, AccessLogReadsTheLatestRows) {
  // One call logs a row per id, so this writes two and the next line a third: two entries for a,
  // three in all.
  db::log_access({"a", "b"}, "memory_search", "q");
  db::log_access({"a"}, "memory_get");
  const Json one = memory_access_log({{"memory_id", "a"}});
  EXPECT_EQ(one["count"], 2);
  EXPECT_EQ(one["entries"][0]["surface"], "memory_get");
  EXPECT_EQ(memory_access_log({{"limit", 1}})["count"], 1);
  // A limit far above the number of entries is accepted and returns what exists.
  EXPECT_EQ(memory_access_log({{"limit", 900}})["count"], 3);
  EXPECT_TRUE(memory_access_log(Json::object())["memory_id"].is_null());
}

}  // namespace
}  // namespace olmex::advanced
