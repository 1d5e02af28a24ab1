#pragma once
// Versions of one fact among search results: an old amount and a new one, a proposal and the
// decision that followed, a decision and its cancellation. Finds such groups, picks in each the
// version that holds, puts each group together at the place of its best-ranked member, marks
// every member with an "etat" and builds one summary per group ("faits" of the search reply).
// Results that carry no value and no status stay where they are.
//
// Pure functions over memory maps (memory output maps, or any map with at least id, content and
// project), safe from any thread. The switch and the tuning values come from the engine
// configuration: FAITS_RESOLUTION, FAITS_SEUIL_SUJET, FAITS_LONGUEUR_MAX.

#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "olmex_core/base/json_text.hpp"
#include "olmex_core/tools/faits.hpp"

namespace olmex::versions {

inline constexpr std::size_t MAX_PAR_GROUPE = 4;  // versions in one group
inline constexpr std::size_t LECTURE_MAX = 2000;  // characters of a text read for values and terms
inline constexpr std::size_t MAX_DF_SEUL = 3;     // a lone shared root must be this rare
inline constexpr double FOND = 10;                // smoothing of the term weights

// Roots too common to link two memories on their own.
extern const std::set<std::string, std::less<>> GENERIQUES;

// The status a memory states: its "fact_status" when set, else the status its text reads as.
faits::Statut statut_effectif(const Json& memoire);

// What the reading of a memory finds in it, apart from its project and date.
struct Lecture {
  faits::Statut statut;
  std::vector<faits::Valeur> valeurs;
  std::set<std::string> natures;
  std::set<std::string> noms;
  std::set<std::string> termes;
  bool porte_un_fait = false;
};

// The readings of the memories read lately, each under everything it depends on: the text, the
// project, the declared status, the year that dates without one take (the fact's, else the
// current one), whether the memory declares itself a version and whether its text is short
// enough. Search reads the same memories again and again (its results, the finder's, the first
// three once more for its coverage) and a reading costs far more than its look-up. The
// `capacite` most recently used are kept (0: none); a memory whose text is longer than
// MAX_TEXTE_GARDE bytes is read every time. Safe to share between threads.
class Lectures {
 public:
  explicit Lectures(std::size_t capacite);
  Lectures(const Lectures&) = delete;
  Lectures& operator=(const Lectures&) = delete;

  // The process's, of capacity LECTURES_GARDEES.
  static Lectures& partagees();

  // The reading kept under `cle`, else the one `faire` makes, then kept.
  std::shared_ptr<const Lecture> lire(std::string cle, const std::function<Lecture()>& faire);

 private:
  using Entree = std::pair<std::string, std::shared_ptr<const Lecture>>;
  const std::size_t capacite_;
  std::mutex lock_;
  std::list<Entree> recentes_;  // the most recently used first
  std::unordered_map<std::string_view, std::list<Entree>::iterator> par_cle_;  // keys of recentes_
};

inline constexpr std::size_t LECTURES_GARDEES = 2048;  // readings the process keeps
inline constexpr std::size_t MAX_TEXTE_GARDE = 4096;   // bytes of the longest text kept

// One memory read as a possible version of a fact.
struct Lu {
  // Reads `memoire`, or takes its reading from `lectures`; a missing text, project or timestamp
  // reads as empty.
  explicit Lu(Json memoire, Lectures& lectures = Lectures::partagees());

  Json m;                              // the map itself; resolution writes "etat" into it
  std::string projet;                  // "project", "" when missing
  faits::Statut statut;                // statut_effectif(m)
  std::vector<faits::Valeur> valeurs;  // values of the text, less the words of the project name
  std::set<std::string> natures;       // natures of those values
  std::set<std::string> noms;          // normal forms of the name values
  std::set<std::string> termes;        // subject roots, the project name left out
  std::string date;                    // when the fact was last said, compared as text

  // True when the memory declares itself a version or is short enough, and it holds a value
  // other than a name or a status.
  bool porte_un_fait() const { return porte_un_fait_; }

 private:
  bool porte_un_fait_ = false;
};

// Document frequency of each root over a set of readings, and the weight of each root:
// ln((n + FOND) / (df + 0.5)), n being the number of readings.
using Frequences = std::map<std::string, std::size_t, std::less<>>;
using Poids = std::map<std::string, double, std::less<>>;
Frequences frequences(const std::vector<Lu>& lus);
Poids poids_termes(const Frequences& df, std::size_t n);

// How close two readings are as versions of one fact, from 0 to 1. Computed in one fixed order,
// so equal inputs give bit-equal results.
double proximite(const Lu& a, const Lu& b, const Poids& poids, const Frequences& df);

// Other memories that may be versions of the given one (search runs a dense query on its text
// within its project).
using Chercheur = std::function<std::vector<Json>(const Json& memoire)>;

struct Resolution {
  std::vector<Json> memoires;  // the list, groups put together
  std::vector<Json> faits;     // one summary per group, in the order of the groups
};

// Resolves the versions among `memoires` (in ranked order). Only groups whose best-ranked member
// stands before `limite` are resolved. `seuil` defaults to FAITS_SEUIL_SUJET. When the first
// memory carries a fact that no group links to another, `chercheur` (when given) is asked for
// more versions of it; those not already listed are appended. Errors of `chercheur` propagate.
Resolution resoudre(std::vector<Json> memoires, std::size_t limite,
                    std::optional<double> seuil = std::nullopt, const Chercheur& chercheur = {});

// `resoudre` with the default threshold when FAITS_RESOLUTION is on; else the list unchanged
// and no summary.
Resolution resoudre_si_actif(std::vector<Json> memoires, std::size_t limite,
                             const Chercheur& chercheur = {});

// Reads the memories with the given ids in one read of the memories collection, documents and
// metadata included, and returns the collection result ({"ids", "documents", "metadatas"}, rows
// in the order the collection gives, absent ids skipped). Search binds it to its collection.
using LecteurParIds = std::function<Json(const std::vector<std::string>& ids)>;

// `memoires` with the memories that replace one of its first `limite` entries appended, when
// they are not listed yet: the first five such ids, read in one call of `lire`, as memory output
// maps without scores; archived and deleted ones are left out. Unchanged, without reading, when
// FAITS_RESOLUTION is off or nothing is missing. Errors of `lire` reach the caller.
std::vector<Json> ajouter_remplacants(std::vector<Json> memoires, const LecteurParIds& lire,
                                      std::size_t limite);

}  // namespace olmex::versions
