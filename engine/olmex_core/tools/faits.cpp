#include "olmex_core/tools/faits.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "olmex_core/base/regex.hpp"
#include "olmex_core/base/text.hpp"

namespace olmex::faits {

namespace voc = vocabulaire;

namespace {

// ---------------------------------------------------------------------------------------------
// Code points

// Start of the code point that ends just before byte `i` (i > 0) of valid UTF-8 text.
std::size_t debut_precedent(std::string_view s, std::size_t i) {
  do --i;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80);
  return i;
}

utf8proc_int32_t lire_code(std::string_view s, std::size_t i) {
  utf8proc_int32_t cp = -1;
  utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                   static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  return cp;
}

// A letter or digit of any script, or "_".
bool caractere_de_mot(utf8proc_int32_t cp) {
  return cp == '_' || (cp >= 0 && olmex::text::is_letter_or_digit(static_cast<char32_t>(cp)));
}

bool lettre_ascii(char c) { return c >= 'a' && c <= 'z'; }

// ---------------------------------------------------------------------------------------------
// Patterns

// Not preceded by a word character or a hyphen; at a word start; at a word end.
constexpr std::string_view kLibreAvant = R"((?<![\p{L}\p{N}_\-]))";
constexpr std::string_view kDebutMot = R"((?<![\p{L}\p{N}_]))";
constexpr std::string_view kFinMot = R"((?![\p{L}\p{N}_]))";
// A number: digit groups with thousands separators and an optional decimal part, else digits
// with an optional decimal part. Atomic: what follows a number never makes a shorter reading of
// it match, since a shorter one is always followed by a digit or a separator and a digit.
constexpr std::string_view kNombre =
    R"((?>[0-9]{1,3}(?:[ .,][0-9]{3})+(?:[.,][0-9]+)?(?![0-9])|[0-9]+(?:[.,][0-9]+)?))";

std::string echapper(std::string_view mot) {
  std::string out;
  for (char c : mot) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80 && c != ' ' && !std::isalnum(u)) out += '\\';
    out += c;
  }
  return out;
}

