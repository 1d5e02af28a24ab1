/*
 * Drives the graph arm of search from end to end: a ranked list goes into expand_with_graph, which
 * asks a store for neighbours of the first results, and the list and report that come back go into
 * annotate_graph, which writes them into the reply. Most tests replace the store with a function
 * that records each request and gives a canned answer; one uses a real collection. The arm reads
 * its switch and limits from the installed configuration, which all tests share, so the fixture
 * sets it before each test and puts the defaults back after.
 */
#include "olmex_core/tools/graph_retrieval.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memory_rows.hpp"
#include "olmex_core/base/config.hpp"
#include "olmex_core/base/errors.hpp"
#include "olmex_core/base/helpers.hpp"
#include "olmex_core/storage/store.hpp"
#include "test_support.hpp"

namespace olmex::graph_retrieval {
namespace {

using Strings = std::vector<std::string>;

// It names Valdemar so that the failure test can look for the question's words in the log.
constexpr const char* kQuestion = "Qui suit le dossier Valdemar ?";

// Installs a fresh configuration, so every setting not listed here goes back to its default,
// including what an earlier call in the same test had changed.
void switch_arm(bool on, long long seeds = 10, long long hops = 2, long long candidates = 15) {
  config::Config settings;
  settings.GRAPH_RETRIEVAL = on;
  settings.GRAPH_SEED_N = seeds;
  settings.GRAPH_MAX_HOPS = hops;
  settings.GRAPH_MAX_CANDIDATES = candidates;
  config::install(settings);
}

// A ranked result as search builds it, with a chosen hybrid score.
Json ranked_memory(const std::string& id, Json hybrid) {
  Json memory = helpers::format_memory("Note " + id, {{"type", "note"}}, id, 0.2);
  memory["hybrid_score"] = std::move(hybrid);
  return memory;
}

// Scores fall by 0.01 from 0.9, so the list is in rank order: m0 has 0.9 and m11 has 0.79.
Json ranked_list(int count) {
  Json out = Json::array();
  for (int i = 0; i < count; ++i) out.push_back(ranked_memory("m" + std::to_string(i), 0.9 - 0.01 * i));
  return out;
}

using testing::ids_of;

// A graph store that answers `answer` and remembers what it was asked.
struct FakeGraph {
  Json answer = Json::array();
  std::vector<ExpandRequest> requests{};
  // The function keeps a pointer to this object, which must outlive it. It reads `answer` when it
  // is called, so a test may set the answer before or after taking the function.
  Expand expand() {
    return [this](const ExpandRequest& request) {
      requests.push_back(request);
      return answer;
    };
  }
};

class GraphArmTest : public ::testing::Test {
 protected:
  void SetUp() override { switch_arm(true); }
  void TearDown() override {
    config::install(config::Config{});
    store::close_all();
  }
  FakeGraph graph;
};

TEST_F(GraphArmTest, SwitchedOffTheArmAsksNothingAndTheReplyGainsNoKey) {
  switch_arm(false);
  // A candidate is ready, so an arm that asked the store despite the switch would show in the
  // results as well as in the requests.
  graph.answer = Json::array({{{"id", "g1"}}});
  const Json results = ranked_list(3);
  const Expanded got = expand_with_graph(graph.expand(), kQuestion, results, nullptr, 8);
  EXPECT_EQ(got.results, results);
  EXPECT_EQ(got.report, Json::object());
  EXPECT_TRUE(graph.requests.empty());

  Json reply = {{"results", got.results}};
  // An empty report must leave the reply as it was, without even a graph entry holding zeros.
  annotate_graph(reply, got.results, got.report);
  EXPECT_EQ(reply, Json({{"results", results}}));
}

TEST_F(GraphArmTest, AnEmptyListIsReturnedWithoutAskingTheStore) {
  const Expanded got = expand_with_graph(graph.expand(), kQuestion, Json::array(), nullptr, 8);
  EXPECT_EQ(got.results, Json::array());
  EXPECT_EQ(got.report, Json::object());
  EXPECT_TRUE(graph.requests.empty());
}

TEST_F(GraphArmTest, OnARealCollectionTheArmOnlyCountsItsSeeds) {
  testing::TempDir tmp;
  store::SqliteCollection memories{"memories", tmp.path() / "olmex.sqlite"};
  memories.add({.ids = {"m0"},
                .documents = std::vector<std::optional<std::string>>{"Note m0"},
                .metadatas = std::vector<Json>{{{"type", "note"}, {"archived", false}}}});
  // One size below the seed limit of 10 and one above: 3 results give 3 seeds, 12 give 10. Seeds
  // are counted from the ranked list, not from the store, which holds m0 alone.
  for (const int size : {3, 12}) {
    const Json results = ranked_list(size);
    const Expanded got = expand_with_graph(memories, kQuestion, results,
                                           helpers::build_where("p1", ""), 8);
    EXPECT_EQ(got.results, results) << size;
    const int seeds = std::min(size, 10);
    EXPECT_EQ(got.report, Json({{"graph_candidates", 0},
                                {"graph_seeds", seeds},
                                {"graph_via", Json::object()}}))
        << size;
    Json reply = Json::object();
    annotate_graph(reply, got.results, got.report);
    // With no candidate there is no path to explain, so the reply gets its counters but no
    // graph_paths key.
    EXPECT_EQ(reply, Json({{"graph", {{"candidates", 0}, {"seeds", seeds}}}})) << size;
  }
}

TEST_F(GraphArmTest, TheStoreIsAskedFromTheSeedsAndTheSettingsExcludingEveryListedId) {
  // Three different numbers, so that two settings swapped on their way to the request would show.
  // The limit asked for must be the 7 set here, not the 8 passed to expand_with_graph.
  switch_arm(true, 2, 3, 7);
  const Json where = helpers::build_where("p1", "note");
  const Json results = ranked_list(4);
  expand_with_graph(graph.expand(), kQuestion, results, where, 8);
  ASSERT_EQ(graph.requests.size(), 1u);
  const ExpandRequest& asked = graph.requests[0];
  EXPECT_EQ(asked.seed_ids, Strings({"m0", "m1"}));
  EXPECT_EQ(asked.question, kQuestion);
  EXPECT_EQ(asked.where, where);
  EXPECT_EQ(asked.max_hops, 3);
  EXPECT_EQ(asked.limit, 7);
  // All four listed ids are excluded, not just the two seeds, or the store could spend its limit
  // on memories the list already has.
  EXPECT_EQ(asked.exclude_ids, ids_of(results));
}

TEST_F(GraphArmTest, ACandidateBecomesAGraphMemoryBelowEveryRankedResult) {
  const Json stored_meta = helpers::serialize_meta(
      {{"type", "decision"}, {"project", "p1"}, {"tags", Json::array({"devis"})}});
  graph.answer = Json::array({{{"id", "g1"},
                               {"document", "Valdemar signe le devis."},
                               {"metadata", stored_meta},
                               {"graph_score", 3},
                               {"hops", 1},
                               {"via", Json::array({"Valdemar", "Acme"})}}});
  // The floor is the lowest numeric hybrid score, here 0.5 from "b". The null of "c" is passed
  // over, though "c" still counts as a seed and keeps its place above the graph memory.
  const Json results = Json::array({ranked_memory("a", 0.8), ranked_memory("b", 0.5),
                                    ranked_memory("c", nullptr)});
  const Expanded got = expand_with_graph(graph.expand(), kQuestion, results, nullptr, 8);

  Json expected = helpers::format_memory("Valdemar signe le devis.", stored_meta, "g1");
  expected["semantic_score"] = nullptr;
  // A graph score of 3 counts as 2, the most that weighs, so the candidate gets the whole floor
  // and no more.
  expected["hybrid_score"] = 0.5;
  expected["graph_score"] = 3.0;
  expected["graph_hops"] = 1;
  expected["via"] = Json::array({"Valdemar", "Acme"});
  expected["source"] = "graph";
  ASSERT_EQ(ids_of(got.results), Strings({"a", "b", "c", "g1"}));
  EXPECT_EQ(got.results[3].dump(), expected.dump());  // key order included
  // The tags were stored in serialized form and must come back as a list.
  EXPECT_EQ(got.results[3]["tags"], Json::array({"devis"}));
  for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(got.results[i], results[i]);
  EXPECT_EQ(got.report, Json({{"graph_candidates", 1},
                              {"graph_seeds", 3},
                              {"graph_via", {{"g1", Json::array({"Valdemar", "Acme"})}}}}));
}

TEST_F(GraphArmTest, TheHybridScoreLiesBetweenThreeFifthsOfTheFloorAndTheFloor) {
  struct Case {
    const char* name;
    Json candidate;
    Json lowest_hybrid;  // of the ranked list; null: no result has a numeric one
    double hybrid;
    double graph_score;
  };
  // The expected values follow floor × (0.6 + 0.2 × score), with the score held between 0 and 2. A
  // score of 1 on a floor of 0.5 gives 0.5 × 0.8 = 0.4; 1.234567 on 0.3 gives 0.3 × 0.8469 =
  // 0.2541. The floor is 0.05 when no ranked result has a numeric score. The reported graph score
  // is rounded but not held to that range, so -1.5 stays -1.5.
  const std::vector<Case> cases = {
      {"no graph score weighs 0", {{"id", "g"}}, 0.5, 0.3, 0.0},
      {"null graph score weighs 0", {{"id", "g"}, {"graph_score", nullptr}}, 0.5, 0.3, 0.0},
      {"score 1", {{"id", "g"}, {"graph_score", 1}}, 0.5, 0.4, 1.0},
      {"score 2 reaches the floor", {{"id", "g"}, {"graph_score", 2}}, 0.5, 0.5, 2.0},
      {"a negative score weighs 0", {{"id", "g"}, {"graph_score", -1.5}}, 0.5, 0.3, -1.5},
      {"scores are rounded to 4 decimals", {{"id", "g"}, {"graph_score", 1.234567}}, 0.3,
       0.2541, 1.2346},
      {"no ranked hybrid score: floor 0.05", {{"id", "g"}, {"graph_score", 2}}, nullptr, 0.05,
       2.0},
      {"no ranked hybrid score, score 0", {{"id", "g"}, {"graph_score", 0}}, nullptr, 0.03, 0.0},
      {"a text score is no number", {{"id", "g"}, {"graph_score", 2}}, "0.9", 0.05, 2.0},
  };
  for (const auto& c : cases) {
    graph.answer = Json::array({c.candidate});
    const Json results = Json::array({ranked_memory("a", c.lowest_hybrid)});
    const Expanded got = expand_with_graph(graph.expand(), kQuestion, results, nullptr, 8);
    ASSERT_EQ(got.results.size(), 2u) << c.name;
    const Json& memory = got.results[1];
    EXPECT_DOUBLE_EQ(memory["hybrid_score"].get<double>(), c.hybrid) << c.name;
    EXPECT_DOUBLE_EQ(memory["graph_score"].get<double>(), c.graph_score) << c.name;
    // No candidate here gives hops or via, so both take their defaults.
    EXPECT_EQ(memory["graph_hops"], 0) << c.name;
    EXPECT_EQ(memory["via"], Json::array()) << c.name;
  }
}

TEST_F(GraphArmTest, CandidatesWithoutAnIdOrAlreadyListedAreSkipped) {
  graph.answer = Json::array({
      {{"graph_score", 1}},                       // no id
      {{"id", nullptr}},                          // null id
      {{"id", ""}},                               // empty id
      {{"id", "a"}, {"via", Json::array({"X"})}},  // ranked already
      {{"id", "g1"}, {"via", Json::array({"Y"})}},
      {{"id", "g1"}, {"via", Json::array({"Z"})}},  // taken already
      {{"id", "g2"}, {"hops", 2}},
  });
  const Expanded got =
      expand_with_graph(graph.expand(), kQuestion, Json::array({ranked_memory("a", 0.7)}),
                        nullptr, 8);
  EXPECT_EQ(ids_of(got.results), Strings({"a", "g1", "g2"}));
  // The first of two candidates with the same id wins: Y stays and Z is dropped.
  EXPECT_EQ(got.results[1]["via"], Json::array({"Y"}));
  EXPECT_EQ(got.results[2]["graph_hops"], 2);
  // Skipped candidates are not counted: seven came, two were taken.
  EXPECT_EQ(got.report["graph_candidates"], 2);
  // A candidate without a via list still gets an entry, with an empty list.
  EXPECT_EQ(got.report["graph_via"],
            Json({{"g1", Json::array({"Y"})}, {"g2", Json::array()}}));
}

TEST_F(GraphArmTest, AnyFailureLeavesTheListAsItCameAndLogsNoText) {
  struct Case {
    const char* name;
    Expand expand;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {"the store throws",
       [](const ExpandRequest&) -> Json {
         throw ValueError("graphe indisponible pour « Valdemar signe le devis »");
       },
       "olmex::ValueError"},
      {"the store answers a map",
       [](const ExpandRequest&) { return Json({{"id", "g1"}}); }, "olmex::ValueError"},
      {"a later candidate is malformed",
       [](const ExpandRequest&) {
         // The first candidate is good and the second fails when its score is read as a number.
         // The good one must be dropped too, so the result is never a half-extended list.
         return Json::array({{{"id", "g1"}}, {{"id", "g2"}, {"graph_score", "haut"}}});
       },
       "type_error"},
  };
  for (const auto& c : cases) {
    const Json results = Json::array({ranked_memory("a", 0.7)});
    // A new capture for each case, so that the count of one line below covers that case alone.
    testing::LogCapture log;
    const Expanded got = expand_with_graph(c.expand, kQuestion, results, nullptr, 8);
    EXPECT_EQ(got.results, results) << c.name;
    ASSERT_TRUE(got.report.contains("graph_error")) << c.name;
    // The error stands alone in the report, without the counters of a run that succeeded.
    EXPECT_EQ(got.report.size(), 1u) << c.name;
    const std::vector<std::string> lines = log.messages();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0].rfind("Bras graphe ignoré : ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(c.kind), std::string::npos) << lines[0];
    // The words come from the question and the exception's message, from the ranked memory's text,
    // and from the bad score. The log line may name the kind of exception but must quote none of
    // them.
    for (const char* text : {"Valdemar", "Note a", "haut"}) {
      EXPECT_EQ(lines[0].find(text), std::string::npos) << c.name << ": " << lines[0];
    }
  }
}

TEST_F(GraphArmTest, AFailureIsReportedInTheReplyWithZeroCounters) {
  // The return type is spelled out because a body that only throws would be deduced as void, which
  // does not convert to Expand.
  const Expand failing = [](const ExpandRequest&) -> Json {
    throw std::runtime_error("graphe hors ligne");
  };
  testing::LogCapture log;
  const Expanded got =
      expand_with_graph(failing, kQuestion, Json::array({ranked_memory("a", 0.7)}), nullptr, 8);
  // Unlike the log line, the report carries the exception's own message, and the reply passes it
  // on.
  EXPECT_EQ(got.report, Json({{"graph_error", "graphe hors ligne"}}));
  Json reply = Json::object();
  annotate_graph(reply, got.results, got.report);
  // The report holds no counters after a failure, so annotate_graph fills in zeros.
  EXPECT_EQ(reply, Json({{"graph", {{"candidates", 0}, {"seeds", 0}, {"error", "graphe hors ligne"}}}}));
}

TEST_F(GraphArmTest, TheReplyExplainsThePathOfEachGraphMemory) {
  graph.answer = Json::array({{{"id", "k7q2m9x4-first"}, {"hops", 1}, {"via", Json::array({"A", "B"})}}});
  const Expanded got =
      expand_with_graph(graph.expand(), kQuestion, Json::array({ranked_memory("a", 0.7)}), nullptr, 8);
  Json reply = Json::object();
  annotate_graph(reply, got.results, got.report);
  // The path line shows the first eight characters of the id, so "k7q2m9x4-first" reads as
  // k7q2m9x4.
  EXPECT_EQ(reply, Json({{"graph", {{"candidates", 1}, {"seeds", 1}}},
                         {"graph_paths", Json::array({"[k7q2m9x4] via A, B (1 saut)"})}}));
}

TEST(ExplainPaths, OneLinePerGraphMemory) {
  // A null argument leaves the key out altogether, which is how the cases tell a missing via list
  // from an empty one.
  const auto graph_result = [](const std::string& id, Json hops, Json via) {
    Json memory = {{"id", id}, {"source", "graph"}};
    if (!hops.is_null()) memory["graph_hops"] = std::move(hops);
    if (!via.is_null()) memory["via"] = std::move(via);
    return memory;
  };
  const Json report = {{"graph_via", {{"k7q2m9x4-r", Json::array({"Rapport"})}}}};
  struct Case {
    const char* name;
    Json memory;
    std::string line;
  };
  // The entities come from the memory's own list if it has any, else from the report's entry for
  // its id, else the line says "entités partagées". Beyond four, the rest are dropped. A count of
  // 1 takes the singular "saut", and the other counts here, 0 included, take "sauts". The last id
  // has nine letters of two bytes each: a cut at eight bytes would keep four letters instead of
  // eight.
  const std::vector<Case> cases = {
      {"two hops, no entity", graph_result("k7q2m9x4-aaaa", 2, Json::array()),
       "[k7q2m9x4] via entités partagées (2 sauts)"},
      {"one hop, two entities", graph_result("k7q2m9x4-bbbb", 1, Json::array({"A", "B"})),
       "[k7q2m9x4] via A, B (1 saut)"},
      {"four entities at most",
       graph_result("k7q2m9x4-cccc", 3, Json::array({"A", "B", "C", "D", "E"})),
       "[k7q2m9x4] via A, B, C, D (3 sauts)"},
      {"the report's entry when the memory has none", graph_result("k7q2m9x4-r", 1, nullptr),
       "[k7q2m9x4] via Rapport (1 saut)"},
      {"the report's entry when the memory's own list is empty",
       graph_result("k7q2m9x4-r", 2, Json::array()), "[k7q2m9x4] via Rapport (2 sauts)"},
      {"no hop count reads as 0", graph_result("court", nullptr, nullptr),
       "[court] via entités partagées (0 sauts)"},
      {"eight characters, not bytes", graph_result("éèàçùâêîô", 1, Json::array({"Zoé"})),
       "[éèàçùâêî] via Zoé (1 saut)"},
  };
  for (const auto& c : cases) {
    // The graph memory sits between a result without a source and one from another source. Exactly
    // one line must come out, so neither neighbour is explained.
    const Json results = Json::array({{{"id", "ranked"}}, c.memory,
                                      {{"id", "bridged"}, {"source", "bridge"}}});
    EXPECT_EQ(explain_paths(results, report), std::vector<std::string>{c.line}) << c.name;
  }
  EXPECT_TRUE(explain_paths(Json::array({{{"id", "x"}}}), report).empty());
}

}  // namespace
}  // namespace olmex::graph_retrieval
