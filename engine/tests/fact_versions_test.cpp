/*
 * Exercises the resolution of facts that several memories state differently: which one holds,
 * which are pending and which are replaced. A memory is a Json map, and Lu reads one into its
 * project, status, values, names and terms. frequences and poids_termes turn a set of readings
 * into weights, proximite scores a pair with them, and resoudre groups the linked memories,
 * reorders the list and describes the groups in faits. ajouter_remplacants works on a list too,
 * and appends the replacers it lacks through a reader passed in. Switches and thresholds come from
 * a shared configuration, so tests that change it do so through ConfigPinned.
 */
#include "olmex_core/tools/versions.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "olmex_core/base/config.hpp"

namespace olmex::versions {
namespace {

// A short memory map: id, text, project, creation time, and optional extra keys.
Json memoire(const std::string& id, const std::string& texte, const std::string& date,
             Json extra = Json::object(), const std::string& projet = "maison") {
  Json m = {{"id", id}, {"content", texte}, {"project", projet}, {"created_at", date}};
  // Extra keys are written last, so an extra entry that bears the name of a base key replaces the
  // base value.
  for (auto it = extra.begin(); it != extra.end(); ++it) m[it.key()] = it.value();
  return m;
}

// Keeps the order of the list, which is what the callers compare. Each memory must hold a string
// under "id", since the lookup on a const map cannot add a missing key.
std::vector<std::string> ids(const std::vector<Json>& ms) {
  std::vector<std::string> out;
  for (const Json& m : ms) out.push_back(m["id"].get<std::string>());
  return out;
}

// "id:etat" for every memory, "id" alone when it has none.
std::vector<std::string> etats(const std::vector<Json>& ms) {
  std::vector<std::string> out;
  for (const Json& m : ms) {
    std::string e = m["id"].get<std::string>();
    // A memory outside any group has no "etat" key, so its bare id in an expected list also
    // asserts that resolution left it unmarked.
    if (m.contains("etat")) e += ":" + m["etat"].get<std::string>();
    out.push_back(e);
  }
  return out;
}

// Shape of one version inside a summary. The value is the text as written, such as "950 €", and
// the date is cut to the day: a memory rewritten at 2026-05-01T08:00:00+00:00 is expected here as
// "2026-05-01".
Json entree(const std::string& id, const std::string& valeur, const std::string& date) {
  return {{"id", id}, {"valeur", valeur}, {"date", date}};
}

// Pins the engine configuration for one test and puts the former one back.
class ConfigPinned {
 public:
  // The member initialiser runs before the body, so the configuration in force is saved before the
  // new one replaces it. Swapping the two steps would save the new one and lose the former.
  explicit ConfigPinned(config::Config c) : before_(config::current()) {
    config::install(std::move(c));
  }
  // Runs on every way out of the scope, including the early return of a failed ASSERT, so a
  // failing test does not leave its settings to the next one. Nested pins unwind in reverse order
  // and end on the outermost saved value.
  ~ConfigPinned() { config::install(before_); }

