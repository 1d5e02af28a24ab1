/*
 * Groups memories that speak of the same subject and decides which version holds. Each memory map
 * becomes a Lu, whose reading of the text (status, values, names, subject roots) is cached unless
 * the text is too long. resoudre scores pairs of readings, joins the close ones, marks each group
 * member's "etat" and returns the maps reordered, with one summary per group. Groups hold
 * positions in one vector of Lu, so the maps may be moved out only once every group is resolved.
 * ajouter_remplacants separately appends absent replacement memories through a reader callback.
 */
#include "olmex_core/tools/versions.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

#include <utf8proc.h>

#include "olmex_core/base/config.hpp"
#include "olmex_core/base/helpers.hpp"
#include "olmex_core/base/text.hpp"

namespace olmex::versions {

// Roots too common to link two memories when they are all the pair shares (see proximite_de).
// Entries are lower case, without accents and cut to six characters, as subject roots are:
// "version" has to stand here as "versio", or it would never match.
const std::set<std::string, std::less<>> GENERIQUES = {
    "cost",   "cout",   "date",   "plan",   "prix",   "team",   "work",
    "offer",  "offre",  "price",  "total",  "accoun", "amount", "budget",
    "client", "compan", "compte", "dossie", "entrep", "equipe", "missio",
    "montan", "projec", "projet", "servic", "societ", "travai", "versio",
};

namespace {

// A text field of a memory map; "" when missing or not a text.
std::string champ(const Json& m, const char* cle) {
  const auto it = m.find(cle);
  return (it != m.end() && it->is_string()) ? it->get<std::string>() : std::string{};
}

// A key holding a value other than null, "", false or an empty list.
bool renseigne(const Json& m, const char* cle) {
  const auto it = m.find(cle);
  if (it == m.end() || it->is_null()) return false;
  if (it->is_string()) return !it->get_ref<const std::string&>().empty();
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_array() || it->is_object()) return !it->empty();
  return true;
}

// Null, "" or false in superseded_by leaves the memory active.
bool remplace(const Lu& lu) { return renseigne(lu.m, "superseded_by"); }

// "2024-05-01" gives 2024; a date that does not open with four ASCII digits gives nothing, and the
// Lu constructor then takes the current year. The digit check also keeps stoi from throwing.
std::optional<int> annee_de(const std::string& date) {
  if (date.size() < 4 ||
      !std::all_of(date.begin(), date.begin() + 4, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return std::stoi(date.substr(0, 4));
}

// The project's words in the form lire_memoire compares with a value's `norme`, so that the
// project's own name is not taken for a name found in the text.
std::set<std::string> mots_du_projet(const std::string& projet) {
  std::set<std::string> out;
  const std::string plat = faits::sans_accents(projet);
  for (std::string_view mot : faits::mots(plat)) out.insert(faits::minuscules(mot));
  return out;
}

// The code point that starts at byte `i` of `s`; -1 for an invalid sequence.
utf8proc_int32_t code_a(std::string_view s, std::size_t i) {
  utf8proc_int32_t cp = -1;
  utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                   static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  return cp;
}

// True when the code point that ends just before byte `i` is a letter or a digit.
bool lettre_avant(std::string_view s, std::size_t i) {
  if (i == 0) return false;
  // Steps back over UTF-8 continuation bytes to the lead byte: for "é" (C3 A9) and i = 2, debut
  // goes from 1 to 0.
  std::size_t debut = i - 1;
  while (debut > 0 && (static_cast<unsigned char>(s[debut]) & 0xC0) == 0x80) --debut;
  const utf8proc_int32_t cp = code_a(s.substr(0, i), debut);
  return cp >= 0 && olmex::text::is_letter_or_digit(static_cast<char32_t>(cp));
}

bool lettre_a(std::string_view s, std::size_t i) {
  if (i >= s.size()) return false;
  const utf8proc_int32_t cp = code_a(s, i);
  return cp >= 0 && olmex::text::is_letter_or_digit(static_cast<char32_t>(cp));
}

// The text with each occurrence of the project's name that stands as a whole word (neither
// preceded nor followed by a letter or a digit) blanked out: a short name such as "app" must
// not cut "appartement" apart.
std::string sans_projet(const std::string& texte, const std::string& projet) {
  // An empty name would be found at every position.
  if (projet.empty()) return texte;
  std::string out;
  std::size_t copie = 0;
  for (std::size_t at = texte.find(projet); at != std::string::npos;
       at = texte.find(projet, at + 1)) {
    // The search resumes one byte after each match, so a match can start inside a name already
    // blanked. With "a a" in "a a a", the match at 0 sets copie to 3 and the one at 2 is skipped.
    if (at < copie) continue;
    const std::size_t fin = at + projet.size();
    if (lettre_avant(texte, at) || lettre_a(texte, fin)) continue;
    out.append(texte, copie, at - copie);
    out += ' ';
    copie = fin;
  }
  out.append(texte, copie, std::string::npos);
  return out;
}

template <class T>
std::set<T> inter(const std::set<T>& a, const std::set<T>& b) {
  std::set<T> out;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
  return out;
}

// Sum of the weights of `racines`, in set order; a root without a weight counts 1.
double somme_poids(const std::set<std::string>& racines, const Poids& poids) {
  double somme = 0;
  for (const std::string& r : racines) {
    const auto it = poids.find(r);
    somme += it == poids.end() ? 1.0 : it->second;
  }
  return somme;
}

// `proximite` given the weight sums of the two readings' roots, which do not depend on the pair.
double proximite_de(const Lu& a, const Lu& b, const Poids& poids, const Frequences& df,
                    double somme_a, double somme_b) {
  if (a.projet != b.projet) return 0;
  // The two must share a kind of value, names included. A cancellation is exempt, so it can join
  // the decision it ends without repeating a value of the same kind.
  if (inter(a.natures, b.natures).empty() && a.statut != "cancel" && b.statut != "cancel") return 0;
  const std::set<std::string> s = inter(a.termes, b.termes);
  const std::set<std::string> p = inter(a.noms, b.noms);
  if (s.empty() && p.empty()) return 0;
  // When neither has a status, one's names must include the other's: {alice} and {alice, bob} may
  // go on, {alice, bob} and {alice, carol} may not. An empty set of names is included in any
  // other.
  if (!a.statut && !b.statut &&
      !std::includes(b.noms.begin(), b.noms.end(), a.noms.begin(), a.noms.end()) &&
      !std::includes(a.noms.begin(), a.noms.end(), b.noms.begin(), b.noms.end())) {
    return 0;
  }
  // A single shared element is weak evidence. A name alone never links; a root alone does so only
  // when it is not generic, occurs in at most MAX_DF_SEUL memories, and both sides have a status.
  if (s.size() + p.size() == 1) {
    if (s.empty()) return 0;
    const std::string& seule = *s.begin();
    const auto it = df.find(seule);
    const std::size_t nombre = it == df.end() ? 0 : it->second;
    if (GENERIQUES.contains(seule) || nombre > MAX_DF_SEUL || !a.statut || !b.statut) return 0;
  }
  // Each shared name weighs 1 on both sides; names that are not shared do not lower the score.
  // With shared roots weighing 2, one shared name and root sums of 3 and 4, the result is 2 * (2 +
  // 1) / (3 + 4 + 2) = 0.67.
  const double noms_communs = static_cast<double>(p.size());
  const double numerateur = 2.0 * (somme_poids(s, poids) + noms_communs);
  const double diviseur = somme_a + somme_b + 2.0 * noms_communs;
  // Weights are logarithms and may sum to zero when no name is shared.
  if (diviseur == 0) return 0;
  return numerateur / diviseur;
}

// ---------------------------------------------------------------------------------------------
// Groups

struct Lien {
  // A pair of positions in `lus`, i < j, whose proximity reached the threshold.
  double force;
  std::size_t i, j;
};

// Scores each pair of fact-bearing memories, then merges along the links, strongest first, with a
// union-find. Members come out in ascending position and groups in order of their first member.
// The cost is quadratic in the number of candidates.
std::vector<std::vector<std::size_t>> groupes(const std::vector<Lu>& lus, std::size_t limite,
                                              double seuil) {
  // Frequencies count the whole list, not just the candidates, so memories without a fact still
  // influence how rare a root is.
  const Frequences df = frequences(lus);
  const Poids poids = poids_termes(df, lus.size());
  std::vector<std::size_t> candidats;
  std::vector<double> sommes;  // of each candidate's roots
  for (std::size_t p = 0; p < lus.size(); ++p) {
    if (!lus[p].porte_un_fait()) continue;
    candidats.push_back(p);
    sommes.push_back(somme_poids(lus[p].termes, poids));
  }
  std::vector<Lien> liens;
  for (std::size_t a = 0; a < candidats.size(); ++a) {
    for (std::size_t b = a + 1; b < candidats.size(); ++b) {
      const std::size_t i = candidats[a], j = candidats[b];
      const double force = proximite_de(lus[i], lus[j], poids, df, sommes[a], sommes[b]);
      if (force >= seuil) liens.push_back({force, i, j});
    }
  }
  // Strongest first; at equal strength the later i, then the later j.
  std::sort(liens.begin(), liens.end(), [](const Lien& x, const Lien& y) {
    // std::sort is not stable, so the ties are settled in full: the merge order decides who gets
    // into a group once the size cap is reached.
    if (x.force != y.force) return x.force > y.force;
    if (x.i != y.i) return x.i > y.i;
    return x.j > y.j;
  });

  // `taille` is kept up to date only for the root of each tree.
  std::vector<std::size_t> parent(lus.size()), taille(lus.size(), 1);
  std::iota(parent.begin(), parent.end(), 0);
  // Follows parents to the root, pointing each visited node at its grandparent so that later
  // lookups are shorter.
  const auto racine = [&](std::size_t p) {
    while (parent[p] != p) p = parent[p] = parent[parent[p]];
    return p;
  };
  for (const Lien& l : liens) {
    const std::size_t ri = racine(l.i), rj = racine(l.j);
    // A link that would exceed the cap is dropped whole: groups of 3 and 2 merge only if the cap
    // allows 5. Later, weaker links may still add smaller groups.
    if (ri == rj || taille[ri] + taille[rj] > MAX_PAR_GROUPE) continue;
    parent[rj] = ri;
    taille[ri] += taille[rj];
  }

  std::map<std::size_t, std::vector<std::size_t>> par_racine;
  for (std::size_t p : candidats) par_racine[racine(p)].push_back(p);  // positions come sorted
  std::vector<std::vector<std::size_t>> out;
  for (auto& [r, membres] : par_racine) {
    // Only the best-placed member has to be within the limit; a group that starts there keeps its
    // members from beyond it.
    if (membres.front() >= limite) continue;
    if (membres.size() == 1) {
      const Lu& seul = lus[membres.front()];
      // A lone memory forms a group only when its state needs showing: proposed, cancelled or
      // replaced. A missing status differs from both texts, so an ordinary memory is left out.
      if (seul.statut != "proposal" && seul.statut != "cancel" && !remplace(seul)) continue;
    }
    out.push_back(std::move(membres));
  }
  // The map is ordered by union-find root, which need not be the smallest member.
  std::sort(out.begin(), out.end(),
            [](const auto& x, const auto& y) { return x.front() < y.front(); });
  return out;
}

// ---------------------------------------------------------------------------------------------
// Resolution of one group

Json entree(const Lu& lu) {
  // The first value that is not a name represents the memory; a name serves only when there is
  // nothing else, and no value at all gives "".
  const faits::Valeur* choisie = nullptr;
  for (const faits::Valeur& v : lu.valeurs) {
    if (v.nature != "nom") {
      choisie = &v;
      break;
    }
  }
  if (choisie == nullptr && !lu.valeurs.empty()) choisie = &lu.valeurs.front();
  Json e = Json::object();
  e["id"] = lu.m.contains("id") ? lu.m["id"] : Json("");
  e["valeur"] = choisie ? std::string(olmex::text::trim(choisie->brut)) : std::string{};
  // Keeps the day: "2024-05-01T09:30:00" becomes "2024-05-01".
  e["date"] = std::string(olmex::text::prefix(lu.date, 10));
  return e;
}

Json entrees(const std::vector<Lu>& lus, const std::vector<std::size_t>& positions) {
  Json out = Json::array();
  for (std::size_t p : positions) out.push_back(entree(lus[p]));
  return out;
}

// Up to four words of the first member's text whose roots every member shares.
std::string sujet(const std::vector<Lu>& lus, const std::vector<std::size_t>& ordre) {
  std::set<std::string> communs = lus[ordre.front()].termes;
  for (std::size_t p : ordre) communs = inter(communs, lus[p].termes);
  // The words are copied into the reply, which must stay valid UTF-8 whatever the stored text.
  const std::string texte = olmex::text::repair_utf8(champ(lus[ordre.front()].m, "content"));
  std::set<std::string> vus;
  std::string out;
  int pris = 0;
  for (std::string_view mot : faits::mots(texte, "'\u2019-")) {
    // Rebuilds the form the roots have: "Réunion" becomes "reunio". `vus` holds these keys, so
    // "budget" and "budgets" count as one word.
    const std::string cle = faits::minuscules(faits::sans_accents(olmex::text::prefix(mot, 6)));
    if (!communs.contains(cle) || !vus.insert(cle).second) continue;
    if (pris++) out += ' ';
    out += faits::minuscules(mot);
    if (pris == 4) break;
  }
  return out;
}

// Stable: among equal dates the position order stays.
void par_date_recente(const std::vector<Lu>& lus, std::vector<std::size_t>& positions) {
  // Dates are compared as text, newest first, so an empty date comes last.
  std::stable_sort(positions.begin(), positions.end(),
                   [&](std::size_t a, std::size_t b) { return lus[a].date > lus[b].date; });
}

// `ordre` lists the members as they will appear in the result; `resume` is the group's entry in
// `faits`.
struct Groupe {
  std::vector<std::size_t> ordre;
  Json resume;
};

// Three cases: every member is replaced, at least one active member is not a proposal, or the
// active members are all proposals. Writes "etat" into each member's map, and needs those maps
// still in place to read ids and contents.
Groupe resoudre_groupe(std::vector<Lu>& lus, const std::vector<std::size_t>& membres) {
  std::vector<std::size_t> actifs, affirmations;
  for (std::size_t p : membres) {
    if (remplace(lus[p])) continue;
    actifs.push_back(p);
    // A cancellation or a memory without status counts as an affirmation too.
    if (lus[p].statut != "proposal") affirmations.push_back(p);
  }
  const auto marquer = [&](std::size_t p, const char* etat) { lus[p].m["etat"] = etat; };
  Groupe g;
  Json resume = Json::object();

  if (actifs.empty()) {
    g.ordre = membres;
    par_date_recente(lus, g.ordre);
    for (std::size_t p : g.ordre) marquer(p, "remplace");
    resume["statut"] = "remplace";
    resume["en_vigueur"] = nullptr;
    resume["en_attente"] = Json::array();
    resume["remplaces"] = entrees(lus, g.ordre);
  } else if (!affirmations.empty()) {
    // The latest affirmation holds; among equal dates the later in position order.
    std::size_t tenant = affirmations.front();
    for (std::size_t p : affirmations) {
      if (lus[p].date >= lus[tenant].date) tenant = p;
    }
    // A cancellation that is the latest affirmation closes the subject: older decisions become
    // "remplace", and "en_vigueur" carries the cancelling memory itself.
    const bool annule = lus[tenant].statut == "cancel";
    std::vector<std::size_t> autres, en_attente, remplaces;
    for (std::size_t p : membres) {
      if (p != tenant) autres.push_back(p);
    }
    par_date_recente(lus, autres);
    for (std::size_t p : autres) {
      // A proposal waits only when strictly later than the memory that holds. Against a decision
      // of 2024-05-02, one of 2024-05-03 is pending, while one of 2024-05-02 counts as replaced.
      const bool attente =
          !remplace(lus[p]) && lus[p].statut == "proposal" && lus[p].date > lus[tenant].date;
      marquer(p, attente ? "proposition_non_validee" : "remplace");
      (attente ? en_attente : remplaces).push_back(p);
    }
    marquer(tenant, annule ? "annule" : "en_vigueur");
    // The holder leads even when a pending proposal is newer; the others follow by date, pending
    // and replaced mixed.
    g.ordre.push_back(tenant);
    g.ordre.insert(g.ordre.end(), autres.begin(), autres.end());
    resume["statut"] = annule ? "annule" : "decide";
    resume["en_vigueur"] = entree(lus[tenant]);
    resume["en_attente"] = entrees(lus, en_attente);
    resume["remplaces"] = entrees(lus, remplaces);
  } else {
    std::vector<std::size_t> tous = membres, propositions, remplaces;
    par_date_recente(lus, tous);
    for (std::size_t p : tous) {
      const bool ouverte = !remplace(lus[p]);
      marquer(p, ouverte ? "proposition_non_validee" : "remplace");
      (ouverte ? propositions : remplaces).push_back(p);
    }
    // Open proposals precede replaced members, each part newest first because `tous` was sorted
    // before the split.
    g.ordre = propositions;
    g.ordre.insert(g.ordre.end(), remplaces.begin(), remplaces.end());
    resume["statut"] = "non_decide";
    resume["en_vigueur"] = nullptr;
    // This key exists only in the undecided case.
    resume["propositions"] = entrees(lus, propositions);
    resume["en_attente"] = Json::array();
    resume["remplaces"] = entrees(lus, remplaces);
  }
  // Needs `ordre` filled, as it reads its first member; each case above leaves at least one there.
  resume["sujet"] = sujet(lus, g.ordre);
  g.resume = std::move(resume);
  return g;
}

// Moves the maps out, so the readings must not be used for them afterwards.
std::vector<Json> cartes(std::vector<Lu>& lus) {
  std::vector<Json> out;
  out.reserve(lus.size());
  for (Lu& lu : lus) out.push_back(std::move(lu.m));
  return out;
}

// The declared status when there is one, else the status the text reads as.
faits::Statut statut_de(const std::string& declare, const std::string& contenu) {
  if (!declare.empty()) return declare;
  return faits::classer_statut(contenu);
}

// Position 0 is the first memory given. Members ascend, so its group is the one whose front is 0.
bool premier_groupe_avec_autre(const std::vector<std::vector<std::size_t>>& gs) {
  return std::any_of(gs.begin(), gs.end(),
                     [](const auto& g) { return g.size() > 1 && g.front() == 0; });
}

}  // namespace

// Follows the same rule as lire_memoire, a declared status before the wording, but bypasses the
// cache.
faits::Statut statut_effectif(const Json& memoire) {
  return statut_de(champ(memoire, "fact_status"), champ(memoire, "content"));
}

// A capacity of 0 keeps nothing: each call to lire reads anew.
Lectures::Lectures(std::size_t capacite) : capacite_(capacite) {}

Lectures& Lectures::partagees() {
  static Lectures lectures(LECTURES_GARDEES);
  return lectures;
}

// Least-recently-used cache: `recentes_` runs from newest to oldest use and `par_cle_` points into
// it. The shared pointer keeps a reading alive for its caller even after eviction.
std::shared_ptr<const Lecture> Lectures::lire(std::string cle,
                                              const std::function<Lecture()>& faire) {
  {
    std::lock_guard garde(lock_);
    const auto trouvee = par_cle_.find(cle);
    if (trouvee != par_cle_.end()) {
      // splice moves the node without invalidating iterators, so those held in `par_cle_` stay
      // good.
      recentes_.splice(recentes_.begin(), recentes_, trouvee->second);
      return trouvee->second->second;
    }
  }
  // Read outside the lock: another thread may read the same memory meanwhile, to the same end.
  auto faite = std::make_shared<const Lecture>(faire());
  std::lock_guard garde(lock_);
  // The key is looked up again because another thread may have added it while the lock was free; a
  // second node would have no map entry of its own.
  if (capacite_ == 0 || par_cle_.contains(cle)) return faite;
  recentes_.emplace_front(std::move(cle), faite);
  // `cle` has been moved from, so the key is read back from the list.
  par_cle_.emplace(recentes_.front().first, recentes_.begin());
  if (recentes_.size() > capacite_) {
    // The map entry goes first, as its key is read from the node about to be removed. One
    // insertion per call means one eviction is enough.
    par_cle_.erase(recentes_.back().first);
    recentes_.pop_back();
  }
  return faite;
}

namespace {

// Appends `part` with its length first, so that no two lists of parts make the same key.
void ajouter_part(std::string& cle, std::string_view part) {
  // "ab", "c" gives "2:ab1:c", whereas "a", "bc" gives "1:a2:bc".
  cle += std::to_string(part.size());
  cle += ':';
  cle += part;
}

// The result is cached under a key made of these six arguments, so any further input must join the
// key in the Lu constructor. The status is read from the whole text, values and roots only from
// its first LECTURE_MAX part.
Lecture lire_memoire(const std::string& contenu, const std::string& projet,
                     const std::string& declare, int annee, bool declare_version, bool court) {
  Lecture l;
  l.statut = statut_de(declare, contenu);
  const std::string lu(olmex::text::prefix(contenu, LECTURE_MAX));
  const std::set<std::string> mots_projet = mots_du_projet(projet);
  for (faits::Valeur& v : faits::extraire_valeurs(lu, annee)) {
    // Memories of one project tend to repeat its name, which would link unrelated subjects.
    if (v.nature == "nom" && mots_projet.contains(v.norme)) continue;
    l.natures.insert(v.nature);
    if (v.nature == "nom") l.noms.insert(v.norme);
    l.valeurs.push_back(std::move(v));
  }
  l.termes = faits::termes_sujet(sans_projet(lu, projet));
  const bool valeur_hors_nom = std::any_of(
      l.valeurs.begin(), l.valeurs.end(), [](const faits::Valeur& v) { return v.nature != "nom"; });
  // Long texts without version fields are left out, whatever they contain. A short note that only
  // names someone, with no status, bears no fact either.
  l.porte_un_fait = (declare_version || court) && (valeur_hors_nom || l.statut.has_value());
  return l;
}

}  // namespace

Lu::Lu(Json memoire, Lectures& lectures) : m(std::move(memoire)) {
  // Anything but an object becomes {}, and it is that empty map which comes back in the result.
  if (!m.is_object()) m = Json::object();
  const std::string contenu = champ(m, "content");
  projet = champ(m, "project");
  date = helpers::fact_timestamp(m);
  const std::string declare = champ(m, "fact_status");
  const int annee = annee_de(date).value_or(faits::annee_courante());
  const bool declare_version =
      renseigne(m, "fact_status") || renseigne(m, "superseded_by") || renseigne(m, "supersedes");
  // A negative setting counts as 0; cast directly to size_t, it would become huge and make every
  // text short.
  const bool court = olmex::text::length(contenu) <= static_cast<std::size_t>(std::max<long long>(
                                                         0, config::current().FAITS_LONGUEUR_MAX));
  const auto faire = [&] {
    return lire_memoire(contenu, projet, declare, annee, declare_version, court);
  };

  Lecture lecture;
  // The key contains the full text, so long texts are read without being kept, which bounds the
  // cache's memory.
  if (contenu.size() > MAX_TEXTE_GARDE) {
    lecture = faire();
  } else {
    std::string cle;
    for (std::string_view part : {std::string_view(contenu), std::string_view(projet),
                                  std::string_view(declare)}) {
      ajouter_part(cle, part);
    }
    ajouter_part(cle, std::to_string(annee));
    // The two flags are one character each and always last, so they need no length.
    cle += declare_version ? '1' : '0';
    cle += court ? '1' : '0';
    // The cached reading is shared and const; this copy is what the moves below empty.
    lecture = *lectures.lire(std::move(cle), faire);
  }
  statut = std::move(lecture.statut);
  valeurs = std::move(lecture.valeurs);
  natures = std::move(lecture.natures);
  noms = std::move(lecture.noms);
  termes = std::move(lecture.termes);
  porte_un_fait_ = lecture.porte_un_fait;
}

// `termes` is a set, so a root repeated within one memory counts once.
Frequences frequences(const std::vector<Lu>& lus) {
  Frequences df;
  for (const Lu& lu : lus) {
    for (const std::string& r : lu.termes) ++df[r];
  }
  return df;
}

// Rare roots weigh more. If n + FOND is 10, a root found in one memory weighs log(10 / 1.5) =
// 1.90, and one found in four log(10 / 4.5) = 0.80.
Poids poids_termes(const Frequences& df, std::size_t n) {
  Poids poids;
  for (const auto& [racine, nombre] : df) {
    poids[racine] = std::log((static_cast<double>(n) + FOND) / (static_cast<double>(nombre) + 0.5));
  }
  return poids;
}

double proximite(const Lu& a, const Lu& b, const Poids& poids, const Frequences& df) {
  return proximite_de(a, b, poids, df, somme_poids(a.termes, poids), somme_poids(b.termes, poids));
}

Resolution resoudre(std::vector<Json> memoires, std::size_t limite, std::optional<double> seuil,
                    const Chercheur& chercheur) {
  const double le_seuil = seuil.value_or(config::current().FAITS_SEUIL_SUJET);
  std::vector<Lu> lus;
  lus.reserve(memoires.size());
  for (Json& m : memoires) lus.emplace_back(std::move(m));
  std::vector<std::vector<std::size_t>> gs = groupes(lus, limite, le_seuil);

  // The extra search runs only when the first memory bears a fact and no other version of it is
  // grouped with it.
  if (chercheur && !lus.empty() && lus.front().porte_un_fait() && !premier_groupe_avec_autre(gs)) {
    std::set<std::string> ids;
    for (const Lu& lu : lus) ids.insert(lu.m.contains("id") ? json_text(lu.m["id"]) : "");
    const std::size_t avant = lus.size();
    for (Json& m : chercheur(lus.front().m)) {
      // Skips memories already listed. A missing id counts as "", so at most one memory without id
      // can be added.
      if (!ids.insert(m.contains("id") ? json_text(m["id"]) : "").second) continue;
      lus.emplace_back(std::move(m));
    }
    // Regroups everything, since the added memories change the frequencies and with them the
    // weights. Those that join no group still stay in the result.
    if (lus.size() != avant) gs = groupes(lus, limite, le_seuil);
  }
  if (gs.empty()) return {cartes(lus), {}};

  // gs.size() marks a position that belongs to no group.
  std::vector<std::size_t> groupe_de(lus.size(), gs.size());
  for (std::size_t g = 0; g < gs.size(); ++g) {
    for (std::size_t p : gs[g]) groupe_de[p] = g;
  }
  std::vector<Groupe> resolus;
  // Every group is resolved before the loop below starts moving maps out, because the summaries
  // read them.
  for (const auto& membres : gs) resolus.push_back(resoudre_groupe(lus, membres));

  Resolution out;
  // A group is emitted whole at its first member's position, and its other members are passed over
  // when reached. With four memories, a group {1, 3} and ordre [3, 1], the output is 0, 3, 1, 2.
  for (std::size_t p = 0; p < lus.size(); ++p) {
    const std::size_t g = groupe_de[p];
    if (g == gs.size()) {
      out.memoires.push_back(std::move(lus[p].m));
    } else if (gs[g].front() == p) {
      for (std::size_t q : resolus[g].ordre) out.memoires.push_back(std::move(lus[q].m));
      out.faits.push_back(std::move(resolus[g].resume));
    }
  }
  return out;
}

Resolution resoudre_si_actif(std::vector<Json> memoires, std::size_t limite,
                             const Chercheur& chercheur) {
  // When switched off, the memories pass through unchanged, without "etat" or summaries.
  if (!config::current().FAITS_RESOLUTION) return {std::move(memoires), {}};
  return resoudre(std::move(memoires), limite, std::nullopt, chercheur);
}

// Looks only at the first `limite` memories and appends what it finds at the end. One step only: a
// replacement that is itself replaced is not followed further.
std::vector<Json> ajouter_remplacants(std::vector<Json> memoires, const LecteurParIds& lire,
                                      std::size_t limite) {
  constexpr std::size_t kMaxRemplacants = 5;
  if (!config::current().FAITS_RESOLUTION) return memoires;
  std::set<std::string, std::less<>> presents;
  for (const Json& m : memoires) presents.insert(champ(m, "id"));
  std::vector<std::string> manquants;
  for (std::size_t p = 0; p < memoires.size() && p < limite; ++p) {
    const std::string id = champ(memoires[p], "superseded_by");
    if (id.empty() || presents.contains(id)) continue;
    // Several memories may name the same replacement; it is asked for once and takes one of the
    // five places.
    if (std::find(manquants.begin(), manquants.end(), id) != manquants.end()) continue;
    manquants.push_back(id);
    if (manquants.size() == kMaxRemplacants) break;
  }
  if (manquants.empty()) return memoires;

  const Json lus = lire(manquants);
  const Json& ids = lus.at("ids");
  // ids, metadatas and documents are parallel arrays. The loop follows the ids returned, not those
  // requested, so a replacement the reader does not return is simply left out.
  for (std::size_t k = 0; k < ids.size(); ++k) {
    const Json& meta = lus.at("metadatas").at(k);
    // Kept only when "archived" is present and false, as search keeps memories.
    const auto archive = meta.find("archived");
    if (archive == meta.end() || !archive->is_boolean() || archive->get<bool>()) continue;
    const Json& document = lus.at("documents").at(k);
    memoires.push_back(helpers::format_memory(
        document.is_string() ? document.get_ref<const std::string&>() : std::string{}, meta,
        ids.at(k).get<std::string>()));
  }
  return memoires;
}

}  // namespace olmex::versions
