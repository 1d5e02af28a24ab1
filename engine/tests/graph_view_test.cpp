#include "olmex_core/server/graph_view.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "memory_rows.hpp"
#include "olmex_core/storage/db.hpp"
#include "olmex_core/storage/lexical.hpp"
#include "test_support.hpp"

namespace olmex::graph_view {
namespace {

using Strings = std::vector<std::string>;
using Links = std::set<std::pair<std::string, std::string>>;
using testing::ids_of;
using testing::keys_of;
using testing::live_meta;
using testing::put_memory;

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

Links links_of(const Json& edges) {
  Links out;
  for (const Json& edge : edges) out.emplace(edge["source"], edge["target"]);
  return out;
}

// A node as `build` makes it, for the link tests.
Json node(const std::string& id, const std::string& content, const std::string& project = "",
          Json tags = Json::array()) {
  return {{"id", id}, {"label", label(content)}, {"content", content}, {"project", project},
          {"tags", std::move(tags)}, {"importance", 5}, {"type", "note"}, {"created_at", ""}};
}

// Made-up words the French stemmer leaves whole.
Strings stable_words(std::size_t n) {
  Strings out;
  for (char a = 'b'; out.size() < n; ++a) out.push_back(std::string("qz") + a + "rkt");
  return out;
}

std::string joined(const Strings& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

class GraphViewTest : public ::testing::Test {
 protected:
  testing::TempHome tmp;
  testing::ScopedConfig defaults_;
};

TEST(GraphLabelTest, LabelsCollapseSpaceAndCutAtAWordPastTheThirtiethCharacter) {
  struct Case {
    const char* name;
    std::string text;
    std::string label;
  };
  const std::vector<Case> cases = {
      {"space at 40", repeat("a", 40) + " " + repeat("b", 59), repeat("a", 40) + "…"},
      {"space at 30", repeat("a", 30) + " " + repeat("b", 69), repeat("a", 30) + " " + repeat("b", 29) + "…"},
      {"one long word", repeat("w", 100), repeat("w", 60) + "…"},
      {"exactly 60", repeat("c", 60), repeat("c", 60)},
      {"white space runs", "  Le\tchat\n\n  dort.  ", "Le chat dort."},
      {"counted in characters", repeat("é", 70), repeat("é", 60) + "…"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(label(c.text), c.label);
  }
}

TEST_F(GraphViewTest, AnEmptyGraphHasNoNodesAndNoEdges) {
  EXPECT_EQ(json_text(build(std::nullopt, 500)), R"({"nodes": [], "edges": []})");
  put_memory("a", "t", live_meta("p"));
  EXPECT_EQ(json_text(build("other", 500)), R"({"nodes": [], "edges": []})");
}

TEST_F(GraphViewTest, NodesAreTheNewestLiveMemoriesWithTheirDefaults) {
  put_memory("a", "Ligne un\n\nligne  deux", live_meta("p", {{"created_at", "2026-01-02"},
                                                               {"tags", Json::array({"x"})}}));
  put_memory("b", "archivé", live_meta("p", {{"created_at", "2026-01-09"}, {"archived", true}}));
  put_memory("c", "sans date", live_meta("q"));
  Json bare = {{"archived", false}};
  put_memory("d", "nu", bare);
  put_memory("e", "même date", live_meta("p", {{"created_at", "2026-01-02"}}));

  const Json graph = build(std::nullopt, 500);
  // By created_at then id, both descending; "d" has no date and comes last.
  EXPECT_EQ(ids_of(graph["nodes"]), (Strings{"e", "a", "c", "d"}));
  const Json& a = graph["nodes"][1];
  EXPECT_EQ(keys_of(a), (Strings{"id", "label", "content", "project", "tags", "importance", "type",
                                 "created_at"}));
  EXPECT_EQ(a["label"], "Ligne un ligne deux");
  EXPECT_EQ(a["content"], "Ligne un\n\nligne  deux");
  EXPECT_EQ(a["tags"], Json::array({"x"}));
  EXPECT_EQ(json_text(graph["nodes"][3]),
            R"({"id": "d", "label": "nu", "content": "nu", "project": "", "tags": [], )"
            R"("importance": 5, "type": "", "created_at": ""})");
  EXPECT_EQ(ids_of(build("p", 1)["nodes"]), Strings{"e"});
  EXPECT_EQ(build(std::nullopt, 0)["nodes"], Json::array());
}

TEST_F(GraphViewTest, ImportedValuesOfAnyTypeNeverBreakTheGraph) {
  put_memory("a", "t", {{"archived", false}, {"project", 7}, {"tags", "pas une liste"},
                        {"created_at", 12}, {"importance", "haute"}});
  put_memory("b", "t", {{"archived", false}, {"project", 7}, {"tags", Json::array({1, nullptr})}});
  const Json graph = build(std::nullopt, 10);
  // Neither has a text date: id order, descending.
  EXPECT_EQ(ids_of(graph["nodes"]), (Strings{"b", "a"}));
  EXPECT_EQ(graph["nodes"][1]["tags"], Json::array());
  EXPECT_EQ(graph["nodes"][0]["tags"], Json::array({1, nullptr}));
}

TEST(GraphEdgeTest, ProjectAndTagLinksNeedBothOnANamedProject) {
  const Json nodes = Json::array({node("a", "un", "p", {"x", "y"}), node("b", "deux", "p", {"y"}),
                                  node("c", "trois", "q", {"y"}), node("d", "quatre", "", {"z"}),
                                  node("e", "cinq", "", {"z"}), node("f", "six", "p", {"w"})});
  EXPECT_EQ(links_of(edges(nodes)), (Links{{"a", "b"}}));
}

TEST(GraphEdgeTest, RareWordsLinkWhenTwoAreSharedOrOneIsLong) {
  const Strings w = stable_words(3);
  // Each made-up word is its own stem.
  ASSERT_EQ(vault::text::tokens(joined(w)), w);
  ASSERT_EQ(vault::text::tokens("strumpfelk"), Strings{"strumpfelk"});
  // Five nodes: a word held by two is rare, by three is not.
  const Json nodes = Json::array({
      node("n1", w[0] + " " + w[1]),                  // shares two rare 5-letter words with n2
      node("n2", w[0] + " " + w[1] + " blorf"),
      node("n3", "blorf " + w[2]),                     // one rare 5-letter word with n4: too few
      node("n4", "blorf " + w[2] + " strumpfelk"),
      node("n5", "strumpfelk"),                       // one rare 10-letter word with n4: enough
  });
  EXPECT_EQ(links_of(edges(nodes)), (Links{{"n1", "n2"}, {"n4", "n5"}}));
}

TEST(GraphEdgeTest, TagsCountAsWordsAndDigitsOrShortWordsNever) {
  const Json nodes = Json::array({node("a", "12345 67890 abc", "", {"qzbrkt"}),
                                  node("b", "12345 67890 abc", "", {"qzbrkt"}),
                                  node("c", "x"), node("d", "y"), node("e", "z")});
  EXPECT_EQ(links_of(edges(nodes)), Links{});  // one 6-letter rare word only
  Json more = nodes;
  more[0]["tags"].push_back("qzcrkt");
  more[1]["tags"].push_back("qzcrkt");
  EXPECT_EQ(links_of(edges(more)), (Links{{"a", "b"}}));
}

// A hub and partners: the hub (first, newest) has `tag_partners` project-and-tag candidates
// and one rare-word partner sharing `shared` words.
Json hub_nodes(int tag_partners, std::size_t shared) {
  const Strings words = stable_words(shared);
  Json hub_tags = Json::array();
  for (int i = 0; i < tag_partners; ++i) hub_tags.push_back("t" + std::to_string(i));
  Json nodes = Json::array({node("hub", joined(words), "p", hub_tags)});
  for (int i = 0; i < tag_partners; ++i) {
    nodes.push_back(node("p" + std::to_string(i), "seul" + std::string(1, 'a' + i), "p",
                         {"t" + std::to_string(i)}));
  }
  nodes.push_back(node("rare", joined(words)));
  // Enough other nodes that nothing else is rare by chance.
  for (int i = 0; i < 12; ++i) nodes.push_back(node("o" + std::to_string(i), "autre"));
  return nodes;
}

Strings hub_partners(const Json& edges) {
  Strings out;
  for (const Json& edge : edges) {
    if (edge["source"] == "hub") out.push_back(edge["target"]);
  }
  return out;
}

TEST(GraphEdgeTest, TheDegreeCapKeepsTheHeaviestLinksTiesInPairOrder) {
  // Seven candidates at 3.0 and a rare-word one at 2.2: the first six in pair order stay.
  EXPECT_EQ(hub_partners(edges(hub_nodes(7, 2))), (Strings{"p0", "p1", "p2", "p3", "p4", "p5"}));
  // Ten shared words weigh exactly 3.0 and come after every project-and-tag link.
  EXPECT_EQ(hub_partners(edges(hub_nodes(6, 10))), (Strings{"p0", "p1", "p2", "p3", "p4", "p5"}));
  // Eleven weigh more and come first.
  EXPECT_EQ(hub_partners(edges(hub_nodes(6, 11))), (Strings{"rare", "p0", "p1", "p2", "p3", "p4"}));
}

TEST(GraphEdgeTest, TwoMemoriesLinkedByBothRulesGetOneEdge) {
  const Strings w = stable_words(2);
  const Json nodes = Json::array({node("a", joined(w), "p", {"x"}), node("b", joined(w), "p", {"x"}),
                                  node("c", "un"), node("d", "deux"), node("e", "trois")});
  EXPECT_EQ(edges(nodes).size(), 1u);
}

// ---- Activity

TEST_F(GraphViewTest, ActivityGroupsTheRowsOfOneCallAndFollowsTheCursor) {
  db::log_access({"s1"}, "memory_store");
  db::log_access({"r1", "r2", "r3"}, "memory_search", "question");
  db::log_access({"g1"}, "");

  const Json feed = activity(std::nullopt);
  EXPECT_EQ(json_text(feed),
            R"({"last": 5, "events": [{"id": 1, "kind": "store", "ids": ["s1"]}, )"
            R"({"id": 4, "kind": "recall", "ids": ["r1", "r2", "r3"]}, )"
            R"({"id": 5, "kind": "recall", "ids": ["g1"]}]})");
  EXPECT_EQ(json_text(activity(5)), R"({"last": 5, "events": []})");
  EXPECT_EQ(activity(1)["events"][0]["id"], 4);
}

TEST_F(GraphViewTest, ALongLogIsReadTwoHundredRowsACall) {
  std::vector<std::string> ids;
  for (int i = 0; i < 250; ++i) ids.push_back("m" + std::to_string(i));
  db::log_access(ids, "memory_search");
  const Json first = activity(0);
  EXPECT_EQ(first["last"], 200);
  EXPECT_EQ(first["events"][0]["ids"].size(), 200u);
  const Json second = activity(first["last"].get<std::int64_t>());
  EXPECT_EQ(second["last"], 250);
  EXPECT_EQ(second["events"][0]["ids"][0], "m200");
}

TEST_F(GraphViewTest, TheLatestCursorSkipsAWholeLongLogAndTheNextCallGetsOnlyWhatCameAfter) {
  EXPECT_EQ(json_text(activity_latest()), R"({"last": 0, "events": []})");
  std::vector<std::string> ids;
  for (int i = 0; i < 450; ++i) ids.push_back("old" + std::to_string(i));
  db::log_access(ids, "memory_search");
  const Json start = activity_latest();
  EXPECT_EQ(json_text(start), R"({"last": 450, "events": []})");
  db::log_access({"new"}, "memory_get");
  EXPECT_EQ(json_text(activity(start["last"].get<std::int64_t>())),
            R"({"last": 451, "events": [{"id": 451, "kind": "recall", "ids": ["new"]}]})");
  // A caller paging from the start still reads the log from its oldest row.
  EXPECT_EQ(activity(0)["events"][0]["ids"][0], "old0");
}

}  // namespace
}  // namespace olmex::graph_view
