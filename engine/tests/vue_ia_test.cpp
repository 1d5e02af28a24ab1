/*
 * Pins down how texts are split into sentences, reduced to word roots and cut to excerpts, and how
 * memory maps and whole search replies are slimmed with them. Fixtures supply filler sentences and
 * one full memory map, so a test can hide a single matching sentence or override a few fields.
 * Expected strings are exact, spaces and ellipses included. The nested maps of EnJsonAllege are
 * compared with what compacter returns, so their content is only as right as the Compacter test
 * makes it.
 */
#include "olmex_core/tools/vue_ia.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "olmex_core/base/text.hpp"

namespace olmex::vue_ia {
namespace {

using Strings = std::vector<std::string>;

// Keys come out in the map's own iteration order, so comparing with a list checks the order of
// fields as well as their presence.
Strings keys_of(const Json& map) {
  Strings out;
  for (auto it = map.begin(); it != map.end(); ++it) out.push_back(it.key());
  return out;
}

// A sentence of about `n` characters about nothing the tests ask for.
std::string filler(int i, std::size_t n = 80) {
  // Padding goes in steps of four and overshoots a little: for i = 1, 28 characters grow to 80 and
  // the period makes 81; with n = 50 the result has 53.
  std::string s = "Phrase numero " + std::to_string(i) + " sans rapport";
  while (s.size() < n) s += " bla";
  return s + ".";
}

// A memory output map as search returns it.
Json memory(const std::string& id, const std::string& content, Json extra = Json::object()) {
  Json m = {{"id", id},
            {"content", content},
            {"type", "note"},
            {"project", "maison"},
            {"tags", Json::array()},
            {"importance", 5},
            {"created_at", "2026-03-01T10:00:00+00:00"},
            {"spoken_at", "dimanche 1 mars 2026 à 11h00"},
            {"updated_at", "2026-03-02T10:00:00+00:00"},
            {"content_updated_at", ""},
            {"last_accessed_at", ""},
            {"related_ids", Json::array({"x"})},
            {"archived", false},
            {"semantic_score", 0.9},
            {"hybrid_score", 0.8}};
  m.update(extra);
  return m;
}

TEST(Phrases, SplitAfterPunctuationAndAtLineBreaks) {
  // Punctuation splits only when white space follows, so "Trois?Quatre" stays in one piece, and
  // the run of line breaks yields no empty sentence.
  EXPECT_EQ(phrases("Un. Deux ! Trois?Quatre ; cinq\n\n\r\nsix.  "),
            (Strings{"Un.", "Deux !", "Trois?Quatre ;", "cinq", "six."}));
  EXPECT_EQ(phrases("3.5 kg; fin"), (Strings{"3.5 kg;", "fin"}));
  EXPECT_TRUE(phrases(" \n \n").empty());
}

TEST(Racines, FiveCharacterRootsWithoutAccentsOrStopWords) {
  // "9h" leaves no root while "42b" does; "Déménageurs" loses its accents before being cut to
  // "demen".
  EXPECT_EQ(racines("Les Déménageurs arrivent à 9h, avec le camion 42b."),
            (std::set<std::string>{"42b", "arriv", "camio", "demen"}));
}

TEST(Extrait, KeepsTheTitleAndTheSentencesThatMatchTheQuestion) {
  Strings parts;
  for (int i = 1; i <= 10; ++i) parts.push_back(filler(i));
  parts[6] = "Le plombier Korvel viendra mardi.";
  std::string text;
  for (const std::string& p : parts) text += (text.empty() ? "" : " ") + p;

  // Only the seventh sentence shares a root with the question. The first is kept as the title, the
  // inner ellipsis stands for the five sentences skipped between them, the last for the three
  // after.
  EXPECT_EQ(extrait(text, "quand vient le plombier ?"),
            parts[0] + " … " + parts[6] + " …");
  // Text that fits comes back whole.
  EXPECT_EQ(extrait("Court.", "plombier"), "Court.");

  // No root in the question: sentences in text order while they fit.
  const std::string plain = extrait(text, "");
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(plain.rfind(parts[0] + " " + parts[1] + " " + parts[2], 0), 0u);
  EXPECT_LE(text::length(plain), BUDGET_EXTRAIT + 2);
  // Four bytes: one for the space, three for the ellipsis in UTF-8. These two code points are also
  // the margin allowed over the budget above.
  EXPECT_EQ(plain.substr(plain.size() - 4), " …");

  // Roots found nowhere: the first following sentence that fits, then stop.
  EXPECT_EQ(extrait(text, "aquarium"), parts[0] + " " + parts[1] + " …");
}

TEST(Extrait, CutsALongTitleOrASentencelessTextByCodePoints) {
  const std::string title = std::string(598, 'e') + "  " + std::string(100, 'f') + ". Suite.";
  // The title alone uses up the excerpt, so the matching "Suite." is left out, and the spaces at
  // the cut go before the ellipsis is added.
  EXPECT_EQ(extrait(title, "suite"), std::string(598, 'e') + "…");
  std::string accents;
  for (int i = 0; i < 700; ++i) accents += "é";
  const std::string out = extrait(accents, "", 600);
  // 600 characters kept plus the ellipsis. Each é takes two bytes, so cutting by bytes would give
  // another count.
  EXPECT_EQ(text::length(out), 601u);
  EXPECT_TRUE(text::is_valid_utf8(out));
}

TEST(Fenetres, PacksSentencesAndKeepsTheBestWindows) {
  const std::string text = "Titre du texte. " + filler(1, 50) + " " + filler(2, 50) +
                           " Le plombier viendra. " + filler(3, 50);
  // The sentences have 15, 53, 53, 20 and 53 characters. No two neighbours fit in 60 together (15
  // + 1 + 53 is 69), so each gets its own window.
  const Strings all = fenetres(text, "", 60, 10);
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0], "Titre du texte.");
  const Strings best = fenetres(text, "plombier", 60, 2);
  // The first window keeps its place without a match; the other place goes to the window holding
  // the root.
  EXPECT_EQ(best, (Strings{all[0], all[3]}));
  EXPECT_EQ(fenetres(text, "aquarium", 60, 2, true), (Strings{all[0]}));
  // A sentence that opens a window is cut to twice the budget.
  EXPECT_EQ(text::length(fenetres(std::string(500, 'z'), "", 60, 3)[0]), 120u);
}

