/*
 * Fills a temporary store with hand-made memories and checks what memory_whats_up and
 * memory_overview say about them at one fixed moment. The fixture writes rows straight into
 * db::collection, with dates and value kinds chosen by the test, and passes the clock in, so
 * windows can be checked to the second. Most results are compared through json_text, which makes
 * key order part of the expectation. The last test draws random rows and compares the reported
 * active projects with a slower count made from the decoded rows.
 */
#include "olmex_core/tools/overview.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "olmex_core/base/errors.hpp"
#include "olmex_core/base/helpers.hpp"
#include "olmex_core/storage/db.hpp"
#include "test_support.hpp"

namespace olmex::overview {
namespace {

using Strings = std::vector<std::string>;

using testing::at;

// The moment the tests treat as now. Seven days back is 2026-03-27T07:05:09 and thirty days back
// is 2026-03-04T07:05:09, so kYesterday lies inside both windows. kTwoMonths lies outside both,
// yet still in the same calendar year.
const std::string kNow = "2026-04-03T07:05:09+00:00";
const std::string kYesterday = "2026-04-02T07:05:09+00:00";
const std::string kTwoMonths = "2026-02-01T10:00:00+00:00";

// Returns the keys in the object's own order, so comparing the result checks order too: "summary"
// before "sections" would not hold in an alphabetical map.
Strings keys_of(const Json& map) {
  Strings out;
  for (auto it = map.begin(); it != map.end(); ++it) out.push_back(it.key());
  return out;
}

// Entries without an id are named by their project, and those with neither give an empty string,
// so a malformed entry shows up in the comparison instead of throwing.
Strings ids_of(const Json& list) {
  Strings out;
  for (const Json& e : list) out.push_back(e.value("id", e.value("project", "")));
  return out;
}

// Shared ground for the tests of this file. tmp is declared before defaults, so it is built first
// and destroyed last.
class OverviewTest : public ::testing::Test {
 protected:
  // A live memory written now, with `meta` laid over it.
  static void add(const std::string& id, const std::string& text, Json meta = Json::object()) {
    // The defaults describe a personal note of importance 5, dated now in its three date fields. A
    // test names just what differs from that.
    Json full = {{"type", "note"},      {"project", ""},       {"importance", 5},
                 {"created_at", kNow},  {"updated_at", kNow},  {"content_updated_at", kNow},
                 {"archived", false}};
    // Keys in meta replace the defaults, so this must come after them.
    full.update(meta);
    // One row per call: the id, the document and the metadata are parallel lists of length one.
    db::collection->add({.ids = {id},
                         .documents = std::vector<std::optional<std::string>>{text},
                         .metadatas = std::vector<Json>{helpers::serialize_meta(full)}});
  }
  // Dates a memory two months back. The caller's keys are laid over last, so one date can be
  // brought forward again: n-renewed below is created long ago but has its content renewed
  // yesterday.
  static Json old(Json meta = Json::object()) {
    Json full = {{"created_at", kTwoMonths}, {"updated_at", kTwoMonths},
                 {"content_updated_at", kTwoMonths}};
    full.update(meta);
    return full;
  }
  // Runs the review without arguments at kNow, whatever the real clock says.
  static Json whats_up() { return memory_whats_up(Json::object(), at(kNow)); }

