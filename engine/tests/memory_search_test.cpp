/*
 * Tests the search and read-by-id tools on rows written directly into the collection, so the
 * similarity, metadata and time the code meets are all known beforehand. The fixture's helpers do
 * the plumbing: add places a row at a chosen similarity to the default question, and search
 * supplies that question and a pinned wall clock when the test gives none. Tests then compare the
 * JSON reply, and where it matters the stored metadata, the access log and the captured log
 * messages. Key lists are compared in order, so rearranging a reply breaks them. The last test
 * works without the fixture and runs a model copied from the build folder.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fake_embedder.hpp"
#include "memory_rows.hpp"
#include "olmex_core/base/config.hpp"
#include "olmex_core/base/errors.hpp"
#include "olmex_core/base/helpers.hpp"
#include "olmex_core/base/settings.hpp"
#include "olmex_core/model/embedder.hpp"
#include "olmex_core/model/models.hpp"
#include "olmex_core/storage/db.hpp"
#include "olmex_core/storage/store.hpp"
#include "olmex_core/tools/load_gate.hpp"
#include "olmex_core/tools/search.hpp"
#include "test_paths.hpp"
#include "test_support.hpp"

namespace olmex::search {
namespace {

namespace fs = std::filesystem;
using testing::FakeEmbedder;
using Strings = std::vector<std::string>;

// The fixture maps this exact text to basis(0) and search sends it by default, so the similarity
// given to add is the one the query meets.
const std::string kQuestion = "quel est le loyer";
// Starting value of the pinned clock and also the default creation date in add, so a row left at
// its defaults has no age until a test moves wall.
const std::string kNow = "2026-04-03T07:05:09Z";

using testing::at;

using testing::ids_of;

// Keys come out in the map's own iteration order. The expected lists are not alphabetical, so the
// comparisons rely on Json keeping insertion order.
Strings keys_of(const Json& map) {
  Strings out;
  for (auto it = map.begin(); it != map.end(); ++it) out.push_back(it.key());
  return out;
}

// An embedder whose model is absent.
class MissingModel : public embedder::Embedder {
 public:
  // Throwing on any call lets a test tell whether a path reached the embedder: a normal reply
  // means it did not.
  embedder::Vector embed(std::string_view, std::string_view) override {
    throw models::ModelMissing("modèle absent");
  }
};

// Every test writes rows straight into the memories collection of a fresh data folder: the
// question embeds as basis(0), each memory with the similarity it is given, on an axis of its own.
class MemorySearchTest : public ::testing::Test {
 protected:
  MemorySearchTest() { fake->set(kQuestion, FakeEmbedder::basis(0)); }

  // Adds a memory at similarity `similarity` to the question; `extra` overrides metadata keys.
  void add(const std::string& id, const std::string& content, double similarity,
           Json extra = Json::object()) {
    Json meta = {{"type", "note"},          {"project", "maison"},  {"tags", Json::array()},
                 {"importance", 5},         {"created_at", kNow},   {"updated_at", kNow},
                 {"last_accessed_at", ""},  {"related_ids", Json::array()},
                 {"archived", false}};
    // The overrides are laid on first and null ones are erased afterwards, so a null in `extra`
    // means "store the row without this key". For example {"archived", null} replaces false by
    // null, then removes the key.
    meta.update(extra);
    for (auto it = extra.begin(); it != extra.end(); ++it) {
      if (it.value().is_null()) meta.erase(it.key());
    }
    // The post-increment gives successive rows different second axes, so they share only their
    // part along axis 0 and do not become near-copies of each other.
    db::collection->add({.ids = {id},
                         .embeddings = std::vector<store::Embedding>{
                             FakeEmbedder::blend(0, next_axis++, similarity)},
                         .documents = std::vector<std::optional<std::string>>{content},
                         .metadatas = std::vector<Json>{helpers::serialize_meta(meta)}});
  }

  Json search(Json args, const Clocks& clocks = {}) {
    // Only a missing query is filled in. A blank or mistyped one passes through unchanged, which
    // the tests on empty questions and bad arguments depend on.
    if (!args.contains("query")) args["query"] = kQuestion;
    Clocks pinned = clocks;
    // The lambda reads wall when the clock is asked, not when it is built, so assigning wall
    // between two searches moves the second one. A wall clock supplied by the test is kept.
    if (!pinned.wall) pinned.wall = [this] { return wall; };
    return memory_search(args, pinned);
  }

  static std::size_t log_rows(const std::string& surface) {
    std::size_t n = 0;
    // At most 1000 rows are examined, far more than these tests log, so the count is complete for
    // them.
    for (const Json& row : db::query_access_log(std::nullopt, 1000)) {
      n += row.value("surface", "") == surface ? 1 : 0;
    }
    return n;
  }

  // Members are built in this order and destroyed in reverse, so the embedder and configuration
  // overrides end while the temporary home still exists. use_ must stay below fake, which its
  // initialiser reads.
  testing::TempHome home_;
  testing::ScopedConfig defaults_;
  std::shared_ptr<FakeEmbedder> fake = std::make_shared<FakeEmbedder>();
  testing::ScopedEmbedder use_{fake};
  // Axis 0 belongs to the question; starting at 1 keeps the rows' own axes apart from it.
  std::size_t next_axis = 1;
  helpers::Clock::time_point wall = at(kNow);
};

// ---- Ranking and reply

TEST_F(MemorySearchTest, RanksByHybridScoreAndAnswersEveryKeyInOrder) {
  add("low", "Le loyer du garage", 0.78);
  add("mid", "Le loyer de la cave", 0.85);
  add("top", "Le loyer de l'appartement", 0.93);
  // With a limit of 8 there is room for this row, so its absence from the results comes from its
  // low similarity and not from the cap.
  add("far", "Une recette de gâteau", 0.10);
  // The closest row of all is archived, which shows that archived rows are filtered out and not
  // merely outranked.
  add("old", "Ancien loyer", 0.95, {{"archived", true}});

  const Json reply = search({{"limit", 8}});
  EXPECT_EQ(ids_of(reply["results"]), (Strings{"top", "mid", "low"}));
  EXPECT_EQ(keys_of(reply), (Strings{"results", "graph_neighbors", "total_searched", "scoring",
                                     "couverture", "retrieval_level"}));
  // Counts the whole collection, including the archived and the distant row, although three
  // results come back.
  EXPECT_EQ(reply["total_searched"], 5);
  EXPECT_EQ(reply["scoring"], "hybrid (semantic × importance × recency)");
  EXPECT_EQ(reply["couverture"], "trouve");
  EXPECT_EQ(reply["retrieval_level"], "max");
  // The comparison allows a few units in the last place of a double, much less than float vectors
  // can deliver, so the reply has to carry a rounded score.
  EXPECT_DOUBLE_EQ(reply["results"][0]["semantic_score"].get<double>(), 0.93);
  EXPECT_TRUE(reply["results"][0].contains("hybrid_score"));
}

TEST_F(MemorySearchTest, EqualSimilarityRanksTheMoreImportantOrFresherFirst) {
  // Similarity is equal, so importance and age alone decide. b leads with importance 9; d and c
  // both have 5, but c is a little over two days old at kNow; a is fresh with importance 3 and
  // still comes last, so here two points of importance outweigh two days of age.
  add("a", "Loyer A", 0.85, {{"importance", 3}});
  add("b", "Loyer B", 0.85, {{"importance", 9}});
  add("c", "Loyer C", 0.85, {{"created_at", "2026-04-01T00:00:00Z"}});
  add("d", "Loyer D", 0.85);
  EXPECT_EQ(ids_of(search({})["results"]), (Strings{"b", "d", "c", "a"}));
}

TEST_F(MemorySearchTest, ARowWithoutArchivedOrWithABadImportanceIsHandled) {
  // The null makes add leave the key out. Despite the higher similarity the row is not returned: a
  // missing key does not count as archived = false.
  add("sans", "Loyer sans clé archived", 0.95, {{"archived", nullptr}});
  add("texte", "Loyer importance en texte", 0.90, {{"importance", "haute"}});
  const Json reply = search({});
  EXPECT_EQ(ids_of(reply["results"]), (Strings{"texte"}));
  // The text "haute" is no number, so the reply falls back to 5, the same value a row gets by
  // default.
  EXPECT_EQ(reply["results"][0]["importance"], 5);
}

TEST_F(MemorySearchTest, LimitZeroOrBelowQueriesOneRowAndLogsNothing) {
  add("a", "Le loyer de l'appartement", 0.93);
  for (const int limit : {0, -5}) {
    SCOPED_TRACE(limit);
    // Taken inside the loop because the fake keeps accumulating calls over both limits.
    const std::size_t calls = fake->calls().size();
    const Json reply = search({{"limit", limit}});
    EXPECT_TRUE(reply["results"].empty());
    EXPECT_EQ(fake->calls().size(), calls + 1);  // the question was embedded and searched
    EXPECT_EQ(log_rows("memory_search"), 0u);
  }
}

TEST_F(MemorySearchTest, AnEmptyQuestionEmbedsThePrefixAloneAndRunsNoBridge) {
  // The second row shares a proper name with the first but has similarity 0, so only the bridge
  // could bring it in. A blank question is stripped before it is embedded, and the bridge then
  // stays out.
  add("a", "Marc Dufresne gère le contrat Korvel", 0.93);
  add("b", "Korvel demande une remise", 0.0);
  fake->set("", FakeEmbedder::basis(0));
  const Json reply = search({{"query", "   "}});
  EXPECT_EQ(fake->calls().back(), (std::pair<std::string, std::string>{"", "query"}));
  EXPECT_EQ(ids_of(reply["results"]), (Strings{"a"}));
}

TEST_F(MemorySearchTest, TheBridgeMemoryIsInsertedAndLevelsCutIt) {
  add("seed", "Marc Dufresne gère le contrat Korvel", 0.93);
  add("r2", "Loyer rouge", 0.90);
  add("r3", "Loyer vert", 0.88);
  add("r4", "Loyer bleu", 0.86);
  add("pont", "Korvel demande une remise", 0.0);
  const Json max = search({});
  // An ASSERT, because the next lines index position 3 and must not run on a shorter list.
  ASSERT_GE(max["results"].size(), 5u);
  // The bridge memory has similarity 0 and is reached through the name it shares with seed. It
  // takes the fourth place, ahead of r4, even though r4 is far closer to the question.
  EXPECT_EQ(max["results"][3]["id"], "pont");
  EXPECT_EQ(max["results"][3]["source"], "bridge");
  EXPECT_EQ(max["results"][3]["via_memory"], "seed");
  EXPECT_FALSE(max["results"][3].contains("semantic_score"));

  settings::set("retrieval", "low");
  // Low keeps three results and the bridge sits fourth, so the cut applies after the insertion and
  // removes it.
  EXPECT_EQ(ids_of(search({})["results"]), (Strings{"seed", "r2", "r3"}));
}

// ---- Levels

TEST_F(MemorySearchTest, TheLevelCapsTheResultsAndCutsTheTexts) {
  // The leading 407 characters are plain ASCII with no space after the seventh, so both the 160
  // and the 320 cut fall among the x's. Byte-wise substr then gives the expected text, with no
  // trimming involved.
  const std::string long_text = "Loyer. " + std::string(400, 'x') + "   fin";
  // Similarities run from 0.99 down to 0.88, which leaves twelve usable candidates, so the result
  // counts below come from the level or the limit. Only m0 links to voisin, whose own similarity
  // is 0.
  for (int i = 0; i < 12; ++i) {
    add("m" + std::to_string(i), long_text, 0.99 - i * 0.01,
        {{"related_ids", i == 0 ? Json::array({"voisin"}) : Json::array()}});
  }
  add("voisin", "Le voisin lié", 0.0);

  struct Case {
    const char* level;
    int limit;
    std::size_t results;
    // Characters kept before the ellipsis, or nullopt where the level returns texts whole.
    std::optional<std::size_t> cut;
    bool neighbours;
  };
  // The smaller of the asked limit and the level's cap wins: max with 50 gives 8, while low with 2
  // gives 2 although low allows 3.
  const std::vector<Case> cases = {
      {"max", 8, 8, std::nullopt, true},  {"max", 50, 8, std::nullopt, true},
      {"high", 20, 6, std::nullopt, false}, {"mid", 20, 5, 320, false},
      {"low", 20, 3, 160, false},          {"low", 2, 2, 160, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.level) + " " + std::to_string(c.limit));
    settings::set("retrieval", c.level);
    const Json reply = search({{"limit", c.limit}});
    EXPECT_EQ(reply["retrieval_level"], c.level);
    ASSERT_EQ(reply["results"].size(), c.results);
    for (const Json& m : reply["results"]) {
      const std::string content = m["content"].get<std::string>();
      if (c.cut) {
        EXPECT_EQ(content, long_text.substr(0, *c.cut) + "…");
        EXPECT_EQ(m["truncated"], true);
      } else {
        EXPECT_EQ(content, long_text);
        EXPECT_FALSE(m.contains("truncated"));
      }
    }
    EXPECT_EQ(ids_of(reply["graph_neighbors"]),
              c.neighbours ? Strings{"voisin"} : Strings{});
  }
}

TEST_F(MemorySearchTest, ALevelCutDropsTrailingWhiteSpaceAndNeverSplitsACharacter) {
  // The 160-character cut keeps both spaces, which are then dropped, leaving 158 letters before
  // the ellipsis.
  add("a", std::string(158, 'a') + "  " + std::string(10, 'b'), 0.95);
  // The 160th character is an é of two bytes. Counting characters keeps it whole, at 161 bytes;
  // counting bytes would cut it in half.
  add("b", std::string(159, 'a') + "é" + "ééé", 0.94);
  settings::set("retrieval", "low");
  const Json reply = search({});
  EXPECT_EQ(reply["results"][0]["content"], std::string(158, 'a') + "…");
  EXPECT_EQ(reply["results"][1]["content"], std::string(159, 'a') + "é…");
}

// ---- Empty store and gate

TEST_F(MemorySearchTest, AnEmptyStoreAnswersAtOnceWithoutASlotOrTheModel) {
  testing::ScopedEmbedder missing(std::make_shared<MissingModel>());
  std::vector<load_gate::Slot> held;
  auto& gate = load_gate::search_slots();
  // The slots stay taken only while held keeps them. With the gate full and the model missing, a
  // search reaching either one would fail, so a normal reply proves that the empty store is
  // answered first.
  for (long long i = 0; i < gate.slots(); ++i) held.push_back(gate.take(0));

  const Json reply = search({});
  EXPECT_EQ(keys_of(reply), (Strings{"results", "graph_neighbors", "total_searched", "couverture",
                                     "couverture_note", "retrieval_level"}));
  EXPECT_EQ(reply["total_searched"], 0);
  EXPECT_EQ(reply["couverture"], "rien_de_fiable");
  EXPECT_EQ(log_rows("memory_search"), 0u);
}

TEST_F(MemorySearchTest, AFullGateFailsWithServerBusyAndAMissingModelComesThrough) {
  // A row is needed here, since an empty store would be answered before the gate and the model.
  add("a", "Le loyer est de 900 €", 0.93);
  config::Config quick;
  quick.SEARCH_QUEUE_TIMEOUT = 0.02;
  testing::ScopedConfig pinned(quick);
  {
    // The slots live in this inner block so that they are back before the second half, where the
    // search must pass the gate to reach the missing model.
    std::vector<load_gate::Slot> held;
    auto& gate = load_gate::search_slots();
    for (long long i = 0; i < gate.slots(); ++i) held.push_back(gate.take(0));
    try {
      search({});
      FAIL() << "no ServerBusy";
    } catch (const load_gate::ServerBusy& busy) {
      EXPECT_STREQ(busy.what(), "Serveur occupé, réessayez dans quelques secondes.");
    }
  }
  testing::ScopedEmbedder missing(std::make_shared<MissingModel>());
  EXPECT_THROW(search({}), models::ModelMissing);
  // The slot came back after the failure.
  EXPECT_NO_THROW(load_gate::search_slots().take(0));
}

// ---- Read marks and access log

TEST_F(MemorySearchTest, RepliesShowThePreviousAccessAndTheLogKeepsTheQuestion) {
  add("a", "Le loyer est de 900 €", 0.93, {{"last_accessed_at", "2026-01-01T00:00:00+00:00"}});
  // The reply shows the mark as it stood before the search renewed it: the 08:00 search still
  // shows January, and the 09:00 search shows 08:00.
  wall = at("2026-04-03T08:00:00Z");
  EXPECT_EQ(search({})["results"][0]["last_accessed_at"], "2026-01-01T00:00:00+00:00");
  wall = at("2026-04-03T09:00:00Z");
  EXPECT_EQ(search({})["results"][0]["last_accessed_at"], "2026-04-03T08:00:00+00:00");

  const std::string long_question = kQuestion + std::string(300, '?');
  fake->set(long_question, FakeEmbedder::basis(0));
  search({{"query", long_question}});
  // Three searches have logged this memory by now; asking for one row must give the newest, the
  // only one with the long question. That text is ASCII, so 200 bytes are 200 characters.
  const Json last = db::query_access_log("a", 1)[0];
  EXPECT_EQ(last["surface"], "memory_search");
  EXPECT_EQ(last["query"], long_question.substr(0, 200));
}

TEST_F(MemorySearchTest, AFailedAccessLogIsAWarningNotAFailedSearch) {
  add("a", "Le loyer est de 900 €", 0.93);
  // Only the access log breaks; the memories table stays usable, so the search and its read mark
  // can still succeed.
  store::connect(config::db_path()).exec("DROP TABLE access_log");
  testing::LogCapture logs;
  const Json reply = search({});
  EXPECT_EQ(ids_of(reply["results"]), (Strings{"a"}));
  EXPECT_EQ(testing::stored_meta("a")["last_accessed_at"], "2026-04-03T07:05:09+00:00");  // marked all the same
  const Strings messages = logs.messages();
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
    return m.rfind("Journal d'accès de la recherche non écrit : ", 0) == 0;
  }));
  // The word occurs in both the question and the memory, so finding it in a message would mean
  // that user text leaked into the log.
  for (const std::string& m : messages) {
    EXPECT_EQ(m.find("loyer"), std::string::npos) << m;
  }
}

// A rehearsal (the warm-up after a load) must answer as the search would, and write nothing:
// neither the read marks, which would change the table and what the next reply shows, nor the
// access log.
TEST_F(MemorySearchTest, ARehearsalAnswersAsTheSearchAndWritesNothing) {
  add("a", "Le loyer est de 900 €", 0.93, {{"last_accessed_at", "2026-01-01T00:00:00+00:00"}});
  add("b", "Loyer du bureau", 0.90, {{"project", "bureau"}});
  Clocks pinned;
  pinned.wall = [this] { return wall; };
  for (const bool global : {false, true}) {
    SCOPED_TRACE(global ? "grouped" : "project");
    const Json args = {{"query", kQuestion}, {"global", global}};
    const Json mark = testing::stored_meta("a")["last_accessed_at"];
    const std::size_t logged = db::query_access_log(std::nullopt, 1000).size();
    // Moving the clock an hour per pass makes the mark written by the real search differ from the
    // previous pass's mark, so the last check below can tell them apart.
    wall += std::chrono::hours(1);
    const Json rehearsed = memory_search(args, pinned, ReadMarks::none);
    EXPECT_EQ(testing::stored_meta("a")["last_accessed_at"], mark);
    EXPECT_EQ(db::query_access_log(std::nullopt, 1000).size(), logged);
    // The rehearsal has to run first: the real search renews the read mark, and a reply made after
    // it would show another last_accessed_at.
    EXPECT_EQ(rehearsed.dump(), memory_search(args, pinned).dump());
    EXPECT_NE(testing::stored_meta("a")["last_accessed_at"], mark);  // the search marks it
  }
}

// ---- Stopwatch

TEST_F(MemorySearchTest, ASlowSearchLogsItsLapsFromFifteenHundredMilliseconds) {
  add("a", "Le loyer est de 900 €", 0.93);
  // The two values sit on either side of the default threshold, which is inclusive: 1499 stays
  // silent and 1500 is logged.
  for (const int total : {1499, 1500}) {
    SCOPED_TRACE(total);
    // The start reads 0; every later reading is `total` ms, so the first lap takes it all.
    int readings = 0;
    const Clocks clocks{.monotonic = [&readings, total] {
      return std::chrono::steady_clock::time_point(
          std::chrono::milliseconds(readings++ == 0 ? 0 : total));
    }};
    testing::LogCapture logs;
    search({}, clocks);
    Strings slow;
    for (const std::string& m : logs.messages()) {
      if (m.rfind("Recherche lente", 0) == 0) slow.push_back(m);
    }
    if (total < 1500) {
      EXPECT_TRUE(slow.empty());
    } else {
      EXPECT_EQ(slow, (Strings{"Recherche lente : 1500 ms (index=1500 file=0 vecteur=0 base=0 "
                               "graphe=0 reranker=0 pont=0 versions=0 acces=0 voisins=0)"}));
    }
  }
}

TEST(SlowSearchSetting, ParsesAsARealOrStopsTheStart) {
  EXPECT_EQ(config::load({}).SLOW_SEARCH_MS, 1500);
  // Fractions of a millisecond are accepted, while text that is no number raises ConfigError and
  // does not fall back to the default.
  EXPECT_EQ(config::load({{"OLMEX_SLOW_SEARCH_MS", "250.5"}}).SLOW_SEARCH_MS, 250.5);
  EXPECT_THROW(config::load({{"OLMEX_SLOW_SEARCH_MS", "lent"}}), config::ConfigError);
}

// ---- Grouped search

TEST_F(MemorySearchTest, TheGroupedSearchGroupsByProjectAndLogsNoAccess) {
  add("a", "Loyer maison", 0.93);
  add("b", "Loyer bureau", 0.90, {{"project", "bureau"}});
  add("c", "Loyer sans projet", 0.88, {{"project", ""}});
  // The limit counts memories over all projects together, so a and b fill it and c, the third
  // closest, is left out.
  const Json reply = search({{"global", true}, {"limit", 2}});
  EXPECT_EQ(keys_of(reply), (Strings{"global_search", "query", "results_by_project",
                                     "total_results", "total_searched", "scoring",
                                     "retrieval_level"}));
  EXPECT_EQ(keys_of(reply["results_by_project"]), (Strings{"maison", "bureau"}));
  EXPECT_EQ(reply["total_results"], 2);
  EXPECT_EQ(log_rows("memory_search"), 0u);
  // With room for three, c appears, and its blank project is shown under the key "(global)".
  EXPECT_EQ(search({{"global", true}, {"limit", 3}})["results_by_project"]["(global)"][0]["id"], "c");
}

// ---- Arguments

TEST_F(MemorySearchTest, MistypedArgumentsAreValueErrors) {
  add("a", "Le loyer est de 900 €", 0.93);
  for (const Json& args : {Json{{"limit", "dix"}}, Json{{"limit", 2.5}}, Json{{"project", 3}},
                           Json{{"query", 5}}, Json{{"recency_boost", "oui"}}}) {
    SCOPED_TRACE(args.dump());
    EXPECT_THROW(search(args), ValueError);
  }
  // Calls the tool directly, because the search helper would have filled in the missing query.
  EXPECT_THROW(memory_search(Json::object()), ValueError);
  // A real with a whole value is taken as an integer, unlike the 2.5 refused above.
  EXPECT_EQ(search({{"limit", 1.0}})["results"].size(), 1u);
}

// ---- Whole memories by id

TEST_F(MemorySearchTest, MemoryGetReadsTheFirstTwentyInTheOrderAsked) {
  Json asked = Json::array();
  for (int i = 0; i < 25; ++i) {
    add("g" + std::to_string(i), "texte " + std::to_string(i), 0.5);
    asked.push_back("g" + std::to_string(i));
  }
  add("arch", "archivé", 0.5, {{"archived", true}});
  const Json reply = memory_get({{"ids", asked}});
  // Of the 25 ids asked for, g0 to g19 are read and logged; the rest are left out without an
  // error.
  EXPECT_EQ(reply["count"], 20);
  EXPECT_EQ(reply["memories"][19]["id"], "g19");
  EXPECT_EQ(log_rows("memory_get"), 20u);

  // Unknown and blank ids are skipped, an archived memory is still returned, and a repeated id is
  // returned twice.
  const Json mixed = memory_get({{"ids", {"g2", "absent", "", "arch", "g2"}}});
  EXPECT_EQ(ids_of(mixed["memories"]), (Strings{"g2", "arch", "g2"}));
  EXPECT_FALSE(mixed["memories"][0].contains("semantic_score"));
  EXPECT_EQ(memory_get({{"id", "g3"}})["count"], 1);

  // When nothing is asked for, the reply holds an empty list and no count key.
  for (const Json& none : {Json::object(), Json{{"ids", Json::array()}}, Json{{"id", ""}}}) {
    EXPECT_EQ(memory_get(none), (Json{{"memories", Json::array()}}));
  }
}

// ---- With the model itself

TEST(MemorySearchModel, TheTinyModelServesASearchEndToEnd) {
  testing::TempHome home;
  testing::ScopedConfig defaults;
  // With no embedder injected, the code has to load the model from the folder filled below, so the
  // files must be copied before the first embedding.
  testing::ScopedEmbedder model(nullptr);
  const fs::path source = olmex::testing::build_dir() / "test-model";
  const fs::path folder = config::models_dir() / "e5-small";
  fs::create_directories(folder);
  fs::copy_file(source / "model.onnx", folder / "model.onnx");
  fs::copy_file(source / "sentencepiece.bpe.model", folder / "sentencepiece.bpe.model");

  const std::string text = "Le loyer de l'appartement est de 900 euros";
  // The row is embedded as a query from the very text searched for later, so both vectors match
  // and the score is exactly 1.0.
  db::collection->add({.ids = {"a"},
                       .embeddings = std::vector<store::Embedding>{embedder::embed_query(text)},
                       .documents = std::vector<std::optional<std::string>>{text},
                       .metadatas = std::vector<Json>{Json{{"project", "maison"},
                                                           {"type", "note"},
                                                           {"archived", false}}}});
  const Json reply = memory_search({{"query", text}});
  ASSERT_EQ(reply["results"].size(), 1u);
  EXPECT_EQ(reply["results"][0]["id"], "a");
  EXPECT_DOUBLE_EQ(reply["results"][0]["semantic_score"].get<double>(), 1.0);
}

}  // namespace
}  // namespace olmex::search