TEST(Compacter, KeepsWhatHelpsToAnswerInOrder) {
  const Json compact = compacter(memory("a", "Texte", {{"etat", "en_vigueur"},
                                                       {"confidence", "high"},
                                                       {"content_updated_at",
                                                        "2026-03-05T08:00:00+00:00"}}));
  EXPECT_EQ(compact, (Json{{"id", "a"},
                           {"content", "Texte"},
                           {"type", "note"},
                           {"project", "maison"},
                           {"tags", Json::array()},
                           {"date", "2026-03-05"},
                           {"etat", "en_vigueur"},
                           {"confidence", "high"}}));
  const Json bare = compacter(memory("b", "Texte", {{"project", ""}, {"type", nullptr}}));
  EXPECT_EQ(keys_of(bare), (Strings{"id", "content", "tags", "date"}));
  // With content_updated_at empty the day comes from created_at, not from updated_at, which would
  // give 2026-03-02.
  EXPECT_EQ(bare["date"], "2026-03-01");
  EXPECT_EQ(compacter(memory("c", "court", {{"truncated", true}}))["truncated"], true);
}

TEST(VueRecherche, FirstThreeWholeTheOthersExcerptedWithLinksAndNotes) {
  Json results = Json::array();
  std::string long_text;
  for (int i = 0; i < 13; ++i) long_text += filler(i) + " ";
  // The 13 sentences make 1069 characters. A text short enough to fit an excerpt would come back
  // whole and the truncation checks below would fail.
  ASSERT_GE(text::length(long_text), 1000u);
  for (int i = 0; i < 5; ++i) results.push_back(memory("r" + std::to_string(i), long_text));
  Json neighbours = Json::array();
  for (int i = 0; i < 4; ++i) neighbours.push_back(memory("n" + std::to_string(i), long_text));
  const Json reply = {{"results", results},
                      {"graph_neighbors", neighbours},
                      {"total_searched", 10},
                      {"scoring", "hybrid"},
                      {"no_reliable_result", false},
                      {"couverture", "trouve"},
                      {"retrieval_level", "max"}};
  const Json view = vue_recherche(reply, "question");
  // graph_neighbors comes out as liens, the search statistics are dropped and the reminder closes
  // the map.
  EXPECT_EQ(keys_of(view), (Strings{"results", "liens", "couverture", "rappel"}));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(view["results"][i]["content"], long_text);
    EXPECT_FALSE(view["results"][i].contains("truncated"));
  }
  for (int i = 3; i < 5; ++i) {
    EXPECT_LE(text::length(view["results"][i]["content"].get<std::string>()), 602u);
    EXPECT_EQ(view["results"][i]["truncated"], true);
  }
  ASSERT_EQ(view["liens"].size(), 3u);
  EXPECT_EQ(keys_of(view["liens"][0]), (Strings{"id", "extrait", "date"}));
  EXPECT_LE(text::length(view["liens"][0]["extrait"].get<std::string>()), 162u);
  EXPECT_EQ(view["rappel"], RAPPEL_ENREGISTREMENT);
}