// The words as one alternation, longest first, so that a longer word wins at one place.
template <class Mots>
std::string alternance(const Mots& mots) {
  std::vector<std::string_view> tries;
  for (const auto& m : mots) {
    if constexpr (requires { m.first; }) {
      tries.push_back(m.first);
    } else {
      tries.push_back(m);
    }
  }
  std::sort(tries.begin(), tries.end(), [](std::string_view a, std::string_view b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  tries.erase(std::unique(tries.begin(), tries.end()), tries.end());
  std::string out = "(?:";
  for (std::size_t i = 0; i < tries.size(); ++i) {
    if (i) out += '|';
    out += echapper(tries[i]);
  }
  return out + ")";
}

template <class... Parts>
std::string joindre(const Parts&... parts) {
  std::string out;
  (out.append(parts), ...);
  return out;
}

constexpr std::string_view kMotsDevises =
    "(?:euros|euro|eur|usd|dollars|dollar|gbp|livres|livre|pounds|pound)";

// Every pattern of the module, compiled on first use.
//
// A pattern whose head (a number, a run of number words) is followed by a part that may fail
// makes that part optional and the callers skip matches without it: every later start inside
// the head would reach the same end and fail the same way, so skipping the head keeps the
// result and keeps each search linear in the length of the text.
struct Motifs {
  // Amounts: sign first; currency after; bare thousands; amounts in words.
  regex::Pattern signe{joindre(kLibreAvant, "([€$£])\\s?(", kNombre, ")\\s?(?:([kKmM])", kFinMot, ")?")};
  regex::Pattern devise_apres{joindre(kLibreAvant, "(", kNombre, ")(?:\\s?(?:([kKmM])\\s?)?(€|\\$|£|(?i:",
                             kMotsDevises, ")", kFinMot, "))?")};
  regex::Pattern milliers{joindre(kLibreAvant, "(", kNombre, ")(\\s?[kK]", kFinMot,
                         "(?!\\s?(?:€|\\$|£|(?i:eur|euro|euros|usd|dollar|dollars|gbp))))?")};
  regex::Pattern en_lettres{joindre(
      kDebutMot, "((?:(?:quatre[\\s\\-]+vingts|", alternance(voc::NOMBRES), "|",
      alternance(voc::MULTIPLICATEURS), "|", alternance(voc::LIAISONS),
      ")[\\s\\-]+)++)(?:(euros|euro|eur|dollars|dollar|livres|livre|pounds|pound)", kFinMot, ")?")};
  regex::Pattern pourcentage{joindre(kLibreAvant, "(", kNombre, ")(\\s?%)?")};
  regex::Pattern duree{joindre(kLibreAvant, "([0-9]+)\\s?(", alternance(voc::UNITES), ")", kFinMot)};
  regex::Pattern jour_mois{joindre(kDebutMot, "([0-9]{1,2})(?:er|st|nd|rd|th)?\\s+(?:of\\s+)?(",
                          alternance(voc::MOIS), ")", kFinMot, "(?:\\s+([0-9]{4}))?")};
  regex::Pattern mois_jour{joindre("(", alternance(voc::MOIS), ")\\s+([0-9]{1,2})(?:st|nd|rd|th)?", kFinMot,
                          "(?:(?:,\\s*|\\s+)([0-9]{4}))?")};
  regex::Pattern date_chiffres{joindre(R"((?<![\p{L}\p{N}_/\-])([0-9]{1,2})/([0-9]{1,2}))",
                              R"((?:/([0-9]{2,4}))?(?![\p{L}\p{N}_/]))")};
  regex::Pattern mot_lettres{"[a-z]+"};
  // Status markers.
  regex::Pattern annulation{joindre(kDebutMot, alternance(voc::MARQUEURS_ANNULATION), kFinMot)};
  regex::Pattern proposition{joindre(kDebutMot, alternance(voc::MARQUEURS_PROPOSITION), kFinMot)};
  regex::Pattern decision{joindre(kDebutMot, alternance(voc::MARQUEURS_DECISION), kFinMot)};
  regex::Pattern decision_debut{joindre("\\A\\s*(", echapper(voc::MARQUEUR_DECISION_DEBUT), ")", kFinMot)};
};

const Motifs& motifs() {
  static const Motifs instance;
  return instance;
}

// ---------------------------------------------------------------------------------------------
// Numbers

// The value of a matched number, or none when it reads as no number.
std::optional<double> lire_nombre(std::string_view brut) {
  std::vector<std::string> parts(1);
  for (char c : brut) {
    if (c == ' ') continue;
    if (c == '.' || c == ',') {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  // Is parts[0 .. n) a run of thousands groups (one to three digits, then groups of three)?
  // A run that starts with "0" is not one: "0,125" is a decimal number, not 125.
  const auto milliers = [&](std::size_t n) {
    if (n < 2 || parts[0].empty() || parts[0].size() > 3 || parts[0] == "0") return false;
    for (std::size_t i = 1; i < n; ++i) {
      if (parts[i].size() != 3) return false;
    }
    return true;
  };
  const auto entiers = [&](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += parts[i];
    return out;
  };
  std::string chiffres;
  if (parts.size() == 1) {
    chiffres = parts[0];
  } else if (milliers(parts.size())) {
    chiffres = entiers(parts.size());
  } else if (parts.size() >= 3 && (milliers(parts.size() - 1) || parts[0] == "0")) {
    chiffres = entiers(parts.size() - 1) + "." + parts.back();
  } else if (parts.size() == 2) {
    chiffres = parts[0] + "." + parts[1];
  } else {
    return std::nullopt;
  }
  double valeur = 0;
  const auto [fin, err] =
      std::from_chars(chiffres.data(), chiffres.data() + chiffres.size(), valeur);
  if (err != std::errc{} || fin != chiffres.data() + chiffres.size() || !std::isfinite(valeur)) {
    return std::nullopt;
  }
  return valeur;
}

// Rounded to two decimals; a whole number without decimals, any other in its shortest form.
std::string nombre_normal(double x) {
  const std::string arrondi = fmt::format("{:.2f}", x);
  double r = 0;
  std::from_chars(arrondi.data(), arrondi.data() + arrondi.size(), r);
  if (r == std::floor(r)) return fmt::format("{:.0f}", r);
  return fmt::format("{}", r);
}

// ---------------------------------------------------------------------------------------------
// Values

struct Etendue {
  std::size_t debut, fin;
};

bool chevauche(const std::vector<Etendue>& prises, std::size_t debut, std::size_t fin) {
  return std::any_of(prises.begin(), prises.end(),
                     [&](const Etendue& e) { return debut < e.fin && e.debut < fin; });
}

double multiplicateur(std::string_view lettre) {
  if (lettre.empty()) return 1;
  return (lettre == "k" || lettre == "K") ? 1e3 : 1e6;
}

std::string_view code_devise(std::string_view mot) {
  const auto it = voc::DEVISES.find(minuscules(mot));
  return it == voc::DEVISES.end() ? std::string_view{} : it->second;
}

// The value of an amount written in words, "quatre-vingt" being four times twenty.
double valeur_en_lettres(std::string_view mots) {
  std::vector<std::string_view> jetons;
  motifs().mot_lettres.for_each(mots,
                                   [&](const regex::Match& t) { jetons.push_back(t.text()); });
  double total = 0, groupe = 0;
  const auto ou_un = [&] { return groupe == 0 ? 1.0 : groupe; };
  for (std::size_t i = 0; i < jetons.size(); ++i) {
    const std::string_view mot = jetons[i];
    if (voc::LIAISONS.contains(mot)) continue;
    if (mot == "quatre" && i + 1 < jetons.size() &&
        (jetons[i + 1] == "vingt" || jetons[i + 1] == "vingts")) {
      groupe += 80;
      ++i;
    } else if (const auto n = voc::NOMBRES.find(mot); n != voc::NOMBRES.end()) {
      groupe += static_cast<double>(n->second);
    } else if (const auto m = voc::MULTIPLICATEURS.find(mot); m != voc::MULTIPLICATEURS.end()) {
      if (m->second == 100) {
        groupe = ou_un() * 100;
      } else {
        total += ou_un() * static_cast<double>(m->second);
        groupe = 0;
      }
    }
  }
  return total + groupe;
}

void ajouter_montants(const std::string& texte, const std::string& bas, std::vector<Valeur>& out) {
  const Motifs& mo = motifs();
  std::vector<Etendue> prises;
  const auto garder = [&](const regex::Match& t, std::optional<double> montant,
                          std::string_view devise) {
    if (!montant || !std::isfinite(*montant) || devise.empty()) return;
    if (chevauche(prises, t.begin(), t.end())) return;
    prises.push_back({t.begin(), t.end()});
    out.push_back(
        {"montant", nombre_normal(*montant) + " " + std::string(devise), std::string(t.text())});
  };
  const auto fois = [](std::optional<double> n, double facteur) -> std::optional<double> {
    if (!n) return std::nullopt;
    return *n * facteur;
  };
  mo.signe.for_each(texte, [&](const regex::Match& t) {
    garder(t, fois(lire_nombre(t.text(2)), multiplicateur(t.text(3))), code_devise(t.text(1)));
  });
  mo.devise_apres.for_each(texte, [&](const regex::Match& t) {
    if (!t.has(3)) return;
    garder(t, fois(lire_nombre(t.text(1)), multiplicateur(t.text(2))), code_devise(t.text(3)));
  });
  mo.milliers.for_each(texte, [&](const regex::Match& t) {
    if (!t.has(2)) return;
    garder(t, fois(lire_nombre(t.text(1)), 1e3), "EUR");
  });
  mo.en_lettres.for_each(bas, [&](const regex::Match& t) {
    if (!t.has(2)) return;
    const double valeur = valeur_en_lettres(t.text(1));
    if (valeur == 0) return;
    garder(t, valeur, code_devise(t.text(2)));
  });
}

void ajouter_pourcentages(const std::string& bas, std::vector<Valeur>& out) {
  motifs().pourcentage.for_each(bas, [&](const regex::Match& t) {
    if (!t.has(2)) return;
    if (const auto n = lire_nombre(t.text(1))) {
      out.push_back({"pourcentage", nombre_normal(*n) + " %", std::string(t.text())});
    }
  });
}

void ajouter_durees(const std::string& bas, std::vector<Valeur>& out) {
  motifs().duree.for_each(bas, [&](const regex::Match& t) {
    std::string_view chiffres = t.text(1);
    while (chiffres.size() > 1 && chiffres.front() == '0') chiffres.remove_prefix(1);
    const std::string unite(voc::UNITES.find(t.text(2))->second);
    const bool pluriel = chiffres != "0" && chiffres != "1" && unite != "mois";
    out.push_back({"duree", std::string(chiffres) + " " + unite + (pluriel ? "s" : ""),
                   std::string(t.text())});
  });
}

int entier(std::string_view chiffres) {
  int n = 0;
  std::from_chars(chiffres.data(), chiffres.data() + chiffres.size(), n);
  return n;
}

// "YYYY-MM-DD", or none for an impossible date. A year below 100 is in the 2000s.
std::optional<std::string> date_normale(int annee, int mois, int jour) {
  if (annee < 100) annee += 2000;
  const std::chrono::year_month_day ymd{std::chrono::year{annee},
                                        std::chrono::month{static_cast<unsigned>(mois)},
                                        std::chrono::day{static_cast<unsigned>(jour)}};
  if (mois < 1 || jour < 1 || !ymd.ok()) return std::nullopt;
  return fmt::format("{:04d}-{:02d}-{:02d}", annee, mois, jour);
}

void ajouter_dates(const std::string& bas, int annee_ref, std::vector<Valeur>& out) {
  const Motifs& mo = motifs();
  const auto annee_de = [&](const regex::Match& t, int g) {
    return t.has(g) ? entier(t.text(g)) : annee_ref;
  };
  const auto garder = [&](const regex::Match& t, int annee, int mois, int jour) {
    if (auto norme = date_normale(annee, mois, jour)) {
      out.push_back({"date", std::move(*norme), std::string(t.text())});
      return true;
    }
    return false;
  };
  std::vector<Etendue> jour_mois;
  mo.jour_mois.for_each(bas, [&](const regex::Match& t) {
    if (garder(t, annee_de(t, 3), voc::MOIS.find(t.text(2))->second, entier(t.text(1)))) {
      jour_mois.push_back({t.begin(), t.end()});
    }
  });
  mo.mois_jour.for_each(bas, [&](const regex::Match& t) {
    if (chevauche(jour_mois, t.begin(), t.end())) return;
    garder(t, annee_de(t, 3), voc::MOIS.find(t.text(1))->second, entier(t.text(2)));
  });
  mo.date_chiffres.for_each(bas, [&](const regex::Match& t) {
    garder(t, annee_de(t, 3), entier(t.text(2)), entier(t.text(1)));
  });
}

// ---------------------------------------------------------------------------------------------
// Proper names

bool lettre_de_nom(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '\'' || c == '-';
}

bool debut_de_phrase(std::string_view texte, std::size_t debut) {
  std::size_t i = debut;
  while (i > 0 && (texte[i - 1] == ' ' || texte[i - 1] == '\t')) --i;
  if (i == 0) return true;
  const char c = texte[i - 1];
  return c == '.' || c == '!' || c == '?' || c == ':' || c == '\n' || c == '\r';
}

bool rejete(std::string_view mot, bool en_debut_de_phrase) {
  if (en_debut_de_phrase || voc::JAMAIS_NOMS.contains(mot)) return true;
  const bool capitales =
      std::none_of(mot.begin(), mot.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  return capitales && (mot.size() >= 5 || voc::NOTES_CRIEES.contains(mot));
}

// Whole words that begin with a capital A-Z and go on with at least two of A-Z, a-z, "'" and
// "-", in text order, before the rejections. A word ends where the next character is no word
// character; inside a run of name characters followed by one, that is at its last "'" or "-".
// A closing quote or a dangling hyphen is punctuation, not part of the name: 'Korvel' and
// Korvel- name Korvel. Each run is walked once, so the scan stays linear on any text.
std::vector<Etendue> candidats_noms(std::string_view texte) {
  std::vector<Etendue> out;
  std::size_t i = 0;
  while (i < texte.size()) {
    if (!lettre_de_nom(texte[i]) ||
        (i > 0 && caractere_de_mot(lire_code(texte, debut_precedent(texte, i))))) {
      i = olmex::text::next_code_point(texte, i);
      continue;
    }
    std::size_t fin_run = i;
    while (fin_run < texte.size() && lettre_de_nom(texte[fin_run])) ++fin_run;
    const bool libre_apres =
        fin_run == texte.size() || !caractere_de_mot(lire_code(texte, fin_run));
    std::size_t dernier_separateur = std::string_view::npos;
    for (std::size_t k = i; k < fin_run; ++k) {
      if (texte[k] == '\'' || texte[k] == '-') dernier_separateur = k;
    }
    std::size_t fin = libre_apres ? fin_run : dernier_separateur;
    if (fin != std::string_view::npos) {
      while (fin > i && (texte[fin - 1] == '\'' || texte[fin - 1] == '-')) --fin;
    }
    // Starts are the run's start and every character after a "'" or "-".
    std::size_t debut = i;
    while (debut < fin_run) {
      if (texte[debut] >= 'A' && texte[debut] <= 'Z' && fin != std::string_view::npos &&
          fin > debut && fin - debut >= 3) {
        out.push_back({debut, fin});
        debut = fin;
      }
      while (debut < fin_run && texte[debut] != '\'' && texte[debut] != '-') ++debut;
      ++debut;
    }
    i = fin_run;
  }
  return out;
}

std::vector<std::string> noms_propres(const std::string& texte) {
  std::vector<std::string> noms;
  for (const Etendue& e : candidats_noms(texte)) {
    const std::string_view mot(texte.data() + e.debut, e.fin - e.debut);
    if (!rejete(mot, debut_de_phrase(texte, e.debut))) noms.emplace_back(mot);
  }
  return noms;
}

// ---------------------------------------------------------------------------------------------
// Status

struct Occurrence {
  std::size_t debut, fin;
};

std::vector<Occurrence> occurrences(const regex::Pattern& motif, std::string_view bas) {
  std::vector<Occurrence> out;
  motif.for_each(
      bas,
      [&](const regex::Match& t) {
        out.push_back({t.begin(), t.end()});
      },
      true);
  return out;
}

// The last three runs of a-z within the 60 characters before `debut`.
std::vector<std::string_view> mots_avant(std::string_view bas, std::size_t debut) {
  std::size_t depart = debut;
  for (int n = 0; n < 60 && depart > 0; ++n) depart = debut_precedent(bas, depart);
  std::vector<std::string_view> mots;
  std::size_t i = depart;
  while (i < debut) {
    if (!lettre_ascii(bas[i])) {
      ++i;
      continue;
    }
    const std::size_t d = i;
    while (i < debut && lettre_ascii(bas[i])) ++i;
    mots.push_back(bas.substr(d, i - d));
  }
  if (mots.size() > 3) mots.erase(mots.begin(), mots.end() - 3);
  return mots;
}

bool parmi(const std::vector<std::string_view>& mots, const voc::Mots& liste) {
  return std::any_of(mots.begin(), mots.end(),
                     [&](std::string_view m) { return liste.contains(m); });
}

// ---------------------------------------------------------------------------------------------
// Subject terms

std::set<std::string> termes(const std::string& texte) {
  const std::vector<std::string> noms = noms_propres(texte);
  std::set<std::string, std::less<>> normes;
  for (const std::string& n : noms) normes.insert(minuscules(n));
  const std::string bas = minuscules(texte);
  std::set<std::string> racines;
  motifs().mot_lettres.for_each(bas, [&](const regex::Match& t) {
    const std::string_view mot = t.text();
    if (mot.size() < 3 || voc::VIDES.contains(mot) || voc::HORS_SUJET.contains(mot) ||
        normes.contains(mot)) {
      return;
    }
    racines.emplace(mot.substr(0, 6));
  });
  return racines;
}

// Appends the decomposition of `run`, valid UTF-8 without ASCII, marks dropped, with U+2019 as
// "'" and the narrow and no-break spaces as spaces. Decomposing text one such run at a time
// gives what decomposing it whole gives: an ASCII character decomposes to itself, and the
// reordering of marks never moves one across it.
void ajouter_sans_accents(std::string_view run, std::string& out) {
  utf8proc_uint8_t* sortie = nullptr;
  const auto n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(run.data()),
                   static_cast<utf8proc_ssize_t>(run.size()), &sortie,
                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPAT |
                                                  UTF8PROC_DECOMPOSE | UTF8PROC_STRIPMARK));
  if (n < 0) throw std::runtime_error(utf8proc_errmsg(n));
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> garde(sortie, &std::free);
  const std::string_view decompose(reinterpret_cast<const char*>(sortie),
                                   static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < decompose.size(); ++i) {
    const std::string_view reste = decompose.substr(i);
    if (reste.starts_with("\u2019")) {
      out += '\'';
      i += 2;
    } else if (reste.starts_with("\u00a0")) {
      out += ' ';
      i += 1;
    } else if (reste.starts_with("\u202f")) {
      out += ' ';
      i += 2;
    } else {
      out += decompose[i];
    }
  }
}

}  // namespace

int annee_courante() {
  const auto jours = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  return static_cast<int>(std::chrono::year_month_day{jours}.year());
}

std::string minuscules(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // ASCII, most of every text, lowers without the Unicode tables.
    if (const char c = text[i]; static_cast<unsigned char>(c) < 0x80) {
      out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      ++i;
      continue;
    }
    const std::size_t fin = olmex::text::next_code_point(text, i);
    const utf8proc_int32_t bas = utf8proc_tolower(lire_code(text, i));
    utf8proc_uint8_t buf[4];
    const auto n = utf8proc_encode_char(bas, buf);
    if (n > 0 && static_cast<std::size_t>(n) == fin - i) {
      out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    } else {
      out.append(text.substr(i, fin - i));
    }
    i = fin;
  }
  return out;
}

std::vector<std::string_view> mots(std::string_view text, std::string_view joints) {
  std::vector<utf8proc_int32_t> joint_codes;
  for (std::size_t i = 0; i < joints.size(); i = olmex::text::next_code_point(joints, i))
    joint_codes.push_back(lire_code(joints, i));
  const auto dans_un_mot = [&](utf8proc_int32_t cp) {
    return caractere_de_mot(cp) ||
           std::find(joint_codes.begin(), joint_codes.end(), cp) != joint_codes.end();
  };
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!dans_un_mot(lire_code(text, i))) {
      i = olmex::text::next_code_point(text, i);
      continue;
    }
    const std::size_t debut = i;
    while (i < text.size() && dans_un_mot(lire_code(text, i))) i = olmex::text::next_code_point(text, i);
    out.push_back(text.substr(debut, i - debut));
  }
  return out;
}