 private:
  // Held by value: a reference to the current configuration could show the newly installed one by
  // the time the destructor needs the old.
  config::Config before_;
};

// The ids y9 and z9 appear in none of the lists below. A memory marked this way must count as
// replaced on the strength of the field alone, without its replacer being present.
const Json kRemplaceParY = {{"superseded_by", "y9"}};
const Json kRemplaceParZ = {{"superseded_by", "z9"}};

// Two of these texts differ in the amount alone, so they share their subject roots and their kind
// of value and link without a declared status. loyer(900) gives "Loyer appartement : 900 € par
// mois", which is 34 characters long.
std::string loyer(int montant) {
  return "Loyer appartement : " + std::to_string(montant) + " € par mois";
}

// The summary of the rent pair below: "b" (950 €, March) holds over "a" (900 €, January).
const Json kLoyerBSurA =
    Json::array({{{"statut", "decide"},
                  {"en_vigueur", entree("b", "950 €", "2026-03-01")},
                  {"en_attente", Json::array()},
                  {"remplaces", Json::array({entree("a", "900 €", "2026-01-10")})},
                  {"sujet", "loyer appartement"}}});

// Each row checks two results of one call: the order of the memories with their etat, and the
// complete summaries. The summaries are compared as whole Json values, so an additional key fails
// a row; "propositions", for instance, is expected in the "non_decide" rows and absent from the
// others.
TEST(Resoudre, FixtureTable) {
  struct Cas {
    std::string nom;
    std::vector<Json> memoires;
    // Positions from this one on cannot start a group, but they can join one. With a limit of 5, a
    // pair at positions 5 and 6 stays as it was, while a pair at positions 1 and 6 is brought
    // together at position 1. The list is not cut: both rows still return seven memories.
    std::size_t limite;
    // A group takes the place of its earliest member in the list. Inside it comes the version that
    // holds, then the pending proposals, then the replaced versions from newest to oldest, as in
    // d, p2, p1.
    std::vector<std::string> attendu;  // ids in order, with their etat
    // "en_vigueur" is null when no version holds, either because the group has proposals alone or
    // because its members are all superseded. "sujet" is made of whole words from the text,
    // "appartement" and not the root "appart".
    Json faits;
  };
  const std::string filler = "Penser à arroser les plantes";
  // Neighbouring rows differ by one condition, which locates the rule. "Traiteur : 45 €" and
  // "Traiteur : 48 €" share a single root and stay apart; with "validé" and "retenu" added, the
  // same root links them. "Budget" does not link even with a status on both sides. Of five rents,
  // the four newest form the group and v0 keeps its place without an etat.
  const std::vector<Cas> cases = {
      {"two amounts: the newer holds",
       {memoire("a", loyer(900), "2026-01-10"), memoire("b", loyer(950), "2026-03-01")},
       10,
       {"b:en_vigueur", "a:remplace"},
       kLoyerBSurA},
      {"one shared root without status is not enough",
       {memoire("a", "Loyer appartement : 900 €", "2026-01-10"),
        memoire("c", "Loyer du bureau : 1200 €", "2026-03-01")},
       10,
       {"a", "c"},
       Json::array()},
      {"decision, newer proposal pending, older proposal replaced",
       {memoire("d", "Traiteur du séminaire validé à 45 € par personne", "2026-02-01"),
        memoire("p2", "Traiteur du séminaire : on pourrait passer à 50 € par personne",
                "2026-03-01"),
        memoire("p1", "Traiteur pour le séminaire : devis à 40 € par personne", "2026-01-05")},
       10,
       {"d:en_vigueur", "p2:proposition_non_validee", "p1:remplace"},
       Json::array({{{"statut", "decide"},
                     {"en_vigueur", entree("d", "45 €", "2026-02-01")},
                     {"en_attente", Json::array({entree("p2", "50 €", "2026-03-01")})},
                     {"remplaces", Json::array({entree("p1", "40 €", "2026-01-05")})},
                     {"sujet", "traiteur séminaire personne"}}})},
      {"a newer cancellation",
       {memoire("d", "Stand au salon de Lyon signé : 3 000 €", "2026-01-10"),
        memoire("c", "Stand au salon de Lyon annulé", "2026-02-10")},
       10,
       {"c:annule", "d:remplace"},
       Json::array({{{"statut", "annule"},
                     {"en_vigueur", entree("c", "Lyon", "2026-02-10")},
                     {"en_attente", Json::array()},
                     {"remplaces", Json::array({entree("d", "3 000 €", "2026-01-10")})},
                     {"sujet", "stand salon"}}})},
      {"a lone proposal is a group, a lone statement is not",
       {memoire("s", "Abonnement box internet : 30 € par mois", "2026-01-01"),
        memoire("p", "Peut-être un podcast mensuel à 200 € par épisode", "2026-01-02")},
       10,
       {"s", "p:proposition_non_validee"},
       Json::array({{{"statut", "non_decide"},
                     {"en_vigueur", nullptr},
                     {"propositions", Json::array({entree("p", "200 €", "2026-01-02")})},
                     {"en_attente", Json::array()},
                     {"remplaces", Json::array()},
                     {"sujet", "podcast mensuel épisode"}}})},
      {"every member superseded",
       {memoire("x", "Hébergement du site : 20 € par mois", "2026-01-01", kRemplaceParY),
        memoire("y", "Hébergement du site : 25 € par mois", "2026-02-01", kRemplaceParZ)},
       10,
       {"y:remplace", "x:remplace"},
       Json::array({{{"statut", "remplace"},
                     {"en_vigueur", nullptr},
                     {"en_attente", Json::array()},
                     {"remplaces", Json::array({entree("y", "25 €", "2026-02-01"),
                                                entree("x", "20 €", "2026-01-01")})},
                     {"sujet", "hébergement site"}}})},
      {"proposals only: open ones before replaced ones",
       {memoire("q1", "Option podcast mensuel à 200 €", "2026-03-01", kRemplaceParY),
        memoire("q2", "Option podcast mensuel à 150 €", "2026-01-01")},
       10,
       {"q2:proposition_non_validee", "q1:remplace"},
       Json::array({{{"statut", "non_decide"},
                     {"en_vigueur", nullptr},
                     {"propositions", Json::array({entree("q2", "150 €", "2026-01-01")})},
                     {"en_attente", Json::array()},
                     {"remplaces", Json::array({entree("q1", "200 €", "2026-03-01")})},
                     {"sujet", "podcast mensuel"}}})},
      {"the same subject in two projects",
       {memoire("a", loyer(900), "2026-01-10"),
        memoire("b", loyer(950), "2026-03-01", Json::object(), "bureau")},
       10,
       {"a", "b"},
       Json::array()},
      {"only a generic root shared",
       {memoire("a", "Budget validé : 5 000 €", "2026-01-10"),
        memoire("b", "Budget signé : 7 000 €", "2026-03-01")},
       10,
       {"a", "b"},
       Json::array()},
      {"one rare root links two memories with a status",
       {memoire("a", "Traiteur validé : 45 €", "2026-01-10"),
        memoire("b", "Traiteur retenu : 48 €", "2026-03-01")},
       10,
       {"b:en_vigueur", "a:remplace"},
       Json::array({{{"statut", "decide"},
                     {"en_vigueur", entree("b", "48 €", "2026-03-01")},
                     {"en_attente", Json::array()},
                     {"remplaces", Json::array({entree("a", "45 €", "2026-01-10")})},
                     {"sujet", "traiteur"}}})},
      {"one rare root does not link two memories without status",
       {memoire("a", "Traiteur : 45 €", "2026-01-10"),
        memoire("b", "Traiteur : 48 €", "2026-03-01")},
       10,
       {"a", "b"},
       Json::array()},
      {"five close versions: at most four in a group",
       {memoire("v0", loyer(900), "2026-01-01"), memoire("v1", loyer(910), "2026-01-02"),
        memoire("v2", loyer(920), "2026-01-03"), memoire("v3", loyer(930), "2026-01-04"),
        memoire("v4", loyer(940), "2026-01-05")},
       10,
       {"v0", "v4:en_vigueur", "v3:remplace", "v2:remplace", "v1:remplace"},
       Json::array({{{"statut", "decide"},
                     {"en_vigueur", entree("v4", "940 €", "2026-01-05")},
                     {"en_attente", Json::array()},
                     {"remplaces", Json::array({entree("v3", "930 €", "2026-01-04"),
                                                entree("v2", "920 €", "2026-01-03"),
                                                entree("v1", "910 €", "2026-01-02")})},
                     {"sujet", "loyer appartement"}}})},
      {"a long memory without status or replacement never joins",
       {memoire("a", loyer(900), "2026-01-10"),
        memoire("b", loyer(950) + std::string(400, ' '), "2026-03-01")},
       10,
       {"a", "b"},
       Json::array()},
      {"a long memory that declares its status joins",
       {memoire("a", loyer(900), "2026-01-10"),
        memoire("b", loyer(950) + std::string(400, ' '), "2026-03-01",
                {{"fact_status", "decision"}})},
       10,
       {"b:en_vigueur", "a:remplace"},
       kLoyerBSurA},
      {"a group that starts at the limit stays unresolved",
       {memoire("f0", filler, "2026-01-01"), memoire("f1", filler, "2026-01-01"),
        memoire("f2", filler, "2026-01-01"), memoire("f3", filler, "2026-01-01"),
        memoire("f4", filler, "2026-01-01"), memoire("a", loyer(900), "2026-01-10"),
        memoire("b", loyer(950), "2026-03-01")},
       5,
       {"f0", "f1", "f2", "f3", "f4", "a", "b"},
       Json::array()},
      {"a version beyond the limit is pulled up to its group",
       {memoire("f0", filler, "2026-01-01"), memoire("a", loyer(900), "2026-01-10"),
        memoire("f2", filler, "2026-01-01"), memoire("f3", filler, "2026-01-01"),
        memoire("f4", filler, "2026-01-01"), memoire("f5", filler, "2026-01-01"),
        memoire("b", loyer(950), "2026-03-01")},
       5,
       {"f0", "b:en_vigueur", "a:remplace", "f2", "f3", "f4", "f5"},
       kLoyerBSurA},
      {"the rewritten time counts, not the creation time",
       {memoire("a", loyer(900), "2026-01-10",
                {{"content_updated_at", "2026-05-01T08:00:00+00:00"}}),
        memoire("b", loyer(950), "2026-03-01")},
       10,
       {"a:en_vigueur", "b:remplace"},
       Json::array({{{"statut", "decide"},
                     {"en_vigueur", entree("a", "900 €", "2026-05-01")},
                     {"en_attente", Json::array()},
                     {"remplaces", Json::array({entree("b", "950 €", "2026-03-01")})},
                     {"sujet", "loyer appartement"}}})},
      {"empty list", {}, 10, {}, Json::array()},
  };
  for (const auto& c : cases) {
    // No finder is passed, so the result depends on the list, the limit and the configuration in
    // force.
    const Resolution r = resoudre(c.memoires, c.limite);
    EXPECT_EQ(etats(r.memoires), c.attendu) << c.nom;
    // The conversion turns an empty result into [], which equals the Json::array() of the rows
    // without a group; a null would not be equal to it.
    EXPECT_EQ(Json(r.faits), c.faits) << c.nom << "\n" << Json(r.faits).dump(1);
  }
}

// The project here is also a name that follows "chez" in the text, so without the exclusion it
// would be read as a proper name and shared by every memory of the project.
TEST(Resoudre, ProjectNameIsNeitherANameNorATerm) {
  const std::vector<Json> ms = {
      memoire("a", "Loyer bureau chez Korvel : 900 €", "2026-01-10", Json::object(), "Korvel"),
      memoire("b", "Loyer bureau chez Korvel : 950 €", "2026-03-01", Json::object(), "Korvel")};
  const Lu a(ms[0]);
  EXPECT_TRUE(a.noms.empty());
  // The amount is the one kind of value left once the project's name is gone.
  EXPECT_EQ(a.natures, (std::set<std::string>{"montant"}));
  // The pair still links through its remaining roots, and the newer rent comes first.
  EXPECT_EQ(ids(resoudre(ms, 10).memoires), (std::vector<std::string>{"b", "a"}));
  const Lu projet_en_clair(
      memoire("c", "Loyer bureau : 900 €", "2026-01-10", Json::object(), "bureau"));
  // "bureau" is an ordinary subject word in the other texts; it drops out here because it is the
  // project of this memory.
  EXPECT_EQ(projet_en_clair.termes, (std::set<std::string>{"loyer"}));
}

// The byte \x80 alone is a UTF-8 continuation byte without a lead byte. It sits in the newer
// memory, the one that holds, so that a subject taken from the raw text would carry it along.
TEST(Resoudre, SubjectIsValidTextWhenTheMemoryIsNot) {
  const Resolution r = resoudre({memoire("a", "Loyer appartement\x80 : 900 €", "2026-05-10"),
                                 memoire("b", "Loyer appartement : 950 €", "2026-03-01")},
                                10);
  // An ASSERT, because the lines after it index the first summary and an empty list would be read
  // out of bounds.
  ASSERT_EQ(r.faits.size(), 1u);
  // dump throws on a string that is not valid UTF-8, so this covers the text fields of the summary
  // as well as the subject.
  EXPECT_NO_THROW(Json(r.faits).dump());
  EXPECT_EQ(r.faits[0]["sujet"].get<std::string>(), "loyer appartement");
}

// The first memory carries a fact but nothing else in the list links to it, which is when resoudre
// turns to the finder.
TEST(Resoudre, FinderBringsVersionsOfAnUnlinkedFirstFact) {
  int appels = 0;
  const Chercheur chercheur = [&](const Json& premiere) {
    ++appels;
    EXPECT_EQ(premiere["id"], "a");
    // The answer mixes three situations: the first memory itself, which must not appear twice; a
    // real version z, newer than a; and an unrelated memory n.
    return std::vector<Json>{memoire("a", loyer(900), "2026-01-10"),
                             memoire("z", loyer(990), "2026-04-01"),
                             memoire("n", "Penser à arroser les plantes", "2026-04-01")};
  };
  const std::vector<Json> ms = {memoire("a", loyer(900), "2026-01-10"),
                                memoire("f", "Penser à arroser les plantes", "2026-01-01")};
  const Resolution r = resoudre(ms, 10, std::nullopt, chercheur);
  EXPECT_EQ(appels, 1);
  // What the finder brings joins the end of the list before grouping. So z moves up to the group
  // of a and holds over it, while n, linked to nothing, stays last behind f.
  EXPECT_EQ(etats(r.memoires), (std::vector<std::string>{"z:en_vigueur", "a:remplace", "f", "n"}));
  ASSERT_EQ(r.faits.size(), 1u);
  EXPECT_EQ(r.faits[0]["en_vigueur"]["id"], "z");
}

// Covers three ways to skip the search: the first memory already has a linked version, it carries
// no fact, or there is no first memory at all. One shared counter serves the three calls and must
// still be zero at the end.
TEST(Resoudre, FinderIsNotAskedWhenTheFirstIsLinkedOrCarriesNoFact) {
  int appels = 0;
  const Chercheur chercheur = [&](const Json&) {
    ++appels;
    return std::vector<Json>{};
  };
  resoudre({memoire("a", loyer(900), "2026-01-10"), memoire("b", loyer(950), "2026-03-01")}, 10,
           std::nullopt, chercheur);
  resoudre({memoire("f", "Penser à arroser les plantes", "2026-01-01")}, 10, std::nullopt,
           chercheur);
  resoudre({}, 10, std::nullopt, chercheur);
  EXPECT_EQ(appels, 0);
}

TEST(Resoudre, FinderErrorReachesTheCaller) {
  // The return type is written out because a body that does nothing but throw would be deduced as
  // void, which does not fit what a Chercheur returns.
  const Chercheur chercheur = [](const Json&) -> std::vector<Json> {
    throw std::runtime_error("index indisponible");
  };
  // A single memory with a fact guarantees that the finder is called. Its exception must come out
  // unchanged in type instead of being turned into an unresolved list.
  EXPECT_THROW(resoudre({memoire("a", loyer(900), "2026-01-10")}, 10, std::nullopt, chercheur),
               std::runtime_error);
}

TEST(ResoudreSiActif, SwitchedOffLeavesTheListAlone) {
  config::Config c = config::load({});
  c.FAITS_RESOLUTION = false;
  // The pin needs a name: an unnamed temporary would be destroyed at the end of this statement and
  // restore the former configuration before the call under test.
  ConfigPinned pin(c);
  const std::vector<Json> ms = {memoire("a", loyer(900), "2026-01-10"),
                                memoire("b", loyer(950), "2026-03-01")};
  const Resolution r = resoudre_si_actif(ms, 10);
  // The comparison covers whole maps, so it rules out an added "etat" key as well as a change of
  // order.
  EXPECT_EQ(r.memoires, ms);
  EXPECT_TRUE(r.faits.empty());
}

// Installs nothing, and so relies on resolution being enabled in the configuration that the tests
// start with.
TEST(ResoudreSiActif, SwitchedOnResolves) {
  const Resolution r = resoudre_si_actif(
      {memoire("a", loyer(900), "2026-01-10"), memoire("b", loyer(950), "2026-03-01")}, 10);
  EXPECT_EQ(ids(r.memoires), (std::vector<std::string>{"b", "a"}));
}

// Each configuration blocks the same pair for a different reason: at 20, the 34 characters of the
// text make it a long one without status; at 1.01, the pair is too far apart whatever its score.
TEST(Resoudre, LengthAndThresholdComeFromTheConfiguration) {
  const std::vector<Json> paire = {memoire("a", loyer(900), "2026-01-10"),
                                   memoire("b", loyer(950), "2026-03-01")};
  config::Config court = config::load({});
  court.FAITS_LONGUEUR_MAX = 20;
  config::Config exigeant = config::load({});
  exigeant.FAITS_SEUIL_SUJET = 1.01;  // above any proximity
  for (const config::Config& c : {court, exigeant}) {
    // Declared inside the loop so that each round puts the former configuration back before the
    // next one starts, and before the last check below.
    ConfigPinned pin(c);
    EXPECT_TRUE(resoudre(paire, 10).faits.empty());
  }
  // The pair resolves once the pins are gone, which shows that the empty results above came from
  // the settings and not from the texts.
  EXPECT_EQ(resoudre(paire, 10).faits.size(), 1u);
}

// A memory carries a fact through its status or through a value other than a name. The 400
// trailing spaces make a text long without adding a word, so length is the one difference between
// those rows and the first. An empty "supersedes" list declares nothing.
TEST(Lecture, CarriesAFact) {
  struct Cas {
    Json m;
    bool porte;
  };
  const std::vector<Cas> cases = {
      {memoire("a", loyer(900), "2026-01-01"), true},
      {memoire("a", "Rendez-vous avec Korvel", "2026-01-01"), false},     // a name alone
      {memoire("a", "On part sur le nouveau logo", "2026-01-01"), true},  // a status alone
      {memoire("a", "Penser à arroser les plantes", "2026-01-01"), false},
      // a long text counts only when it declares itself a version
      {memoire("a", loyer(900) + std::string(400, ' '), "2026-01-01"), false},
      {memoire("a", loyer(900) + std::string(400, ' '), "2026-01-01",
               {{"supersedes", Json::array({"x"})}}),
       true},
      {memoire("a", loyer(900) + std::string(400, ' '), "2026-01-01",
               {{"supersedes", Json::array()}}),
       false},
      {Json{{"id", "a"}}, false},
      {Json::object(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(Lu(c.m).porte_un_fait(), c.porte) << c.m.dump();
}

// Everything a reading holds, in one text.
std::string vue(const Lu& lu) {
  // Gathers the fields of a reading so that two readings can be compared as strings, with the
  // whole text shown on a failure. A field added to Lu has to be added here, or the cache test
  // below will not see it go stale.
  Json v = {{"m", lu.m}, {"projet", lu.projet}, {"statut", lu.statut.value_or("-")},
            {"natures", lu.natures}, {"noms", lu.noms}, {"termes", lu.termes},
            {"date", lu.date}, {"fait", lu.porte_un_fait()}};
  // The "valeurs" key appears with the first push_back, so a reading without values has no such
  // key. Three strings in braces make one array per value.
  for (const faits::Valeur& val : lu.valeurs) v["valeurs"].push_back({val.nature, val.norme, val.brut});
  return v.dump();
}

// Compares a reading taken through a shared cache with one computed afresh, after each kind of
// change that a reading depends on. A field that influences the reading but not the cache key
// would show up here as a stale result.
TEST(Lecture, AKeptReadingIsTheReadingOfTheMemoryAsItIsNow) {
  // Static storage lets the lambda of the "text" change use the array without capturing it.
  static const char* const kTextes[] = {
      "Loyer appartement : 900 € par mois", "proposition : budget du salon de 12 000 €",
      "c'est décidé : traiteur Korvel le 3 mars", "annulé : le devis de 40 %",
      "Penser à arroser les plantes", "Réunion de 2 heures avec Maison Dufour"};
  // Each change stands for a write made between two searches; the reading must follow it.
  const std::vector<std::pair<const char*, std::function<void(Json&, std::mt19937&)>>> kChanges = {
      {"text", [](Json& m, std::mt19937& rng) { m["content"] = kTextes[rng() % 6]; }},
      {"project", [](Json& m, std::mt19937&) { m["project"] = "appartement"; }},
      {"status", [](Json& m, std::mt19937&) { m["fact_status"] = "decision"; }},
      {"replaced", [](Json& m, std::mt19937&) { m["superseded_by"] = "z"; }},
      {"replacing", [](Json& m, std::mt19937&) { m["supersedes"] = Json::array({"y"}); }},
      {"date", [](Json& m, std::mt19937&) { m["content_updated_at"] = "2031-02-02"; }},
      {"no year", [](Json& m, std::mt19937&) { m["created_at"] = "hier"; }},
      {"long text", [](Json& m, std::mt19937&) {
         // One word of MAX_TEXTE_GARDE letters plus the tail makes a text longer than that
         // constant, while the rent at its end still has to be read.
         m["content"] = std::string(MAX_TEXTE_GARDE, 'x') + " loyer 950 €";
       }},
  };
  // Shared by all the rounds, with fewer places than the twenty ids they cycle through.
  Lectures gardees(16);
  // The fixed seed makes a failing round come back when the same build runs again.
  std::mt19937 rng(11);
  for (int tour = 0; tour < 300; ++tour) {
    // The month is 1 + rng() % 9, from 1 to 9, so the "0" in front gives a valid two-digit month
    // from "01" to "09".
    Json m = memoire("m" + std::to_string(tour % 20), kTextes[rng() % 6],
                     "2026-0" + std::to_string(1 + rng() % 9) + "-15");
    // Read before the change, so that the cache already holds an answer for the memory when it is
    // modified.
    const Lu avant(m, gardees);
    const auto& [nom, changer] = kChanges[rng() % kChanges.size()];
    SCOPED_TRACE(std::to_string(tour) + " " + nom);
    changer(m, rng);
    // Created anew in each round with room for nothing, so it yields the freshly computed reading
    // that serves as the reference.
    Lectures aucune(0);
    ASSERT_EQ(vue(Lu(m, gardees)), vue(Lu(m, aucune)));
    // The earlier reading must still match the memory it carries: neither the change made to m nor
    // the second pass through the cache may alter what an existing Lu holds.
    ASSERT_EQ(vue(avant), vue(Lu(avant.m, aucune)));
  }
  // The length that makes a memory short enough is part of what a reading depends on.
  const Json courte = memoire("a", loyer(900), "2026-01-10");
  // This puts a reading made under the usual length into the cache. The last check reads the same
  // memory through the same cache with a length of 5, and reusing the first answer would give
  // true.
  EXPECT_TRUE(Lu(courte, gardees).porte_un_fait());
  config::Config c = config::load({});
  c.FAITS_LONGUEUR_MAX = 5;
  ConfigPinned pin(c);
  EXPECT_FALSE(Lu(courte, gardees).porte_un_fait());
}

// With two places, the sequence a, b, a, c, a, b goes so: a and b are computed, a is found again
// and becomes the more recent, c pushes out b, a is found again, and b is computed a second time.
// Dropping the oldest entry instead would push out a when c arrives and give a, b, c, a, b.
TEST(Lecture, TheLeastRecentlyUsedReadingGoesFirst) {
  Lectures gardees(2);
  std::vector<std::string> faites;
  const auto lire = [&](const std::string& cle) {
    // The inner function runs on a miss alone, so faites records the computations and not the
    // requests. The terms are returned as a copy, independent of the entry's life in the cache.
    return gardees.lire(cle, [&] {
      faites.push_back(cle);
      Lecture l;
      l.termes = {cle};
      return l;
    })->termes;
  };
  for (const char* cle : {"a", "b", "a", "c", "a", "b"}) {
    EXPECT_EQ(lire(cle), std::set<std::string>{cle});
  }
  EXPECT_EQ(faites, (std::vector<std::string>{"a", "b", "c", "b"}));
}

// The year comes from the creation time of the memory and not from the clock, so an old memory
// keeps its meaning: "le 5 mai" written in 2024 stays 2024-05-05. The reading keeps the full
// timestamp in date.
TEST(Lecture, DatesWithoutYearTakeTheYearOfTheFact) {
  const Lu lu(memoire("a", "Livraison le 5 mai", "2024-02-01T10:00:00+00:00"));
  ASSERT_EQ(lu.valeurs.size(), 1u);
  EXPECT_EQ(lu.valeurs[0].norme, "2024-05-05");
  EXPECT_EQ(lu.date, "2024-02-01T10:00:00+00:00");
}

TEST(StatutEffectif, DeclaredStatusWinsOverTheText) {
  EXPECT_EQ(statut_effectif(memoire("a", "On a annulé", "", {{"fact_status", "decision"}})),
            "decision");
  EXPECT_EQ(statut_effectif(memoire("a", "On a annulé", "", {{"fact_status", ""}})), "cancel");
  // A map without text or status gives no status instead of an error.
  EXPECT_EQ(statut_effectif(Json::object()), std::nullopt);
}

// Shared roots are not sufficient by themselves: the two kinds of value must meet unless one side
// is a cancellation, and a name present on one side alone on both sides keeps the pair apart. A
// shared name without a shared root does not link either.
TEST(Proximite, Rules) {
  struct Cas {
    std::string nom;
    Json a, b;
    bool lie;
  };
  const std::vector<Cas> cases = {
      {"same subject and value kind", memoire("a", loyer(900), ""), memoire("b", loyer(950), ""),
       true},
      {"no shared value kind", memoire("a", "Loyer appartement : 900 €", ""),
       memoire("b", "Loyer appartement pendant 3 mois", ""), false},
      {"a cancellation needs no shared value kind", memoire("a", "Loyer appartement : 900 €", ""),
       memoire("b", "Loyer appartement annulé", ""), true},
      {"each has a name the other lacks", memoire("a", "Loyer appartement avec Korvel : 900 €", ""),
       memoire("b", "Loyer appartement avec Marlo : 950 €", ""), false},
      {"one shared name alone", memoire("a", "Contrat signé avec Korvel : 900 €", ""),
       memoire("b", "Facture validée pour Korvel : 950 €", ""), false},
  };
  for (const auto& c : cases) {
    // Both readings go into the set from which the counts are made, so that the weights cover the
    // roots of both.
    const std::vector<Lu> lus = {Lu(c.a), Lu(c.b)};
    const Frequences df = frequences(lus);
    const Poids poids = poids_termes(df, lus.size());
    EXPECT_EQ(proximite(lus[0], lus[1], poids, df) > 0, c.lie) << c.nom;
  }
}

// The same two texts are scored twice, first among four memories that share the root "traite",
// then by themselves. At a count of 4 the lone root no longer links; at 2 it does.
TEST(Proximite, ALoneRootTooCommonDoesNotLink) {
  std::vector<Lu> lus;
  for (int i = 0; i < 4; ++i)
    lus.emplace_back(
        memoire("t" + std::to_string(i), "Traiteur retenu : 4" + std::to_string(i) + " €", ""));
  const Frequences df = frequences(lus);
  EXPECT_EQ(df.at("traite"), 4u);
  EXPECT_EQ(proximite(lus[0], lus[1], poids_termes(df, lus.size()), df), 0.0);
  const std::vector<Lu> deux(lus.begin(), lus.begin() + 2);
  // Counts and weights are rebuilt for the smaller set. Reusing those of the four memories would
  // keep the root too common.
  const Frequences df2 = frequences(deux);
  // The two sets of roots are identical, so the ratio is 2w / (w + w), exactly 1 whatever the
  // weight.
  EXPECT_EQ(proximite(deux[0], deux[1], poids_termes(df2, 2), df2), 1.0);
}

TEST(Proximite, WeightedDiceIsSymmetricAndBitEqual) {
  const std::vector<Lu> lus = {
      Lu(memoire("a", "Loyer appartement studio avec Korvel : 900 €", "")),
      Lu(memoire("b", "Loyer appartement cuisine avec Korvel : 950 €", "")),
      Lu(memoire("c", "Loyer du garage : 90 €", ""))};
  const Frequences df = frequences(lus);
  const Poids poids = poids_termes(df, lus.size());
  // The divisor is the number of readings holding the root plus one half: "loyer" is in three of
  // them, giving 3.5, and "appart" in two, giving 2.5. The rarer root weighs more.
  EXPECT_DOUBLE_EQ(poids.at("loyer"), std::log(13 / 3.5));
  EXPECT_DOUBLE_EQ(poids.at("appart"), std::log(13 / 2.5));
  const double wl = poids.at("loyer"), wa = poids.at("appart"), wv = poids.at("studio"),
               wc = poids.at("cuisin");
  // Twice the shared weight over the sum of both sides. The shared name Korvel counts for 1, hence
  // the + 1 above and the + 2 below. With weights of about 1.31, 1.65 and 2.16 for the two
  // unshared roots, this is 7.92 / 12.24, or about 0.65.
  const double attendu = 2 * (wl + wa + 1) / ((wa + wl + wv) + (wa + wc + wl) + 2);
  const double ab = proximite(lus[0], lus[1], poids, df);
  EXPECT_DOUBLE_EQ(ab, attendu);
  // Plain equality and not EXPECT_DOUBLE_EQ, which tolerates small differences. Floating-point
  // sums depend on the order of their terms, so swapping the arguments must not change that order
  // in a way that shows.
  EXPECT_EQ(ab, proximite(lus[1], lus[0], poids, df));
  EXPECT_EQ(ab, proximite(Lu(lus[0].m), Lu(lus[1].m), poids, df));
}

// A stand-in for the memories collection: rows by id, and the ids of every read.
struct FausseCollection {
  std::map<std::string, std::pair<std::string, Json>> lignes;  // id -> (document, metadata)
  // One entry per call, so its size tells how many reads took place and its content what was
  // asked.
  std::vector<std::vector<std::string>> lectures;

  LecteurParIds lecteur() {
    // The function captures this, so the collection must stay alive and in place for as long as
    // the reader is used.
    return [this](const std::vector<std::string>& demandes) {
      lectures.push_back(demandes);
      // The answer is made of three parallel arrays in which one position describes one row.
      Json r = {{"ids", Json::array()}, {"documents", Json::array()}, {"metadatas", Json::array()}};
      for (const std::string& id : demandes) {
        const auto it = lignes.find(id);
        // An unknown id is skipped without leaving a gap, so the answer can be shorter than the
        // request. Rows have to be matched by the returned ids and not by the position of the
        // request.
        if (it == lignes.end()) continue;
        r["ids"].push_back(id);
        r["documents"].push_back(it->second.first);
        r["metadatas"].push_back(it->second.second);
      }
      return r;
    };
  }
};

// Metadata as stored: the tags are a Json array written as text, which has to be parsed on the way
// out. The id and the document are absent because the reader returns them in their own arrays.
Json stockee(bool archive) {
  return {{"type", "note"},
          {"project", "maison"},
          {"tags", "[\"loyer\"]"},
          {"created_at", "2026-03-01"},
          {"archived", archive}};
}

// Nine entries and a limit of 9, so the whole list counts. Five ids are requested in one read, r1
// to r5. The archived r2, r3 without its flag and the deleted r4 fall away, which leaves r1 and r5
// to append.
TEST(AjouterRemplacants, ReadsAtMostFiveMissingReplacersOnce) {
  FausseCollection c;
  for (const char* id : {"r1", "r2", "r3", "r4", "r5", "r6", "r7"}) {
    c.lignes[id] = {std::string("texte ") + id, stockee(false)};
  }
  c.lignes["r2"].second["archived"] = true;
  // A row without the "archived" key is left out just as an archived one is.
  c.lignes["r3"].second.erase("archived");
  c.lignes.erase("r4");  // deleted since
  std::vector<Json> ms;
  for (int i = 1; i <= 7; ++i) {
    ms.push_back(
        memoire("m" + std::to_string(i), "v", "", {{"superseded_by", "r" + std::to_string(i)}}));
  }
  // Names r1 a second time, right after m1. If the repetition took one of the five places, the
  // request would stop at r4.
  ms.insert(ms.begin() + 1, memoire("x", "doublon", "", {{"superseded_by", "r1"}}));
  // Its replacer m1 is already in the list, so this entry names nothing that is missing.
  ms.push_back(memoire("present", "v", "", {{"superseded_by", "m1"}}));

  const std::vector<Json> out = ajouter_remplacants(ms, c.lecteur(), 9);
  ASSERT_EQ(c.lectures.size(), 1u);
  EXPECT_EQ(c.lectures[0], (std::vector<std::string>{"r1", "r2", "r3", "r4", "r5"}));
  ASSERT_EQ(out.size(), ms.size() + 2);
  // Additions go to the end: the entries received keep their order and content.
  EXPECT_TRUE(std::equal(ms.begin(), ms.end(), out.begin()));
  EXPECT_EQ(out[ms.size()]["id"], "r1");
  EXPECT_EQ(out[ms.size()]["content"], "texte r1");
  EXPECT_EQ(out[ms.size()]["tags"], Json::array({"loyer"}));
  // The replacer did not come from a scored search, so it carries no score.
  EXPECT_FALSE(out[ms.size()].contains("semantic_score"));
  EXPECT_EQ(out[ms.size() + 1]["id"], "r5");
}

TEST(AjouterRemplacants, OnlyTheFirstLimitEntriesCount) {
  FausseCollection c;
  c.lignes["r2"] = {"texte", stockee(false)};
  const std::vector<Json> ms = {memoire("m1", "v", ""),
                                memoire("m2", "v", "", {{"superseded_by", "r2"}})};
  // With a limit of 1, m2 lies outside the part considered, and m1 has no replacer. There is
  // nothing to ask for, so no read takes place, not even an empty one.
  EXPECT_EQ(ajouter_remplacants(ms, c.lecteur(), 1), ms);
  EXPECT_TRUE(c.lectures.empty());
  EXPECT_EQ(ajouter_remplacants(ms, c.lecteur(), 2).size(), 3u);
}

TEST(AjouterRemplacants, SwitchedOffReadsNothing) {
  config::Config cfg = config::load({});
  cfg.FAITS_RESOLUTION = false;
  ConfigPinned pin(cfg);
  FausseCollection c;
  c.lignes["r1"] = {"texte", stockee(false)};
  const std::vector<Json> ms = {memoire("m1", "v", "", {{"superseded_by", "r1"}})};
  // The list does name a missing replacer, so it is the switch that prevents the read.
  EXPECT_EQ(ajouter_remplacants(ms, c.lecteur(), 5), ms);
  EXPECT_TRUE(c.lectures.empty());
}

TEST(AjouterRemplacants, ReadErrorReachesTheCaller) {
  // The explicit return type is needed again because the body does nothing but throw.
  const LecteurParIds lecteur = [](const std::vector<std::string>&) -> Json {
    throw std::runtime_error("base verrouillée");
  };
  EXPECT_THROW(ajouter_remplacants({memoire("m1", "v", "", {{"superseded_by", "r1"}})}, lecteur, 5),
               std::runtime_error);
}

}  // namespace
}  // namespace olmex::versions

namespace olmex::versions {
namespace {

// The project's name leaves the subject only where it stands as a word of its own: a short
// name must not cut longer words apart, or the versions of one fact stop grouping.
TEST(ProjectName, OnlyWholeWordOccurrencesLeaveTheSubject) {
  struct Case {
    const char* name;
    const char* text;
    std::set<std::string> present;
    std::set<std::string> absent;
  };
  // The project is "app" in all three rows. It must survive inside "appartement", leave when it
  // stands alone before the colon, and survive after "é": an accented letter is part of the word,
  // so a boundary test limited to ASCII letters would cut "éapp" in two.
  const std::vector<Case> cases = {
      {"inside a word", "Le loyer de l'appartement : 900 €", {"appart", "loyer"}, {}},
      {"as a word", "app : le loyer de l'appartement est de 900 €", {"appart", "loyer"}, {"app"}},
      {"after an accented letter", "éapp loyer : 900 €", {"eapp"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Lu lu(memoire("a", c.text, "2026-01-10", Json::object(), "app"));
    for (const std::string& root : c.present) EXPECT_TRUE(lu.termes.contains(root)) << root;
    for (const std::string& root : c.absent) EXPECT_FALSE(lu.termes.contains(root)) << root;
  }

  // Two rents of the project "app" group as versions of one fact.
  const Resolution r = resoudre({memoire("a", "Loyer appartement : 950 €", "2026-05-10",
                                         Json::object(), "app"),
                                 memoire("b", "Loyer appartement : 900 €", "2026-03-01",
                                         Json::object(), "app")},
                                5);
  ASSERT_EQ(r.faits.size(), 1u);
  // The subject shown keeps "appartement" whole, although it begins with the project's name.
  EXPECT_EQ(r.faits[0]["sujet"].get<std::string>(), "loyer appartement");
}

}  // namespace
}  // namespace olmex::versions
