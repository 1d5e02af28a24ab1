#pragma once
// The two questions a new memory asks of the memories already stored, before it is written:
// which of them repeat it nearly word for word (near-duplicates), and which speak of the same
// subject with another value (contradictions: another amount, date, duration, percentage or,
// between two statements that both have a status, another name). Closeness in the embedding
// space alone never makes a contradiction: it also takes the subject proximity of the fact
// versions and a diverging value.
//
// Both only read the collection, one dense query each under the collection's lock, so any
// thread may call them. Errors of the collection reach the caller unchanged. Thresholds come
// from the engine configuration: DEDUP_THRESHOLD, CONTRADICTION_THRESHOLD, FAITS_SEUIL_SUJET,
// and the collection's own cut MIN_SIMILARITY / MIN_SIMILARITY_FLOOR, which applies first.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "olmex_core/base/json_text.hpp"
#include "olmex_core/storage/collection.hpp"

namespace olmex::search {

// Carried by every contradiction entry.
inline constexpr std::string_view CONTRADICTION_WARNING =
    "Same topic, different value: if the new memory replaces this one, save it with "
    "supersedes=[id]. Même sujet, valeur différente : si le nouveau souvenir remplace celui-ci, "
    "l'enregistrer avec supersedes=[id].";

// The stored memories of `memories` whose similarity to `embedding` is at least `threshold`,
// most similar first, leaving out `exclude_id`: entries {id, content (first 200 characters,
// "..." after a longer text), similarity (4 decimals), type, project, importance}. Candidates
// are the n + 1 nearest non-archived memories of `type` (when not empty) and of `project` (when
// not empty; else of every project) that pass the collection's similarity cut, so a threshold
// under MIN_SIMILARITY can add only the single best row, and only when no row reaches it. An
// empty collection gives an empty list without a query.
Json find_similar(store::SqliteCollection& memories, const std::vector<float>& embedding,
                  std::string_view project, std::string_view type, double threshold,
                  std::int64_t n = 5, const std::optional<std::string>& exclude_id = std::nullopt);

// Among the 10 nearest candidates chosen as for find_similar, those with a similarity from
// CONTRADICTION_THRESHOLD up to (not including) DEDUP_THRESHOLD that are close enough in subject
// to `content` (read as a fact of `project`) and carry a different value of a kind both carry:
// entries with the keys of find_similar (content cut at 300 characters) followed by `warning`,
// most similar first.
Json detect_contradictions(store::SqliteCollection& memories, const std::vector<float>& embedding,
                           std::string_view project, std::string_view type,
                           std::string_view content);

}  // namespace olmex::search