  testing::TempHome tmp;
  testing::ScopedConfig defaults;
};

// The section names in the order the result must give them.
const Strings kSections = {"active_projects",    "todos_overdue",    "todos_urgent",
                           "todos_open",         "intentions_pending", "recent_decisions",
                           "recent_discussions"};

TEST_F(OverviewTest, AnEmptyStoreAndAQuietStore) {
  // With no memory at all, sections is an empty object, not seven empty lists.
  EXPECT_EQ(json_text(whats_up()),
            json_text(Json{{"summary", "Mémoire vide — aucun contexte enregistré."},
                           {"sections", Json::object()}}));
  add("old-note", "Vieille note.", old({{"project", "alpha"}}));
  add("done", "Fait.", old({{"type", "todo"}, {"todo_status", "done"}, {"archived", true}}));
  const Json quiet = whats_up();
  EXPECT_EQ(keys_of(quiet), (Strings{"summary", "sections"}));
  EXPECT_EQ(quiet["summary"], "Rien de notable en mémoire.");
  // Once the store holds something, the seven lists are present even when they are empty.
  EXPECT_EQ(keys_of(quiet["sections"]), kSections);
  for (const auto& name : kSections) EXPECT_TRUE(quiet["sections"][name].empty()) << name;
}

TEST_F(OverviewTest, EachMemoryFindsItsSection) {
  // A todo as the ordinary store writes it: no todo keys, created long ago.
  add("t-plain", "Acheter du pain.", old({{"type", "todo"}, {"project", "alpha"}}));
  add("t-late", "Payer la facture.",
      {{"type", "todo"}, {"todo_priority", 1}, {"todo_due", "2026-04-02"}});
  // Due on the very day of kNow, which is not late yet.
  add("t-today", "Appeler Paul.", {{"type", "todo"}, {"todo_due", "2026-04-03"}});
  // Equal in all but their id, so they must come out in id order.
  for (const char* id : {"u1", "u2", "u3"}) add(id, "Urgent.", {{"type", "todo"}, {"todo_priority", 1}});
  add("t-done", "Fini.", {{"type", "todo"}, {"todo_status", "done"}, {"archived", true}});
  // Updated as late as i-new, yet listed last: priority 3 is weighed before freshness. i-new and
  // i-old share a priority and differ by their update date, newest first.
  add("i-low", "Apprendre le piano.", {{"type", "intention"}, {"todo_priority", 3}});
  add("i-new", "Voir Rome.", {{"type", "intention"}, {"updated_at", kNow}});
  add("i-old", "Lire Proust.", {{"type", "intention"}, {"updated_at", kYesterday}});
  // Importance 7 is enough for a decision. The 6 of d-six is not, and d-gone stays out despite its
  // 9 because another memory supersedes it.
  add("d-kept", "On garde SQLite.", {{"type", "feature"}, {"importance", 7}, {"project", "beta"}});
  add("d-six", "Décision mineure.", {{"type", "architecture"}, {"importance", 6}});
  add("d-gone", "Ancienne décision.", {{"type", "bug"}, {"importance", 9}, {"superseded_by", "x"}});
  // It has no project, which the summary line words as "personnel".
  add("talk", "On a parlé vacances.", {{"type", "discussion"}, {"content_updated_at", kYesterday}});
  // Reinforced yesterday: its fact is fresh although written two months ago.
  add("n-renewed", "Note renforcée.", old({{"project", "beta"}, {"content_updated_at", kYesterday},
                                           {"updated_at", kYesterday}}));
  // Only read recently: its project is not active.
  add("n-read", "Note lue.", old({{"project", "gamma"}, {"last_accessed_at", kNow}}));

  const Json result = whats_up();
  const Json& s = result["sections"];
  EXPECT_EQ(result["summary"],
            "1 projet(s) actif(s) : beta · ⚠ 1 todo(s) EN RETARD · 3 todo(s) urgent(s) · "
            "5 todo(s) ouvert(s) au total · 1 décision(s) importante(s) cette semaine · "
            "Dernière discussion : personnel · 3 intention(s) en attente");
  EXPECT_EQ(json_text(s["active_projects"]),
            json_text(Json::array({{{"project", "beta"}, {"memory_count", 2}}})));
  EXPECT_EQ(ids_of(s["todos_overdue"]), Strings{"t-late"});
  EXPECT_EQ(ids_of(s["todos_urgent"]), (Strings{"u1", "u2", "u3"}));
  EXPECT_EQ(ids_of(s["todos_open"]), (Strings{"t-today", "t-plain"})) << "a due date sorts first";
  EXPECT_EQ(ids_of(s["intentions_pending"]), (Strings{"i-new", "i-old", "i-low"}));
  EXPECT_EQ(ids_of(s["recent_decisions"]), Strings{"d-kept"});
  EXPECT_EQ(ids_of(s["recent_discussions"]), Strings{"talk"});
  // The key appears when a list was cut, and nothing was cut here.
  EXPECT_FALSE(result.contains("omitted"));
  // Shortened entries keep only what is set, in the entry's order.
  EXPECT_EQ(json_text(s["todos_open"][1]),
            json_text(Json{{"id", "t-plain"},
                           {"content", "Acheter du pain."},
                           {"type", "todo"},
                           {"project", "alpha"},
                           {"priority", "normal"},
                           {"updated_at", kTwoMonths}}));
  EXPECT_EQ(keys_of(s["todos_urgent"][0]), (Strings{"id", "content", "type", "priority", "updated_at"}));
  // A decision entry has its own order, with type and project ahead of the content, and shows its
  // importance instead of a priority.
  EXPECT_EQ(json_text(s["recent_decisions"][0]),
            json_text(Json{{"id", "d-kept"}, {"type", "feature"}, {"project", "beta"},
                           {"content", "On garde SQLite."}, {"importance", 7}, {"updated_at", kNow}}));
  EXPECT_EQ(keys_of(s["recent_discussions"][0]), (Strings{"id", "content", "updated_at"}));
}

// Moves the date of a single decision around the seven-day limit and through the forms a stored
// date can take.
TEST_F(OverviewTest, WindowsHoldAtTheirExactEdges) {
  struct Case {
    const char* name;
    std::string fact;
    bool recent;
  };
  // The limit itself belongs to the window: kNow minus seven days is 07:05:09 on 27 March and
  // counts, 07:05:08 does not. A date that cannot be read is not recent, and it raises no error.
  const std::vector<Case> cases = {
      {"exactly seven days", "2026-03-27T07:05:09+00:00", true},
      {"one second more", "2026-03-27T07:05:08+00:00", false},
      {"without offset, read as UTC", "2026-03-27T07:05:09", true},
      {"with Z", "2026-04-01T00:00:00Z", true},
      {"unreadable", "hier", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    // An empty filter matches all rows, so each case starts from a bare store and can use the id
    // "d" again.
    db::collection->delete_({.where = Json::object()});
    // Both dates get the tested text, so neither can make the case recent on its own. updated_at
    // stays at kNow: a section judged by the last update would count the six cases alike.
    add("d", "Décision.", {{"type", "technical_decision"}, {"importance", 8},
                           {"content_updated_at", c.fact}, {"created_at", c.fact}});
    EXPECT_EQ(whats_up()["sections"]["recent_decisions"].size(), c.recent ? 1u : 0u) << c.name;
  }
}

TEST_F(OverviewTest, ListsAreCappedAndLongTextsShortened) {
  for (int i = 0; i < 16; ++i) {
    add("t" + std::to_string(100 + i), "Tâche " + std::to_string(i) + ".", {{"type", "todo"}});
  }
  std::string long_text;
  // Each é takes two bytes in UTF-8, so a limit counted in bytes would cut far too early. The
  // 200th character is the first of the two spaces: the cut leaves 199 é and a space, which is
  // dropped before the ellipsis.
  for (int i = 0; i < 199; ++i) long_text += "é";
  long_text += "  suite du texte bien au-delà de la limite";
  add("t-long", long_text, {{"type", "todo"}, {"todo_priority", 3}});
  std::string decision(250, 'd');
  add("d", decision, {{"type", "feature"}, {"importance", 9}});
  std::string talk;
  // 350 characters, also of two bytes each, of which 200 are kept and followed by the ellipsis.
  for (int i = 0; i < 350; ++i) talk += "ü";
  add("talk", talk, {{"type", "discussion"}});

  const Json result = whats_up();
  EXPECT_EQ(result["sections"]["todos_open"].size(), 15u);
  EXPECT_EQ(json_text(result["omitted"]), json_text(Json{{"todos_open", 2}}));
  EXPECT_EQ(result["more"],
            "Lists are capped and long texts shortened. Use memory_get with an id for the full "
            "text, memory_list or memory_get_project_context for more items.");
  // The summary counts before the cap is applied, so it says 17 while the list holds 15.
  EXPECT_NE(result["summary"].get<std::string>().find("17 todo(s) ouvert(s) au total"),
            std::string::npos);
  // The low-priority todo is cut from the list; its shortening shows through the ellipsis helper.
  std::string expected;
  for (int i = 0; i < 199; ++i) expected += "é";
  EXPECT_EQ(ellipsized(long_text, 200), expected + "…") << "trailing white space dropped";
  EXPECT_EQ(result["sections"]["recent_decisions"][0]["content"], std::string(200, 'd'))
      << "a decision is cut at 200 without the ellipsis";
  std::string cut_talk;
  for (int i = 0; i < 200; ++i) cut_talk += "ü";
  EXPECT_EQ(result["sections"]["recent_discussions"][0]["content"], cut_talk + "…");
  // A text within the limit comes back unchanged, and exactly 200 characters is still within it.
  EXPECT_EQ(ellipsized("court", 200), "court");
  EXPECT_EQ(ellipsized(std::string(200, 'x'), 200), std::string(200, 'x'));
}

TEST_F(OverviewTest, StoredValuesOfTheWrongKindNeverThrow) {
  add("t1", "Priorité texte.", {{"type", "todo"}, {"todo_priority", "haute"}});
  add("t2", "Priorité énorme.", {{"type", "todo"}, {"todo_priority", 1e300}});
  // Read as the number 8 it would pass the threshold of 7, so the empty list shows that the text
  // is not parsed.
  add("d", "Importance texte.", {{"type", "feature"}, {"importance", "8"}});
  const Json result = whats_up();
  EXPECT_EQ(result["sections"]["todos_open"].size(), 2u);
  EXPECT_TRUE(result["sections"]["recent_decisions"].empty()) << "a text importance reads as 5";
}

TEST_F(OverviewTest, OverviewCountsOnePeriod) {
  // An unknown period is refused instead of falling back to the default.
  EXPECT_THROW(memory_overview({{"period", "demain"}}, at(kNow)), ValueError);
  // Without arguments the period is seven days. An empty store still reports the period and its
  // start, but has no total.
  EXPECT_EQ(json_text(memory_overview(Json::object(), at(kNow))),
            json_text(Json{{"period", "7d"},
                           {"since", "2026-03-27T07:05:09+00:00"},
                           {"summary", "Mémoire vide."},
                           {"breakdown", Json::object()}}));
  // Importances 8, 5 by default, and 3, with b being a discussion.
  add("a", "Note alpha.", {{"project", "alpha"}, {"importance", 8}});
  add("b", "Discussion alpha.", {{"project", "alpha"}, {"type", "discussion"}});
  add("c", "Note perso.", {{"importance", 3}});
  // These two must not be counted for the week: one is too old, the other is archived.
  add("old", "Ancienne.", old({{"project", "beta"}}));
  add("gone", "Archivée.", {{"archived", true}});

  const Json week = memory_overview(Json::object(), at(kNow));
  EXPECT_EQ(week["total_memories_in_period"], 3);
  EXPECT_EQ(week["active_projects"], Json({"alpha"}));
  // Memories without a project are gathered under the label "(personnel)".
  EXPECT_EQ(json_text(week["by_project"]), json_text(Json{{"alpha", 2}, {"(personnel)", 1}}));
  EXPECT_EQ(json_text(week["by_type"]), json_text(Json{{"note", 2}, {"discussion", 1}}));
  EXPECT_EQ(ids_of(week["recent_discussions"]), Strings{"b"});
  // Importance alone does not set this order: c with 3 comes before the discussion b with 5.
  EXPECT_EQ(ids_of(week["top_memories"]), (Strings{"a", "c", "b"}));

  // "today" and "year" start at calendar limits in UTC, midnight and 1 January, not a fixed number
  // of hours back.
  EXPECT_EQ(memory_overview({{"period", "today"}}, at(kNow))["since"], "2026-04-03T00:00:00+00:00");
  EXPECT_EQ(memory_overview({{"period", "year"}}, at(kNow))["since"], "2026-01-01T00:00:00+00:00");
  // The label from by_project also works as a filter and selects the memories without a project,
  // here c.
  EXPECT_EQ(memory_overview({{"period", "30d"}, {"project", "(personnel)"}}, at(kNow))
                ["total_memories_in_period"],
            1);
  // The year reaches back to February, so "old" joins the three of the week. The archived row
  // stays out.
  EXPECT_EQ(memory_overview({{"period", "year"}}, at(kNow))["total_memories_in_period"], 4);
  // A value of the wrong kind raises the same error as an unknown name.
  EXPECT_THROW(memory_overview({{"period", 7}}, at(kNow)), ValueError);
}

// The review decodes only the memories it shows and counts the others by project from their
// fields; on rows with every kind of stored value, its active projects are those of a count over
// every decoded memory.
TEST_F(OverviewTest, ActiveProjectsMatchACountOverEveryDecodedMemory) {
  // Start of the thirty-day window as text. Timestamps of one form and one offset sort as text in
  // time order, so the checks below can compare strings.
  const std::string month = helpers::iso_utc(at(kNow) - std::chrono::hours(30 * 24));
  // Besides plain names, the values include numbers and texts that look like JSON lists. A null
  // stands for a key the row does not set, which leaves the default of add in place.
  const std::vector<Json> types = {"note", "todo", "intention", "feature", "discussion", 7,
                                   "[\"todo\"]", nullptr};
  const std::vector<Json> projects = {"p0", "p1", "p2", "p3", "p4", "p5", "p6", "", 3,
                                      "[\"p1\", \"p2\"]", nullptr};
  const std::vector<Json> facts = {kNow, kYesterday, kTwoMonths, "", "hier", 12, "[]", nullptr};
  const std::vector<std::string> written = {kNow, kYesterday, kTwoMonths};
  // The seed decides the rows and is printed when the comparison fails, so a failing set can be
  // produced again.
  for (const unsigned seed : {1u, 2u, 3u}) {
    db::collection->delete_({.where = Json::object()});
    std::mt19937 rng(seed);
    // Draws one value from a list. It advances the shared rng, so the order of the calls is part
    // of what the seed fixes.
    const auto any = [&](const auto& values) {
      return values[std::uniform_int_distribution<std::size_t>(0, values.size() - 1)(rng)];
    };
    for (int i = 0; i < 300; ++i) {
      Json meta = {{"created_at", any(written)}, {"updated_at", any(written)},
                   {"archived", rng() % 8 == 0}};
      // The lists are passed by pointer because the pairs would otherwise copy them.
      for (const auto& [key, values] : {std::pair{"type", &types}, std::pair{"project", &projects},
                                        std::pair{"content_updated_at", &facts}}) {
        const Json value = any(*values);
        if (!value.is_null()) meta[key] = value;
      }
      add("m" + std::to_string(1000 + i), "Mémoire.", meta);
    }

    std::vector<std::pair<std::string, std::int64_t>> counted;  // in id order
    // Reads the whole collection and decodes each row, the slow way that the review avoids.
    const Json rows = db::collection->get();
    for (std::size_t i = 0; i < rows["ids"].size(); ++i) {
      const Json meta = helpers::deserialize_meta(rows["metadatas"][i]);
      const std::string type = string_field(meta, "type");
      const std::string project = string_field(meta, "project");
      const std::string fact = helpers::fact_timestamp(meta);
      const bool written_lately = string_field(meta, "updated_at") >= month ||
                                  string_field(meta, "created_at") >= month;
      // The unreadable "hier" is excluded by name, since as text it sorts after any date starting
      // with a digit and would pass as recent.
      if (meta.value("archived", false) == true || !written_lately || type == "todo" || type == "intention" ||
          project.empty() || fact.empty() || fact == "hier" || fact < month) {
        continue;
      }
      const auto found = std::find_if(counted.begin(), counted.end(),
                                      [&](const auto& c) { return c.first == project; });
      if (found == counted.end()) {
        counted.emplace_back(project, 1);
      } else {
        ++found->second;
      }
    }
    // Largest count first. The stable sort leaves equal counts in the order their projects were
    // first met, which the review has to reproduce.
    std::stable_sort(counted.begin(), counted.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    Json expected = Json::array();
    for (const auto& [project, count] : counted) {
      expected.push_back({{"project", project}, {"memory_count", count}});
    }
    // Without this, two empty lists would agree and the comparison would show nothing.
    ASSERT_GT(counted.size(), 3u) << "the rows give several active projects";
    EXPECT_EQ(json_text(whats_up()["sections"]["active_projects"]), json_text(expected)) << seed;
  }
}

}  // namespace
}  // namespace olmex::overview
