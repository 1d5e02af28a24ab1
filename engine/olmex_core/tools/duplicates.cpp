#include "olmex_core/tools/duplicates.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "olmex_core/base/config.hpp"
#include "olmex_core/base/helpers.hpp"
#include "olmex_core/base/text.hpp"
#include "olmex_core/tools/versions.hpp"

namespace olmex::search {

namespace {

constexpr std::size_t kSimilarContent = 200;
constexpr std::size_t kContradictionContent = 300;
constexpr std::int64_t kContradictionCandidates = 10;

// One row of the candidate query, metadata decoded.
struct Candidate {
  std::string id;
  std::string document;
  Json meta;
  double similarity;
};

// The `wanted` nearest non-archived memories of the project and type (each only when not
// empty), as the collection's similarity cut leaves them: most similar first, ties by id.
std::vector<Candidate> candidates(store::SqliteCollection& memories,
                                  const std::vector<float>& embedding, std::string_view project,
                                  std::string_view type, std::int64_t wanted) {
  const std::int64_t count = memories.count();
  if (count == 0) return {};
  const Json found = memories.query({.query_embeddings = {embedding},
                                     .n_results = std::min(wanted, count),
                                     .where = helpers::build_where(project, type)});
  const Json& ids = found.at("ids").at(0);
  const Json& documents = found.at("documents").at(0);
  const Json& metadatas = found.at("metadatas").at(0);
  const Json& distances = found.at("distances").at(0);
  std::vector<Candidate> out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const Json& document = documents.at(i);
    out.push_back({ids.at(i).get<std::string>(),
                   document.is_string() ? document.get<std::string>() : std::string{},
                   helpers::deserialize_meta(metadatas.at(i)),
                   1.0 - distances.at(i).get<double>()});
  }
  return out;
}

std::string shortened(const std::string& text, std::size_t most) {
  if (olmex::text::length(text) <= most) return text;
  return std::string(olmex::text::prefix(text, most)) + "...";
}

Json entry(const Candidate& c, std::size_t content_cut) {
  Json e = Json::object();
  e["id"] = c.id;
  e["content"] = shortened(c.document, content_cut);
  e["similarity"] = helpers::round4(c.similarity);
  e["type"] = c.meta.value("type", Json(""));
  e["project"] = c.meta.value("project", Json(""));
  e["importance"] = c.meta.value("importance", Json(5));
  return e;
}

std::set<std::string> normal_forms(const versions::Lu& lu, const std::string& nature) {
  std::set<std::string> out;
  for (const faits::Valeur& v : lu.valeurs) {
    if (v.nature == nature) out.insert(v.norme);
  }
  return out;
}

// True when, for a kind of value both readings carry, their sets of normal forms differ. Names
// count only between two statements that both have a status: elsewhere a second name is more
// often a second subject than a changed fact.
bool valeurs_divergent(const versions::Lu& a, const versions::Lu& b) {
  const bool both_stated = a.statut.has_value() && b.statut.has_value();
  for (const std::string& nature : a.natures) {
    if (!b.natures.contains(nature) || (nature == "nom" && !both_stated)) continue;
    if (normal_forms(a, nature) != normal_forms(b, nature)) return true;
  }
  return false;
}

}  // namespace

Json find_similar(store::SqliteCollection& memories, const std::vector<float>& embedding,
                  std::string_view project, std::string_view type, double threshold,
                  std::int64_t n, const std::optional<std::string>& exclude_id) {
  Json out = Json::array();
  for (const Candidate& c : candidates(memories, embedding, project, type, n + 1)) {
    if (c.id == exclude_id || c.similarity < threshold) continue;
    out.push_back(entry(c, kSimilarContent));
  }
  return out;
}

Json detect_contradictions(store::SqliteCollection& memories, const std::vector<float>& embedding,
                           std::string_view project, std::string_view type,
                           std::string_view content) {
  const config::Config& config = config::current();
  std::vector<Candidate> kept;
  for (Candidate& c : candidates(memories, embedding, project, type, kContradictionCandidates)) {
    if (c.similarity >= config.CONTRADICTION_THRESHOLD && c.similarity < config.DEDUP_THRESHOLD) {
      kept.push_back(std::move(c));
    }
  }
  Json out = Json::array();
  if (kept.empty()) return out;

  // The readings carry no timestamp and no declared status: dates without a year take the
  // current year, and the status is the one each text states.
  std::vector<versions::Lu> lus;
  lus.emplace_back(Json{{"id", ""}, {"content", content}, {"project", project}});
  for (const Candidate& c : kept) {
    lus.emplace_back(Json{{"id", c.id},
                          {"content", c.document},
                          {"project", c.meta.value("project", Json(project))}});
  }
  const versions::Frequences df = versions::frequences(lus);
  const versions::Poids poids = versions::poids_termes(df, lus.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const versions::Lu& stored = lus[i + 1];
    if (versions::proximite(lus.front(), stored, poids, df) < config.FAITS_SEUIL_SUJET) continue;
    if (!valeurs_divergent(lus.front(), stored)) continue;
    Json e = entry(kept[i], kContradictionContent);
    e["warning"] = CONTRADICTION_WARNING;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace olmex::search
