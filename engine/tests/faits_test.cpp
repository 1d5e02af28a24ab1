/*
 * Checks the reading of facts from short French and English texts: typed values in a normalised
 * form, the status a text expresses, and the roots that make up its subject. Tables pin the
 * results on top of the lower layers, which fold accents, lower the case and split words. The two
 * folding functions are also compared on random texts with slow reference versions written here.
 * The last groups cover long repetitive texts, the comparison of subjects and concurrent calls.
 */
#include "olmex_core/tools/faits.hpp"

#include <utf8proc.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "olmex_core/base/text.hpp"

namespace olmex::faits {
namespace {

using Attendu = std::vector<std::pair<std::string, std::string>>;  // (nature, norme)

// Drops the raw text of each value and keeps the order. The fixed default year makes dates without
// a year predictable; passing nullopt hands the choice of year to the function under test.
Attendu lu(const std::string& texte, std::optional<int> annee = 2026) {
  Attendu out;
  for (const Valeur& v : extraire_valeurs(texte, annee)) out.emplace_back(v.nature, v.norme);
  return out;
}

TEST(SansAccents, DropsMarksAndNormalisesSpacesAndApostrophes) {
  // The result can have another byte length than the input: a no-break space shrinks from two
  // bytes to one, while the broken byte \xff grows into the three bytes of the replacement
  // character. Offsets into the folded text therefore do not apply to the original.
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

// The folding as the whole text through the Unicode library, and the lower case code point by
// code point: what the fast paths over ASCII must give back byte for byte.
std::string sans_accents_entier(std::string_view text) {
  // Repairing comes first because utf8proc_map fails on invalid UTF-8 instead of replacing it.
  const std::string propre = olmex::text::repair_utf8(text);
  utf8proc_uint8_t* sortie = nullptr;
  const auto n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(propre.data()),
                   static_cast<utf8proc_ssize_t>(propre.size()), &sortie,
                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPAT |
                                                  UTF8PROC_DECOMPOSE | UTF8PROC_STRIPMARK));
  // A negative result is an error code and not a length, so it must be tested before the
  // conversion to size_t below.
  if (n < 0) throw std::runtime_error(utf8proc_errmsg(n));
  // utf8proc_map allocates the output with malloc and leaves it to the caller. Taking ownership
  // before the string is built frees it even if that construction throws.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> garde(sortie, &std::free);
  std::string out(reinterpret_cast<const char*>(sortie), static_cast<std::size_t>(n));
  // Done after the mapping, since the curly apostrophe has no compatibility decomposition and
  // comes through unchanged.
  for (const auto& [de, vers] : {std::pair<std::string, std::string>{"\u2019", "'"},
                                 {"\u00a0", " "},
                                 {"\u202f", " "}}) {
    // The search resumes after the replacement, so the loop moves forward through the text and
    // ends.
    for (auto at = out.find(de); at != std::string::npos; at = out.find(de, at + vers.size())) {
      out.replace(at, de.size(), vers);
    }
  }
  return out;
}

std::string minuscules_par_code(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t fin = olmex::text::next_code_point(text, i);
    // An invalid sequence leaves cp at -1, which encodes to zero bytes; the test below then copies
    // the original bytes as they are.
    utf8proc_int32_t cp = -1;
    utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                     static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    utf8proc_uint8_t buf[4];
    const auto n = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    // The lower case is accepted when it takes as many bytes as the original. U+1E9E takes three
    // bytes and its lower case ß two, so it stays as it is and positions remain valid in both
    // texts.
    if (n > 0 && static_cast<std::size_t>(n) == fin - i) {
      out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    } else {
      out.append(text.substr(i, fin - i));
    }
    i = fin;
  }
  return out;
}

