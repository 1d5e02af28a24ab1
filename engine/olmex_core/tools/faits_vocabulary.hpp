#pragma once
// The fixed word lists of fact reading. Every word is written without accents and matched
// against text that has been through `faits::sans_accents`. Read-only after start; safe to share.

#include <map>
#include <set>
#include <string_view>
#include <vector>

namespace olmex::faits::vocabulaire {

using Mots = std::set<std::string_view, std::less<>>;
template <class V>
using Table = std::map<std::string_view, V, std::less<>>;

extern const Table<long long> NOMBRES;           // number words, French and English
extern const Table<long long> MULTIPLICATEURS;   // cent, mille, million and their kin
extern const Mots LIAISONS;                      // joining words skipped in amounts in words
extern const Table<std::string_view> DEVISES;    // currency words and signs -> code
extern const Table<std::string_view> UNITES;     // duration unit words -> normal unit
extern const Table<int> MOIS;                    // month names -> month number

extern const Mots JAMAIS_NOMS;                   // capitalised words never taken as names
extern const Mots NOTES_CRIEES;                  // shouted notes, never names
extern const Mots NEGATIONS;
extern const Mots CONDITIONS;

extern const std::vector<std::string_view> MARQUEURS_ANNULATION;
extern const std::vector<std::string_view> MARQUEURS_PROPOSITION;
// Decision markers found anywhere; `MARQUEUR_DECISION_DEBUT` counts only at the text's start.
extern const std::vector<std::string_view> MARQUEURS_DECISION;
extern const std::string_view MARQUEUR_DECISION_DEBUT;

extern const Mots VIDES;            // stop words
extern const Mots HORS_SUJET;       // words never taken as subject terms
extern const Mots RACINES_FORTES;   // roots that weigh double in subject overlap

}  // namespace olmex::faits::vocabulaire
