#include "olmex_core/server/graph_view.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <utf8proc.h>

#include "memory_rows.hpp"
#include "olmex_core/base/helpers.hpp"
#include "olmex_core/base/text.hpp"
#include "olmex_core/storage/collection.hpp"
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

// The graph as the REST route sends it, read back as a value.
Json graph_of(const std::optional<std::string>& project, std::int64_t limit) {
  return Json::parse(build_text(project, limit));
}

// A node as the graph gives it, for the link tests.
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
      {"61 characters", repeat("c", 61), repeat("c", 60) + "…"},
      {"60 characters and trailing space", repeat("c", 60) + " \t\n ", repeat("c", 60)},
      {"space at 31", repeat("a", 31) + " " + repeat("b", 40), repeat("a", 31) + "…"},
      {"space at 59", repeat("a", 59) + " " + repeat("b", 5), repeat("a", 59) + "…"},
      {"space at 60", repeat("a", 60) + " b", repeat("a", 60) + "…"},
      {"space run across the cut", repeat("a", 58) + "     " + repeat("b", 5), repeat("a", 58) + "…"},
      {"invalid bytes, each one character", "ab\xff\xe2\x82" "cd", "ab\uFFFD\uFFFD\uFFFDcd"},
      {"invalid bytes counted", repeat("\xff", 70), repeat("\uFFFD", 60) + "…"},
      {"other white space", "\u3000a\u00a0\u2028b\u0085c\x1c d\u3000", "a b c d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(label(c.text), c.label);
  }
}

// The label rule read plainly over the whole text: repaired, split at white space, joined by
// single spaces, then cut.
std::string plain_label(std::string_view raw) {
  const std::string clean = text::repair_utf8(raw);
  std::vector<std::string> words(1);
  for (std::size_t pos = 0; pos < clean.size();) {
    const std::size_t next = text::next_code_point(clean, pos);
    const std::string_view character = std::string_view(clean).substr(pos, next - pos);
    utf8proc_int32_t cp = 0;
    utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(character.data()),
                     static_cast<utf8proc_ssize_t>(character.size()), &cp);
    const bool space = (cp >= '\t' && cp <= '\r') || cp == ' ' || cp == 0x85 || text::is_white_space(static_cast<char32_t>(cp));
    if (!space) {
      words.back() += character;
    } else if (!words.back().empty()) {
      words.emplace_back();
    }
    pos = next;
  }
  if (words.back().empty()) words.pop_back();
  std::string joined;
  for (const std::string& word : words) joined += (joined.empty() ? "" : " ") + word;
  if (text::length(joined) <= LABEL_CHARS) return joined;
  std::string head(text::prefix(joined, LABEL_CHARS));
  const std::size_t space = head.rfind(' ');
  if (space != std::string::npos && text::length(head.substr(0, space)) > 30) head.resize(space);
  while (!head.empty() && head.back() == ' ') head.pop_back();
  return head + "…";
}

// Texts of any pieces, and texts single spaced already but for a rare odd piece, of lengths
// about the cut, which labels read without collapsing them.
TEST(GraphLabelTest, LabelsOfRandomTextsAreThoseOfThePlainRule) {
  const Strings pieces = {"a", "mot", "très", "日本", " ", "  ", "\t", "\n", "\u00a0", "\u2028", "\u3000",
                          "\u0085", "\x1c", "\xff", "\xe2\x82", "e\u0301", "\xf0\x9f\x98\x80", repeat("z", 25)};
  const Strings words = {"a", "mot", "très", "日本", "e\u0301", "\xf0\x9f\x98\x80", "\x7f", repeat("z", 12)};
  std::mt19937 rng(60);
  for (int i = 0; i < 2000; ++i) {
    std::string text;
    for (int n = static_cast<int>(rng() % 70); n > 0; --n) text += pieces[rng() % pieces.size()];
    ASSERT_EQ(label(text), plain_label(text)) << ::testing::PrintToString(text);
  }
  for (int i = 0; i < 4000; ++i) {
    std::string text;
    for (int n = 1 + static_cast<int>(rng() % 30); n > 0; --n) {
      text += words[rng() % words.size()];
      text += rng() % 25 == 0 ? pieces[rng() % pieces.size()] : " ";
    }
    if (rng() % 2) text.pop_back();  // most end with a word
    ASSERT_EQ(label(text), plain_label(text)) << ::testing::PrintToString(text);
  }
}