TEST(SansAccents, FoldsRandomTextsAsTheWholeTextThroughTheLibrary) {
  // ASCII beside accents precomposed and combining (a mark right after ASCII, marks of two
  // classes in a row), compatibility forms, the replaced spaces and apostrophe, other scripts
  // and broken sequences.
  const std::vector<std::string> pieces = {
      "a",      "Z",      "7",      " ",      "'",      "-",      "\n",     "é",
      "É",      "\u0301", "\u0323", "\u0345", "ﬁ",      "\u2019", "\u00a0", "\u202f",
      "한",     "\u2126", "\u1e9e", "\u0130", "ǅ",      "①",      "\u0f73", "€",
      "\xff",   "\xc3",   "\xe2\x80", "\xed\xa0\x80", "Ⅻ",  "\u212b", "ὢ",     "\u0344"};
  // A fixed seed, so that a failing text can be met again by running the test again.
  std::mt19937 rng(20261218);
  std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(0, 40);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    for (int k = length(rng); k > 0; --k) text += pieces[piece(rng)];
    ASSERT_EQ(sans_accents(text), sans_accents_entier(text)) << text;
    ASSERT_EQ(minuscules(text), minuscules_par_code(text)) << text;
    // The folded text is lowered as well: it has lost its marks and broken bytes, so it offers
    // longer ASCII stretches than the raw mixture.
    const std::string plie = sans_accents(text);
    ASSERT_EQ(minuscules(plie), minuscules_par_code(plie)) << plie;
  }
}

TEST(Mots, RunsOfLettersDigitsAndJoints) {
  using Liste = std::vector<std::string_view>;
  // Without a second argument, apostrophe and hyphen separate words, while the underscore belongs
  // to them.
  EXPECT_EQ(mots("Projet_Été 2026, l\u2019équipe-A"),
            (Liste{"Projet_Été", "2026", "l", "équipe", "A"}));
  // The second argument lists the characters that may join two parts of a word, the straight and
  // the curly apostrophe among them. The results are views, so the text has to outlive them, as a
  // literal does.
  EXPECT_EQ(mots("l\u2019équipe-A d'ici", "'\u2019-"), (Liste{"l\u2019équipe-A", "d'ici"}));
  EXPECT_EQ(mots(""), Liste{});
}

TEST(Minuscules, KeepsByteLengths) {
  EXPECT_EQ(minuscules("RÉUNION Été"), "réunion été");
  EXPECT_EQ(minuscules("\u1e9e"), "\u1e9e");  // its lower case is shorter in UTF-8
}

// Values are grouped by kind, amounts first and names last, whatever their place in the text;
// inside a kind they follow the text. Something that looks like a value but is impossible, such as
// 31/02 or month 13, gives nothing.
TEST(ExtraireValeurs, Table) {
  struct Cas {
    std::string texte;
    Attendu attendu;
  };
  // A separator followed by three digits marks thousands unless the group before it is 0: "1,125
  // k€" is 1125 × 1000 = 1125000, but "0,125 k€" is 0.125 × 1000 = 125. Other decimals are kept to
  // two places, so 3.14159 becomes 3.14. A bare "50k" is read as euros. In words, "deux mille cinq
  // cents" is 2 × 1000 + 5 × 100 = 2500.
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
  // The raw text is the matched stretch as it stands. With the sign in front, the space after the
  // last digit belongs to it and is not trimmed.
  EXPECT_EQ(v[0], (Valeur{"montant", "1200 EUR", "€ 1 200 "}));
  EXPECT_EQ(v[1], (Valeur{"montant", "50000 EUR", "50k"}));
  // The normalised name is in lower case for comparison, while the raw one keeps its capital for
  // display.
  EXPECT_EQ(v[2], (Valeur{"nom", "korvel", "Korvel"}));
}

