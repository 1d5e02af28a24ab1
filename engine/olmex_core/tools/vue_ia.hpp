#pragma once
// What the MCP tools send back to an assistant. Every character of a tool result is read again
// by the assistant's language model at each later message, so this view keeps what helps to
// answer (the text, the date of the fact, the version state, the coverage verdict) and drops
// internal scores, technical timestamps, linked ids and indentation. Long texts beyond the first
// results become excerpts chosen for the question. The REST API keeps the full output.
//
// Pure functions; safe from any thread. Lengths, cuts and excerpts count code points.

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "olmex_core/base/json_text.hpp"

namespace olmex::vue_ia {

inline constexpr std::size_t COMPLETS = 3;          // search results given whole
inline constexpr std::size_t BUDGET_EXTRAIT = 600;  // characters of an excerpt
inline constexpr std::size_t MAX_LIENS = 3;         // neighbour links
inline constexpr std::size_t LIEN_EXTRAIT = 160;    // characters of a link excerpt

inline constexpr std::string_view RAPPEL_ENREGISTREMENT =
    "If the user's message shares a new fact about them or their work, save it now with "
    "memory_store, without asking.";
inline constexpr std::string_view RAPPEL_DEMANDER =
    "This user wants to be asked first: when they share a new fact, ask whether to save it, and "
    "call memory_store only if they agree.";

// RAPPEL_DEMANDER for the save mode "ask", RAPPEL_ENREGISTREMENT for anything else or none.
std::string_view rappel_pour(std::optional<std::string_view> save_mode);

// The sentences of `text`: split where white space follows ".", "!", "?" or ";" and at every
// run of line breaks; each piece trimmed, empty pieces dropped.
std::vector<std::string> phrases(std::string_view text);

// The word roots of `text` for matching a sentence with a question: runs of a-z and 0-9 of the
// text without accents and in lower case, at least three long, stop words left out, each cut to
// its first five characters. Shorter on purpose than the fact reader's roots.
std::set<std::string> racines(std::string_view text);

// An excerpt of `text` of at most about `budget` characters for `question`: the text itself
// when it fits; else its first sentence, then the other sentences that share most roots with
// the question and fit, in text order, gaps shown by "… " and a missing end by " …". A first
// sentence longer than the budget, or a text without sentences, gives its first `budget`
// characters, trailing white space removed, and "…".
std::string extrait(std::string_view text, std::string_view question,
                    std::size_t budget = BUDGET_EXTRAIT);

// The text packed into windows of consecutive sentences of about `budget` characters (a
// sentence opening a window cut to twice the budget); all of them when there are at most `n`,
// else the first and the n − 1 others sharing most roots with the question (with `filtre`, only
// those sharing more than the first), in text order.
std::vector<std::string> fenetres(std::string_view text, std::string_view question,
                                  std::size_t budget, std::size_t n, bool filtre = false);

// The compact form of a memory output map: id, content, type, project, tags (when neither null
// nor ""; an empty tag list kept), date (first ten characters of the fact timestamp), etat,
// fact_status, superseded_by, confidence, low_confidence, archived (when set and not false),
// truncated (when already cut or cut here). Unless `whole`, a text longer than `budget` becomes
// its excerpt for `question`.
Json compacter(const Json& memory, std::string_view question = "", bool whole = true,
               std::size_t budget = BUDGET_EXTRAIT);

// The search reply as an assistant receives it: results compacted (the first `complets` whole,
// the others as excerpts of `budget`), up to MAX_LIENS links to neighbours, the judgement keys
// that are set, and the save-now reminder. A value that is not a map with results comes back
// unchanged.
Json vue_recherche(const Json& reply, std::string_view question = "",
                   std::size_t complets = COMPLETS, std::size_t budget = BUDGET_EXTRAIT);

// Compact JSON text: no white space between tokens, keys in map order, non-ASCII characters as
// they are (invalid UTF-8 as U+FFFD), NaN and the infinities as null.
std::string en_json(const Json& value);

// en_json of `value` with every memory output map inside it (a map with id and content and
// either last_accessed_at or semantic_score) in its compact form, everything else kept; written
// straight from `value` without making the compacted copy. With
// `rappel`, a map that is not itself a memory output map shows it under "rappel": in the place
// of a "rappel" it holds, else as its last key.
std::string en_json_allege(const Json& value, std::optional<std::string_view> rappel = std::nullopt);

}  // namespace olmex::vue_ia