std::string sans_accents(std::string_view text) {
  const std::string propre = olmex::text::repair_utf8(text);
  std::string out;
  out.reserve(propre.size());
  const auto ascii = [&propre](std::size_t i) {
    return static_cast<unsigned char>(propre[i]) < 0x80;
  };
  std::size_t i = 0;
  while (i < propre.size()) {
    const std::size_t debut = i;
    while (i < propre.size() && ascii(i)) ++i;
    out.append(propre, debut, i - debut);
    const std::size_t debut_run = i;
    while (i < propre.size() && !ascii(i)) ++i;
    if (i > debut_run) ajouter_sans_accents(std::string_view(propre).substr(debut_run, i - debut_run), out);
  }
  return out;
}

std::vector<Valeur> extraire_valeurs(std::string_view text, std::optional<int> reference_year) {
  const std::string texte = sans_accents(text);
  const std::string bas = minuscules(texte);
  std::vector<Valeur> out;
  ajouter_montants(texte, bas, out);
  ajouter_pourcentages(bas, out);
  ajouter_durees(bas, out);
  ajouter_dates(bas, reference_year ? *reference_year : annee_courante(), out);
  for (std::string& nom : noms_propres(texte)) {
    std::string norme = minuscules(nom);
    out.push_back({"nom", std::move(norme), std::move(nom)});
  }
  return out;
}