TEST(ExtraireValeurs, DateWithoutYearTakesTheCurrentYearByDefault) {
  // A calendar date is built from whole days, hence the rounding down of the current time.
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
  // Ends in "123 1234 €". The final run of four digits cannot be a group of thousands, so the
  // amount is 1234 and the long series before it is not part of it.
  const std::string groupes = repeter(" 123", "4 €");
  // The closing "x" stands between the number words and the currency, so a long candidate fails at
  // its very end, the costly place for a matcher that retries.
  const std::string lettres = repeter("cent-", "x euros");
  const std::string mots = repeter("un ", "x euros");
  const auto debut = std::chrono::steady_clock::now();
  EXPECT_TRUE(lu(tirets).empty());
  EXPECT_EQ(lu(groupes), (Attendu{{"montant", "1234 EUR"}}));
  EXPECT_TRUE(lu(lettres).empty());
  EXPECT_TRUE(lu(mots).empty());
  EXPECT_TRUE(termes_sujet(tirets).empty());
  EXPECT_EQ(classer_statut(repeter("on pourrait ", "")), "proposal");
  // One generous bound for the calls above together: it tells linear from quadratic growth without
  // depending on the speed of the machine. The steady clock is not moved by changes of the system
  // time.
  EXPECT_LT(std::chrono::steady_clock::now() - debut, std::chrono::seconds(5));
}

TEST(ClasserStatut, ManyOverlappingMarkers) {
  // Proposals that each hold a decision word, many times over: each decision is checked
  // against the proposals around it (the time it takes is measured by the search benchmark).
  std::string texte;
  while (texte.size() < 100'000) texte += "price to be confirmed, ";
  EXPECT_EQ(classer_statut(texte), "proposal");
  // The later marker decides: one "validé" after thousands of proposals gives a decision, and the
  // same word in front of them does not.
  EXPECT_EQ(classer_statut(texte + "validé"), "decision");
  EXPECT_EQ(classer_statut("validé, " + texte), "proposal");
}

TEST(ClasserStatut, Table) {
  // A negated cancellation is ignored, but a second one that is not negated still counts. Between
  // decision and proposal the last marker wins, so "Maybe 900 €, finally 950 €" is a decision.
  // "ok" counts at the start of the text or after a comma, and not in "c'est ok". No marker gives
  // nullopt.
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
  // Roots are folded and cut to six letters: "hébergement" gives "heberg", and "passe" stays
  // whole. Amounts, dates, number words, proper names and status words such as "validé" do not
  // belong to the subject, since they are what changes between two versions of a fact.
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
  // The amounts differ and one text has articles, but the roots are the same, which gives the full
  // score.
  EXPECT_DOUBLE_EQ(meme_sujet("Loyer de l'appartement : 900 €", "loyer appartement 950 €"), 1.0);
  EXPECT_DOUBLE_EQ(meme_sujet("loyer appartement cuisine", "loyer salon"), 2.0 / 5.0);
  EXPECT_DOUBLE_EQ(meme_sujet("loyer appartement", "budget du stand"), 0.0);
  // A text without roots scores zero against another, and not the undefined result of dividing by
  // an empty total.
  EXPECT_DOUBLE_EQ(meme_sujet("", "loyer"), 0.0);
}

TEST(Faits, SharedPatternsAcrossThreads) {
  const std::string texte = "Devis Korvel : 1 200 € le 5 mai, puis on part sur 1.350 €";
  // Computed once before the threads start and then only read by them.
  const auto attendu = extraire_valeurs(texte, 2026);
  std::vector<std::thread> fils;
  // One counter per thread: distinct elements of a vector<int> can be written at the same time
  // without a lock.
  std::vector<int> justes(4, 0);
  for (int f = 0; f < 4; ++f) {
    // The index is captured by value because the loop variable changes while the threads run.
    fils.emplace_back([&, f] {
      for (int i = 0; i < 200; ++i) {
        justes[f] +=
            extraire_valeurs(texte, 2026) == attendu && classer_statut(texte) == "decision";
      }
    });
  }
  // Joining comes before the counters are read, and a thread that is still joinable when destroyed
  // ends the program.
  for (auto& t : fils) t.join();
  EXPECT_EQ(justes, std::vector<int>(4, 200));
}

}  // namespace
}  // namespace olmex::faits