TEST_F(GraphViewTest, AnEmptyGraphHasNoNodesAndNoEdges) {
  EXPECT_EQ(build_text(std::nullopt, 500), R"({"nodes": [], "edges": []})");
  put_memory("a", "t", live_meta("p"));
  EXPECT_EQ(build_text("other", 500), R"({"nodes": [], "edges": []})");
}

TEST_F(GraphViewTest, NodesAreTheNewestLiveMemoriesWithTheirDefaults) {
  put_memory("a", "Ligne un\n\nligne  deux", live_meta("p", {{"created_at", "2026-01-02"},
                                                               {"tags", Json::array({"x"})}}));
  put_memory("b", "archivé", live_meta("p", {{"created_at", "2026-01-09"}, {"archived", true}}));
  put_memory("c", "sans date", live_meta("q"));
  Json bare = {{"archived", false}};
  put_memory("d", "nu", bare);
  put_memory("e", "même date", live_meta("p", {{"created_at", "2026-01-02"}}));

  const Json graph = graph_of(std::nullopt, 500);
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
  EXPECT_EQ(ids_of(graph_of("p", 1)["nodes"]), Strings{"e"});
  EXPECT_EQ(graph_of(std::nullopt, 0)["nodes"], Json::array());
}

TEST_F(GraphViewTest, ImportedValuesOfAnyTypeNeverBreakTheGraph) {
  put_memory("a", "t", {{"archived", false}, {"project", 7}, {"tags", "pas une liste"},
                        {"created_at", 12}, {"importance", "haute"}});
  put_memory("b", "t", {{"archived", false}, {"project", 7}, {"tags", Json::array({1, nullptr})}});
  const Json graph = graph_of(std::nullopt, 10);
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

// The linking rule read plainly, pair by pair: the words of a node are the tokens of its content
// and tags; candidates are the project-and-tag pairs then the rare-word pairs, each in pair
// order, taken heaviest first (a stable sort) while both ends have room.
Json plain_edges(const Json& nodes) {
  const auto text = [](const Json& v) { return v.is_string() ? v.get<std::string>() : v.is_null() ? "" : json_text(v); };
  const std::size_t n = nodes.size();
  std::vector<std::set<std::string>> words(n), tags(n);
  std::map<std::string, std::size_t> holders;
  for (std::size_t i = 0; i < n; ++i) {
    std::string source = text(nodes[i]["content"]) + " ";
    bool first = true;
    for (const Json& tag : nodes[i]["tags"]) {
      source += (first ? "" : " ") + text(tag);
      first = false;
      tags[i].insert(text(tag));
    }
    for (const std::string& word : vault::text::tokens(source)) words[i].insert(word);
    for (const std::string& word : words[i]) ++holders[word];
  }
  const std::size_t ceiling = std::max<std::size_t>(2, n / 10);
  const auto rare = [&](const std::string& word) {
    const std::size_t held = holders[word];
    return held >= 2 && held <= ceiling && text::length(word) >= RARE_WORD_MIN_LETTERS &&
           !std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  struct Candidate {
    double weight;
    std::size_t a, b;
  };
  std::vector<Candidate> candidates;
  for (std::size_t a = 0; a < n; ++a)
    for (std::size_t b = a + 1; b < n; ++b) {
      const std::string project = text(nodes[a]["project"]);
      const bool shared_tag = std::any_of(tags[a].begin(), tags[a].end(), [&](const std::string& t) { return tags[b].contains(t); });
      if (!project.empty() && project == text(nodes[b]["project"]) && shared_tag) candidates.push_back({FORCE_PROJECT_TAG, a, b});
    }
  for (std::size_t a = 0; a < n; ++a)
    for (std::size_t b = a + 1; b < n; ++b) {
      std::size_t shared = 0;
      bool long_one = false;
      for (const std::string& word : words[a])
        if (words[b].contains(word) && rare(word)) {
          ++shared;
          long_one = long_one || text::length(word) >= LONE_WORD_MIN_LETTERS;
        }
      if (shared >= MIN_SHARED_RARE_WORDS || long_one)
        candidates.push_back({FORCE_RARE_WORDS + 0.1 * static_cast<double>(shared), a, b});
    }
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& x, const Candidate& y) { return x.weight > y.weight; });
  std::vector<std::size_t> degree(n, 0);
  std::set<std::pair<std::size_t, std::size_t>> taken;
  Json out = Json::array();
  for (const Candidate& c : candidates) {
    if (degree[c.a] >= MAX_EDGES_PER_NODE || degree[c.b] >= MAX_EDGES_PER_NODE || !taken.insert({c.a, c.b}).second) continue;
    ++degree[c.a];
    ++degree[c.b];
    out.push_back({{"source", nodes[c.a]["id"]}, {"target", nodes[c.b]["id"]}});
  }
  return out;
}