TEST(VueRecherche, ValuesWithoutResultsComeBackUnchanged) {
  const Json busy = {{"error", "Serveur occupé, réessayez dans quelques secondes."},
                     {"retry_after_seconds", 5}};
  EXPECT_EQ(vue_recherche(busy), busy);
  EXPECT_EQ(vue_recherche(Json("texte")), Json("texte"));
  // An empty neighbour list leaves no liens key, yet the reminder is added, unlike for the values
  // above that hold no results at all.
  const Json empty = vue_recherche({{"results", Json::array()}, {"graph_neighbors", Json::array()}});
  EXPECT_EQ(keys_of(empty), (Strings{"results", "rappel"}));
}

TEST(EnJsonAllege, CompactsMemoryMapsAnywhereAndLeavesTheRest) {
  const Json value = {{"status", "stored"},
                      {"memories", {memory("a", "un")}},
                      {"nested", {{"m", memory("b", "deux")}}},
                      {"plan", {{"id", "p1"}, {"content", "pas un souvenir"}}}};
  const Json out = Json::parse(en_json_allege(value));
  EXPECT_EQ(out["memories"][0], compacter(memory("a", "un")));
  EXPECT_EQ(out["nested"]["m"], compacter(memory("b", "deux")));
  // An id and a content are not enough to count as a memory, so this map keeps its fields
  // untouched.
  EXPECT_EQ(out["plan"], value["plan"]);
  EXPECT_EQ(out["status"], "stored");
}

TEST(EnJson, CompactUtf8AndNullForNonFiniteNumbers) {
  const Json value = {{"a", std::numeric_limits<double>::quiet_NaN()},
                      {"b", "déjà"},
                      {"c", {1, std::numeric_limits<double>::infinity()}},
                      {"d", std::string("x\xff")}};
  // JSON has no NaN or infinity, so both become null, inside lists too. The lone byte FF is not
  // valid UTF-8 and turns into U+FFFD, bytes EF BF BD.
  EXPECT_EQ(en_json(value), "{\"a\":null,\"b\":\"déjà\",\"c\":[1,null],\"d\":\"x\xEF\xBF\xBD\"}");
}

TEST(RappelPour, AskChoosesTheAskFirstReminder) {
  EXPECT_EQ(rappel_pour("ask"), RAPPEL_DEMANDER);
  // The mode is compared with its case, so "Ask" gets the same reminder as no mode.
  for (const auto mode : {std::optional<std::string_view>(), std::optional<std::string_view>("auto"),
                          std::optional<std::string_view>("Ask")}) {
    EXPECT_EQ(rappel_pour(mode), RAPPEL_ENREGISTREMENT);
  }
}

}  // namespace
}  // namespace olmex::vue_ia