Statut classer_statut(std::string_view text) {
  const std::string bas = minuscules(sans_accents(text));
  const Motifs& mo = motifs();
  for (const Occurrence& o : occurrences(mo.annulation, bas)) {
    if (!parmi(mots_avant(bas, o.debut), voc::NEGATIONS)) return "cancel";
  }
  const std::vector<Occurrence> propositions = occurrences(mo.proposition, bas);
  std::vector<Occurrence> decisions = occurrences(mo.decision, bas);
  mo.decision_debut.for_each(bas, [&](const regex::Match& t) {
    decisions.push_back({t.begin(1), t.end(1)});
  });

  // The occurrence that starts last decides; at one place a proposal wins over a decision.
  std::optional<std::size_t> dernier;
  Statut statut;
  const auto compter = [&](std::size_t debut, bool est_proposition) {
    if (!dernier || debut > *dernier || (debut == *dernier && est_proposition)) {
      dernier = debut;
      statut = est_proposition ? "proposal" : "decision";
    }
  };
  for (const Occurrence& p : propositions) compter(p.debut, true);
  // Proposals come leftmost first; with the furthest end reached by each prefix of them, the
  // overlap of a decision with any proposal takes two binary searches instead of a full scan.
  std::vector<std::size_t> fin_max;
  for (const Occurrence& p : propositions) {
    fin_max.push_back(fin_max.empty() ? p.fin : std::max(fin_max.back(), p.fin));
  }
  const auto par_debut = [](const Occurrence& p, std::size_t debut) { return p.debut < debut; };
  const auto recouvre_une_proposition = [&](const Occurrence& d) {
    // A proposal that starts within the decision.
    const auto suivante =
        std::lower_bound(propositions.begin(), propositions.end(), d.debut, par_debut);
    if (suivante != propositions.end() && suivante->debut < d.fin) return true;
    // A proposal that starts at or before the decision and runs past its start.
    const auto apres = std::upper_bound(
        propositions.begin(), propositions.end(), d.debut,
        [](std::size_t debut, const Occurrence& p) { return debut < p.debut; });
    const auto avant = static_cast<std::size_t>(apres - propositions.begin());
    return avant > 0 && fin_max[avant - 1] > d.debut;
  };
  for (const Occurrence& d : decisions) {
    if (recouvre_une_proposition(d)) continue;
    const auto avant = mots_avant(bas, d.debut);
    compter(d.debut, parmi(avant, voc::NEGATIONS) || parmi(avant, voc::CONDITIONS));
  }
  return statut;
}

std::set<std::string> termes_sujet(std::string_view text) { return termes(sans_accents(text)); }

double meme_sujet(std::string_view a, std::string_view b) {
  const std::set<std::string> ta = termes_sujet(a);
  const std::set<std::string> tb = termes_sujet(b);
  if (ta.empty() || tb.empty()) return 0;
  const auto poids = [](const std::string& r) {
    return voc::RACINES_FORTES.contains(r) ? 2.0 : 1.0;
  };
  double communs = 0, tous = 0;
  for (const std::string& r : ta) {
    tous += poids(r);
    if (tb.contains(r)) communs += poids(r);
  }
  for (const std::string& r : tb) {
    if (!ta.contains(r)) tous += poids(r);
  }
  return communs / tous;
}

}  // namespace olmex::faits
