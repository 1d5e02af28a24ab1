#include "olmex_core/tools/faits.hpp"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace olmex::faits {
namespace {

using Attendu = std::vector<std::pair<std::string, std::string>>;  // (nature, norme)

Attendu lu(const std::string& texte, std::optional<int> annee = 2026) {
  Attendu out;
  for (const Valeur& v : extraire_valeurs(texte, annee)) out.emplace_back(v.nature, v.norme);
  return out;
}

TEST(SansAccents, DropsMarksAndNormalisesSpacesAndApostrophes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Été à Noël", "Ete a Noel"},
      {"l\u2019équipe", "l'equipe"},
      {"1\u00a0200\u202f€", "1 200 €"},
      {"ﬁn", "fin"},  // compatibility decomposition
      {"Çà ET là", "Ca ET la"},
      {"", ""},
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},
  };
  for (const auto& [texte, attendu] : cases) EXPECT_EQ(sans_accents(texte), attendu) << texte;
}

TEST(Mots, RunsOfLettersDigitsAndJoints) {
  using Liste = std::vector<std::string_view>;
  EXPECT_EQ(mots("Projet_Été 2026, l\u2019équipe-A"),
            (Liste{"Projet_Été", "2026", "l", "équipe", "A"}));
  EXPECT_EQ(mots("l\u2019équipe-A d'ici", "'\u2019-"), (Liste{"l\u2019équipe-A", "d'ici"}));
  EXPECT_EQ(mots(""), Liste{});
}

TEST(Minuscules, KeepsByteLengths) {
  EXPECT_EQ(minuscules("RÉUNION Été"), "réunion été");
  EXPECT_EQ(minuscules("\u1e9e"), "\u1e9e");  // its lower case is shorter in UTF-8
}

