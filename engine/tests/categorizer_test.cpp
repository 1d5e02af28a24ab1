/*
 * Checks the keyword classifier from the bottom up: scores per category, the classification built
 * from them, technology tags, the fit of a text to a user's project, and the proposal of a new
 * project. The inputs are literal French texts, so expected values follow from the keyword lists
 * and weights; a change to either shows up here as a changed number.
 */
#include "olmex_core/tools/categorizer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace olmex::categorizer {
namespace {

using Strings = std::vector<std::string>;

int score_of(std::string_view text, std::string_view category) {
  for (const auto& [name, score] : score_categories(text)) {
    if (name == category) return score;
  }
  // Differs from a score of 0: the cases below that expect 0 also require the category to be
  // listed.
  return -1;
}

TEST(CategorizerTest, KeywordsScoreByWordPhraseAndRepeatedListing) {
  struct Case {
    const char* text;
    const char* category;
    int score;
  };
  // One point per listing of a word and two for a phrase: "Intelligence artificielle" gives 2 and
  // "docker" 1, hence 3.
  const std::vector<Case> cases = {
      {"Un marathon à vélo ?", "sport", 2},
      {"Marathons", "sport", 0},                         // whole words only
      {"natation le matin", "sport", 2},                 // listed twice, counts twice
      {"Le LOYER est payé", "finance", 2},               // listed twice, lowered
      {"Le bien être au travail", "sante", 2},           // a phrase weighs 2
      {"Le bien-être au travail", "sante", 0},           // the hyphenated keyword never matches
      {"Intelligence artificielle et docker", "tech", 3},
      {"MÉDECIN et sommeil", "sante", 2},                // accented capitals lowered
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(score_of(c.text, c.category), c.score);
  }
}

TEST(CategorizerTest, ClassifyContentPicksTheMainSecondaryAndRelatedCategories) {
  struct Case {
    const char* text;
    Classification expected;
  };
  // In the second case sport gets 4 (marathon 1, vélo 1, natation 2) against 2 for santé. Related
  // categories fill the secondary list only when they are not there yet.
  const std::vector<Case> cases = {
      {"rien à voir", {"global", {}, {}}},
      // sport wins; santé scores 2 so it is secondary already, and is not repeated.
      {"Marathon, vélo et natation ; médecin et sommeil", {"sport", {"sante"}, {}}},
      // finance alone: its related category comes after.
      {"budget facture", {"finance", {"projets"}, {}}},
      // tech scores 2 (serveur, linux); projets scores 1, below what a secondary category needs.
      {"un sprint sur le serveur linux", {"tech", {}, {"linux"}}},
      {"santé", {"sante", {"sport", "perso"}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(classify_content(c.text), c.expected);
  }
}

TEST(CategorizerTest, TagsAreTechnologyWordsFoundAnywhereAtMostFive) {
  // "docker" is found inside "Dockerfile": tags match parts of words, unlike the scores.
  EXPECT_EQ(extract_tags("Dockerfile sous Linux avec Ollama"), (Strings{"linux", "docker", "ollama"}));
  // The order is that of the tag list, not of the text: linux comes last here and first in the
  // result. Seven words match, and nginx and postgres fall beyond the five.
  EXPECT_EQ(extract_tags("rust python react pytorch nginx postgres linux"),
            (Strings{"linux", "python", "rust", "react", "pytorch"}));
  EXPECT_EQ(extract_tags("rien"), Strings{});
}

TEST(CategorizerTest, ProjectScoresCountTheNameItsWordsAndTheDescription) {
  // 6 for the whole name, whose underscore matches a space in the text, and 2 for each of its two
  // words.
  EXPECT_EQ(score_against_project("le site-web de maison bleue", "maison_bleue", ""), 6 + 2 + 2);
  EXPECT_EQ(score_against_project("la maison", "maison-bleue", ""), 2);
  // Description words count 1 each, and the second "piano" adds nothing.
  EXPECT_EQ(score_against_project("piano et solfège, piano", "musique", "Cours de piano solfège"), 2);
  EXPECT_EQ(score_against_project("rien", "abc", "un deux"), 0);
}

TEST(CategorizerTest, ClassifyWithProjectsPrefersAFittingProjectOfTheUser) {
  const Json projects = Json::array({{{"name", "tech"}, {"description", "serveur docker"}},
                                     {{"name", "olmex"}, {"description", "mémoire locale"}},
                                     {{"name", "jardin"}, {"description", "potager tomates"}}});
  EXPECT_EQ(classify_with_projects("Olmex tourne sous docker", projects),
            (Classification{"olmex", {}, {"docker"}}));
  // "tech" is generic: its description never wins; jardin scores 1 only.
  EXPECT_EQ(classify_with_projects("serveur docker et tomates", projects),
            classify_content("serveur docker et tomates"));
  // Projects that are not a list are ignored and the plain classification is returned.
  EXPECT_EQ(classify_with_projects("x", Json("not a list")), classify_content("x"));
}

TEST(CategorizerTest, AProjectIsProposedOnceThreeUnfiledMemoriesShareATopic) {
  const Json three = Json::array({{{"content", "Acheté du Bitcoin"}},
                                  {{"content", "La bourse baisse"}},
                                  {{"content", "Guitare le soir"}},
                                  {{"content", "forex et crypto"}},
                                  "not a memory"});
  // The count is of memories, not keywords: the one with both forex and crypto counts once, the
  // guitar belongs to another topic, and the string entry is passed over.
  EXPECT_EQ(maybe_auto_create_neuron(Json::array(), three),
            (Json{{"name", "trading"},
                  {"description", "Trading, bourse, crypto, stratégies d'investissement financier"},
                  {"triggered_by", 3}}));
  // A project that already has the topic's name prevents the proposal.
  EXPECT_EQ(maybe_auto_create_neuron(Json::array({{{"name", "trading"}}}), three), std::nullopt);
  EXPECT_EQ(maybe_auto_create_neuron(Json::array(), Json::array({{{"content", "piano"}}})), std::nullopt);
}

TEST(CategorizerTest, DefaultProjectsAreKnownByName) {
  EXPECT_TRUE(is_default_project("global"));
  EXPECT_TRUE(is_default_project("projets"));
  // The comparison is case-sensitive.
  EXPECT_FALSE(is_default_project("Global"));
  EXPECT_EQ(DEFAULT_PROJECTS.size(), 7u);
}

}  // namespace
}  // namespace olmex::categorizer