// The graph's reply reads the words of its contents from the index's text search instead of
// tokenising them again, and counts shared words over an inverted index: its edges must be
// those of the plain rule, on texts whose words go through every step of the tokeniser (case, accents,
// combining marks, stop words, digits, broken UTF-8, words glued by punctuation), and after
// another writer rewrote some texts.
TEST_F(GraphViewTest, EdgesFromTheIndexTermsAreThoseOfThePlainRule) {
  Strings pieces = {"Migration", "migrations", "serveur", "SERVEURS", "réunion", "reunion",
                    "e\u0301te\u0301", "été", "le", "des", "2026", "v2", "chat-chien", "l'équipe",
                    "Œuvre", "ﬁchier", "budget,", "\xc3", "sauvegarde\xff", "qzbrkt", "qzcrkt",
                    "bibliothèque", "x"};
  // Enough other words that most are rare among the nodes, some of them long.
  const Strings syllables = {"ra", "bé", "LU", "tion", "qu", "ment", "aïs"};
  for (std::size_t k = 0; k < 300; ++k)
    pieces.push_back(syllables[k % 7] + syllables[k / 7 % 7] + syllables[k / 49 % 7]);
  std::mt19937 rng(3213);
  const auto text = [&](int words) {
    std::string out;
    for (int w = 0; w < words; ++w) out += (w ? " " : "") + pieces[rng() % pieces.size()];
    return out;
  };
  const auto tags = [&] {
    Json list = Json::array();
    for (int t = static_cast<int>(rng() % 3); t > 0; --t) list.push_back(text(1 + static_cast<int>(rng() % 2)));
    return list;
  };
  const Strings projects = {"alpha", "beta", ""};
  for (int i = 0; i < 240; ++i) {
    put_memory("m" + std::to_string(i), text(3 + static_cast<int>(rng() % 12)),
               live_meta(projects[rng() % projects.size()],
                         {{"tags", tags()}, {"created_at", "2026-01-01T00:00:" + std::to_string(10 + i % 50)}}));
  }
  const auto expect_tokenised_edges = [](const std::string& when) {
    const Json graph = Json::parse(build_text(std::nullopt, 200));
    ASSERT_EQ(graph["nodes"].size(), 200u) << when;
    const std::string plain = json_text(plain_edges(graph["nodes"]));
    EXPECT_EQ(json_text(graph["edges"]), plain) << when;
    EXPECT_EQ(json_text(edges(graph["nodes"])), plain) << when;
    // The store is dense enough that the degree cap and both kinds of link decide edges.
    std::map<std::string, std::size_t> degree;
    for (const Json& edge : graph["edges"]) {
      ++degree[edge["source"].get<std::string>()];
      ++degree[edge["target"].get<std::string>()];
    }
    EXPECT_TRUE(std::any_of(degree.begin(), degree.end(), [](const auto& d) { return d.second == MAX_EDGES_PER_NODE; })) << when;
  };
  expect_tokenised_edges("own writes");

  store::SqliteCollection other("memories", config::db_path());
  store::Records rewritten{.ids = {}, .documents = std::vector<std::optional<std::string>>{}};
  for (int i = 0; i < 240; i += 3) {
    rewritten.ids.push_back("m" + std::to_string(i));
    rewritten.documents->push_back(text(3 + static_cast<int>(rng() % 12)));
  }
  other.update(rewritten);
  expect_tokenised_edges("after another writer");
}