TEST(ExtraireValeurs, Table) {
  struct Cas {
    std::string texte;
    Attendu attendu;
  };
  const std::vector<Cas> cases = {
      // amounts by sign, by currency after, bare thousands
      {"Loyer passé de 1 200 € à 1.350 € par mois",
       {{"montant", "1200 EUR"}, {"montant", "1350 EUR"}}},
      {"$2.5M", {{"montant", "2500000 USD"}}},
      {"budget 50k", {{"montant", "50000 EUR"}}},
      {"budget 50k€", {{"montant", "50000 EUR"}}},
      {"budget 50k EUR", {{"montant", "50000 EUR"}}},
      {"prix 12,5 dollars", {{"montant", "12.5 USD"}}},
      {"prix 1.234,56 £", {{"montant", "1234.56 GBP"}}},
      {"prix 19.999 euros", {{"montant", "19999 EUR"}}},
      {"prix 3.14159 euros", {{"montant", "3.14 EUR"}}},
      {"ref X-50k et A50 €", {}},  // preceded by a hyphen or a letter
      // amounts in words
      {"deux mille cinq cents euros", {{"montant", "2500 EUR"}}},
      {"vingt et un dollars", {{"montant", "21 USD"}}},
      {"two hundred and five pounds", {{"montant", "205 GBP"}}},
      {"trois millions d'euros", {}},  // "d'" stands between the words and the currency
      {"zero euro", {}},
      // four times twenty
      {"quatre-vingt euros", {{"montant", "80 EUR"}}},
      {"quatre-vingts euros", {{"montant", "80 EUR"}}},
      {"quatre-vingt-dix euros", {{"montant", "90 EUR"}}},
      {"quatre-vingt-dix-neuf euros", {{"montant", "99 EUR"}}},
      {"quatre mille euros", {{"montant", "4000 EUR"}}},
      {"soixante-dix euros", {{"montant", "70 EUR"}}},
      // a leading "0" group is never thousands
      {"0,125 k€", {{"montant", "125 EUR"}}},
      {"0.125 k€", {{"montant", "125 EUR"}}},
      {"1,125 k€", {{"montant", "1125000 EUR"}}},
      {"taux 0,125 %", {{"pourcentage", "0.12 %"}}},
      // percentages and durations
      {"hausse de 12,5 %", {{"pourcentage", "12.5 %"}}},
      {"hausse de 20%", {{"pourcentage", "20 %"}}},
      {"en 3 jours", {{"duree", "3 jours"}}},
      {"pour 1 an", {{"duree", "1 an"}}},
      {"for 6 months", {{"duree", "6 mois"}}},
      {"pour 2 annees", {{"duree", "2 ans"}}},
      {"pour 1 semaine ou 01 day", {{"duree", "1 semaine"}, {"duree", "1 jour"}}},
      // dates
      {"le 5 mai", {{"date", "2026-05-05"}}},
      {"le 1er janvier 2027", {{"date", "2027-01-01"}}},
      {"on the 3rd of june", {{"date", "2026-06-03"}}},
      {"due May 5th, 2027", {{"date", "2027-05-05"}}},
      {"due march 9", {{"date", "2026-03-09"}}},
      {"le 31/02", {}},
      {"le 12/05/00", {{"date", "2000-05-12"}}},
      {"le 12/05/24", {{"date", "2024-05-12"}}},
      {"le 1/13/2026", {}},
      {"version 1/2/3/4", {}},
      {"le 29 fevrier 2028", {{"date", "2028-02-29"}}},
      {"le 29 fevrier 2027", {}},
      // proper names
      {"Rendez-vous avec Korvel. Marlo confirme.", {{"nom", "korvel"}}},
      {"voir avec\nKorvel demain", {}},
      {"voir  \t Korvel: Marlo", {{"nom", "korvel"}}},
      {"chez ABCD et ABCDEF", {{"nom", "abcd"}}},
      {"chez Le TODO et la Facture", {}},
      {"chez D'Arvan, Jean-Pierre et Al", {{"nom", "d'arvan"}, {"nom", "jean-pierre"}}},
      {"chez Korvel2 et Sélène", {{"nom", "selene"}}},
      {"chez 'Korvel' et Marlo- ou Jean-Pierre'-2",
       {{"nom", "korvel"}, {"nom", "marlo"}, {"nom", "jean-pierre"}}},
      {"chez 'Al'", {}},
      // order of kinds
      {"Le 5 mai, Korvel passe a 20 % et 300 €",
       {{"montant", "300 EUR"},
        {"pourcentage", "20 %"},
        {"date", "2026-05-05"},
        {"nom", "korvel"}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(lu(c.texte), c.attendu) << c.texte;
}

TEST(ExtraireValeurs, KeepsTheRawText) {
  const std::vector<Valeur> v = extraire_valeurs("Loyer : € 1 200 puis 50k, Korvel", 2026);
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0], (Valeur{"montant", "1200 EUR", "€ 1 200 "}));
  EXPECT_EQ(v[1], (Valeur{"montant", "50000 EUR", "50k"}));
  EXPECT_EQ(v[2], (Valeur{"nom", "korvel", "Korvel"}));
}

TEST(ExtraireValeurs, DateWithoutYearTakesTheCurrentYearByDefault) {
  const auto jours = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  const int annee = static_cast<int>(std::chrono::year_month_day{jours}.year());
  EXPECT_EQ(lu("le 5 mai", std::nullopt), (Attendu{{"date", std::to_string(annee) + "-05-05"}}));
}

TEST(ExtraireValeurs, LongHostileTextsStayLinear) {
  // Texts of 20,000 characters on which a backtracking reading would grow with the square of
  // the length or overflow the matcher's stack.
  const auto repeter = [](std::string_view motif, std::string_view fin) {
    std::string s;
    while (s.size() < 20000) s += motif;
    return s += fin;
  };
  const std::string tirets = repeter("A-", "A5");
  const std::string groupes = repeter(" 123", "4 €");
  const std::string lettres = repeter("cent-", "x euros");
  const std::string mots = repeter("un ", "x euros");
  const auto debut = std::chrono::steady_clock::now();
  EXPECT_TRUE(lu(tirets).empty());
  EXPECT_EQ(lu(groupes), (Attendu{{"montant", "1234 EUR"}}));
  EXPECT_TRUE(lu(lettres).empty());
  EXPECT_TRUE(lu(mots).empty());
  EXPECT_TRUE(termes_sujet(tirets).empty());
  EXPECT_EQ(classer_statut(repeter("on pourrait ", "")), "proposal");
  EXPECT_LT(std::chrono::steady_clock::now() - debut, std::chrono::seconds(5));
}

TEST(ClasserStatut, ManyOverlappingMarkers) {
  // Proposals that each hold a decision word, many times over: each decision is checked
  // against the proposals around it (the time it takes is measured by the search benchmark).
  std::string texte;
  while (texte.size() < 100'000) texte += "price to be confirmed, ";
  EXPECT_EQ(classer_statut(texte), "proposal");
  EXPECT_EQ(classer_statut(texte + "validé"), "decision");
  EXPECT_EQ(classer_statut("validé, " + texte), "proposal");
}

TEST(ClasserStatut, Table) {
  const std::vector<std::pair<std::string, Statut>> cases = {
      {"On a annulé la réunion", "cancel"},
      {"on n'a pas annulé", std::nullopt},
      {"on n'a pas annulé, mais le salon est abandonné", "cancel"},
      {"The event was called off", "cancel"},
      {"Devis reçu, on part sur 900 €", "decision"},
      {"On part sur 900 €, devis à suivre", "proposal"},
      {"si on valide", "proposal"},
      {"pas encore validé", "proposal"},
      {"validé", "decision"},
      {"Price to be confirmed", "proposal"},  // "confirmed" lies inside the proposal
      {"Pour le traiteur, ok pour moi", "decision"},
      {"  OK, on y va", "decision"},
      {"c'est ok", std::nullopt},
      {"Je propose 900 €", "proposal"},
      {"Maybe 900 €, finally 950 €", "decision"},
      {"Finalement 950 €, peut-être 990 €", "proposal"},
      {"Loyer de 900 €", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [texte, attendu] : cases) EXPECT_EQ(classer_statut(texte), attendu) << texte;
}

TEST(TermesSujet, Table) {
  using Racines = std::set<std::string>;
  const std::vector<std::pair<std::string, Racines>> cases = {
      {"Le loyer de l'appartement passe à 900 €", {"loyer", "appart", "passe"}},
      {"Contrat signé avec Korvel pour le stand", {"contra", "stand"}},
      {"Contrat signé avec 'Korvel' pour le stand", {"contra", "stand"}},
      {"Réunion le 5 mai: devis validé", {"reunio"}},
      {"Budget hébergement 2026, deux mille euros", {"budget", "heberg"}},
      {"", {}},
  };
  for (const auto& [texte, attendu] : cases) EXPECT_EQ(termes_sujet(texte), attendu) << texte;
}

TEST(MemeSujet, WeighsStrongRootsDouble) {
  EXPECT_DOUBLE_EQ(meme_sujet("Loyer de l'appartement : 900 €", "loyer appartement 950 €"), 1.0);
  EXPECT_DOUBLE_EQ(meme_sujet("loyer appartement cuisine", "loyer salon"), 2.0 / 5.0);
  EXPECT_DOUBLE_EQ(meme_sujet("loyer appartement", "budget du stand"), 0.0);
  EXPECT_DOUBLE_EQ(meme_sujet("", "loyer"), 0.0);
}

TEST(Faits, SharedPatternsAcrossThreads) {
  const std::string texte = "Devis Korvel : 1 200 € le 5 mai, puis on part sur 1.350 €";
  const auto attendu = extraire_valeurs(texte, 2026);
  std::vector<std::thread> fils;
  std::vector<int> justes(4, 0);
  for (int f = 0; f < 4; ++f) {
    fils.emplace_back([&, f] {
      for (int i = 0; i < 200; ++i) {
        justes[f] +=
            extraire_valeurs(texte, 2026) == attendu && classer_statut(texte) == "decision";
      }
    });
  }
  for (auto& t : fils) t.join();
  EXPECT_EQ(justes, std::vector<int>(4, 200));
}

}  // namespace
}  // namespace olmex::faits
