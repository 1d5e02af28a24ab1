#pragma once
// Reading a memory's text as a statement of fact, in French or English, by fixed rules: the
// values it carries, the status of the statement and the terms of its subject. Touches no
// storage and no model. Every function is pure and safe to call from any thread; the patterns
// behind them are compiled once per process and shared read-only.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "olmex_core/tools/faits_vocabulary.hpp"

namespace olmex::faits {

// One value found in a text.
struct Valeur {
  std::string nature;  // "montant", "pourcentage", "duree", "date" or "nom"
  std::string norme;   // normal form: equal for two ways of writing one value
  std::string brut;    // the text exactly as matched
  bool operator==(const Valeur&) const = default;
};

// Status of a statement: "cancel", "proposal", "decision", or none.
using Statut = std::optional<std::string>;

// Stop words: ignored by subject terms and by the word roots of the AI view.
inline const vocabulaire::Mots& VIDES = vocabulaire::VIDES;

// `text` after Unicode NFKD with every combining mark dropped; U+2019 becomes "'", U+00A0 and
// U+202F become spaces. Case is kept. Invalid UTF-8 is first repaired.
std::string sans_accents(std::string_view text);

// `text` in lower case, code point by code point; a code point whose lower case takes another
// number of bytes in UTF-8 is kept as it is, so offsets found in the result hold in `text`.
std::string minuscules(std::string_view text);

// The words of `text`: maximal runs of letters and digits of any script, "_" and the code
// points of `joints`, in text order, as views into `text`.
std::vector<std::string_view> mots(std::string_view text, std::string_view joints = {});

// The current UTC year.
int annee_courante();

// The values of `text`: amounts, then percentages, durations, dates, proper names, each kind in
// the order found. Dates without a year take `reference_year`, the current UTC year when none.
std::vector<Valeur> extraire_valeurs(std::string_view text,
                                     std::optional<int> reference_year = std::nullopt);

// The status that `text` states, or none.
Statut classer_statut(std::string_view text);

// The roots (first six letters) of the words that name the subject of `text`.
std::set<std::string> termes_sujet(std::string_view text);

// Weighted overlap of the subject terms of two texts, from 0 to 1; 0 when either has none.
double meme_sujet(std::string_view a, std::string_view b);

}  // namespace olmex::faits