// Shared rare words are counted for a node against all later ones at once, 64 nodes a step for
// words held by many: the edges of random node sets must be those of the plain rule, over sizes
// about those steps, with words held by two nodes up to the rarity ceiling, short and long ones,
// words repeated in a text, near copies sharing more than ten words, tags of a project, and
// enough candidates that nodes reach the degree cap before the lightest pairs.
TEST(GraphEdgeTest, EdgesOfRandomNodeSetsAreThoseOfThePlainRule) {
  const Strings syllables = {"ka", "ro", "mi", "tu", "lé", "va", "zo", "pi"};
  Strings vocabulary;  // two to five syllables: four to ten letters, some long enough to link alone
  for (std::size_t k = 0; vocabulary.size() < 600; ++k) {
    std::string word = "q";
    for (std::size_t rest = k, parts = 2 + k % 4; parts > 0; --parts, rest /= 8) word += syllables[rest % 8];
    vocabulary.push_back(word);
  }
  std::mt19937 rng(5071);
  // Ranks drawn log-uniformly: a few words held by many nodes, most by few.
  const auto word = [&] {
    const double u = std::uniform_real_distribution<double>()(rng);
    return vocabulary[std::min(vocabulary.size() - 1, static_cast<std::size_t>(std::exp(u * std::log(600.0))) - 1)];
  };
  const Strings projects = {"alpha", "beta", "gamma", ""};
  std::size_t capped = 0;
  for (const std::size_t size : {1, 2, 17, 63, 64, 65, 129, 200, 257}) {
    Json nodes = Json::array();
    for (std::size_t i = 0; i < size; ++i) {
      std::string content;
      if (i > 0 && rng() % 8 == 0) {
        content = nodes[rng() % i]["content"].get<std::string>() + " " + word();  // a near copy
      } else {
        for (int w = 3 + static_cast<int>(rng() % 14); w > 0; --w) content += word() + " ";
      }
      Json tags = Json::array();
      for (int t = static_cast<int>(rng() % 3); t > 0; --t) tags.push_back("t" + std::to_string(rng() % 6));
      nodes.push_back(node("n" + std::to_string(i), content, projects[rng() % projects.size()], tags));
    }
    SCOPED_TRACE(size);
    const Json got = edges(nodes);
    ASSERT_EQ(json_text(got), json_text(plain_edges(nodes)));
    std::map<std::string, std::size_t> degree;
    for (const Json& edge : got) {
      ++degree[edge["source"].get<std::string>()];
      ++degree[edge["target"].get<std::string>()];
    }
    capped += static_cast<std::size_t>(std::count_if(degree.begin(), degree.end(), [](const auto& d) { return d.second == MAX_EDGES_PER_NODE; }));
  }
  EXPECT_GT(capped, 100u);
}

// The graph read plainly: every live row of the project read whole, the `limit` newest by their
// stored creation text (anything else counts as "") then id, both descending; each node from its
// whole decoded metadata, a key absent or null taking its default; edges by the plain rule.
Json plain_graph(const std::optional<std::string>& project, std::int64_t limit) {
  const Json rows = db::collection->get({.where = helpers::build_where(project.value_or(""), "", true)});
  struct Dated {
    std::string created;
    Json node;
  };
  std::vector<Dated> dated;
  for (std::size_t i = 0; i < rows["ids"].size(); ++i) {
    const Json& stored = rows["metadatas"][i];
    const Json meta = helpers::deserialize_meta(stored);
    const auto given_or = [&](const char* key, Json fallback) {
      const auto found = meta.find(key);
      return found != meta.end() && !found->is_null() ? *found : fallback;
    };
    const std::string content = rows["documents"][i].is_string() ? rows["documents"][i].get<std::string>() : "";
    const Json tags = given_or("tags", Json::array());
    Json node = Json::object();
    node["id"] = rows["ids"][i];
    node["label"] = label(content);
    node["content"] = content;
    node["project"] = given_or("project", "");
    node["tags"] = tags.is_array() ? tags : Json::array();
    node["importance"] = given_or("importance", 5);
    node["type"] = given_or("type", "");
    node["created_at"] = given_or("created_at", "");
    const auto created = stored.find("created_at");
    dated.push_back({created != stored.end() && created->is_string() ? created->get<std::string>() : "",
                     std::move(node)});
  }
  std::sort(dated.begin(), dated.end(), [](const Dated& a, const Dated& b) {
    return a.created != b.created ? a.created > b.created
                                  : a.node["id"].get<std::string>() > b.node["id"].get<std::string>();
  });
  Json nodes = Json::array();
  for (std::size_t i = 0; i < std::min(dated.size(), static_cast<std::size_t>(std::max<std::int64_t>(limit, 0))); ++i)
    nodes.push_back(dated[i].node);
  Json edges = plain_edges(nodes);
  return {{"nodes", std::move(nodes)}, {"edges", std::move(edges)}};
}

// The reply is written straight as text from the index's columns and single decoded keys; it
// must be, byte for byte, the value tree built from each memory's whole decoded metadata,
// whatever the stored values: odd UTF-8 and white space in texts, values of other types,
// list texts where a text is expected, missing and null keys.
TEST_F(GraphViewTest, TheTextReplyIsTheValueTreeWrittenOut) {
  const std::vector<std::string> words = {"Réunion", "budget", "serveur", "qzbrkt", "qzcrkt", "\xff",
                                          "\xe2\x82", "e\u0301te\u0301", "ﬁchier", "\"cité\"", "a\\b",
                                          "\t", "\n\n", "  ", "\u00a0", "\u2028", "日本", "x"};
  const std::vector<Json> projects = {"alpha", "beta", "", 7, nullptr, "[1, 2]", " [\"p\"]", "[cassé", true};
  const std::vector<Json> tag_values = {Json::array({"x", "y"}), Json::array({"y"}), "pas une liste",
                                        nullptr, Json::array({1, nullptr, "x"}), Json::array(),
                                        Json::array({Json::array({"a"})}), "[\"x\",\"z\"]",
                                        Json::array({"é\xff", "tab\t", "\"q\""})};
  const std::vector<Json> importances = {5, 7, 2.5, "haute", nullptr, 1e20, -3};
  const std::vector<Json> types = {"note", "bug", 3, "[\"t\"]", nullptr};
  // Dates of one day tie, so that ids decide; a long date is not held beside the rows.
  const std::vector<Json> dates = {"2026-01-02", "2026-01-02", "2026-03-01T10:00:00+00:00", 12, nullptr, "",
                                   "2026-03-01T10:00:00.000000001+00:00", "[\"2026-04-01\"]"};
  std::vector<std::string> pieces = words;  // and made-up words, rare enough to link memories
  const Strings syllables = {"ra", "bé", "LU", "tion", "qu", "ment"};
  for (std::size_t k = 0; k < 150; ++k) pieces.push_back(syllables[k % 6] + syllables[k / 6 % 6] + syllables[k / 36 % 6]);
  std::mt19937 rng(4113);
  const auto pick = [&](const auto& list) { return list[rng() % list.size()]; };
  for (int i = 0; i < 150; ++i) {
    std::string text;
    for (int w = static_cast<int>(rng() % 40); w > 0; --w) text += pick(pieces) + (rng() % 3 ? " " : "");
    Json meta = {{"archived", rng() % 8 == 0}};
    for (const auto& [key, values] : std::vector<std::pair<std::string, const std::vector<Json>*>>{
             {"project", &projects}, {"tags", &tag_values}, {"importance", &importances},
             {"type", &types}, {"created_at", &dates}}) {
      if (rng() % 6 != 0) meta[key] = pick(*values);  // else the key is missing
    }
    put_memory("m" + std::to_string(i), text, meta);
  }
  for (const std::optional<std::string>& project : {std::optional<std::string>(), std::optional<std::string>("alpha")}) {
    for (const std::int64_t limit : {0, 1, 40, 2000}) {
      SCOPED_TRACE(project.value_or("every project") + ", limit " + std::to_string(limit));
      EXPECT_EQ(build_text(project, limit), json_text(plain_graph(project, limit)));
    }
  }
  // The store is varied enough that the comparison covers nodes and edges of every kind.
  const Json graph = plain_graph(std::nullopt, 2000);
  EXPECT_GT(graph["nodes"].size(), 100u);
  EXPECT_GT(graph["edges"].size(), 50u);
}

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
