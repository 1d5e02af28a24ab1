#pragma once
// The two records behind the dashboard's graph screen: the memory graph (which memories to draw
// and which pairs to link) and the activity feed (which memories were just stored or recalled).
// Two memories are linked only when the link can be said in one sentence: they belong to the
// same project and share a tag, or they share words that are rare among the memories shown.
// Embeddings play no part: on French texts their similarities crowd into a narrow band for
// almost any pair. Pure reads of the shared memories collection and the access log; safe from
// any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "olmex_core/base/json_text.hpp"

namespace olmex::graph_view {

inline constexpr std::size_t LABEL_CHARS = 60;            // longest label before the ellipsis
inline constexpr std::size_t MAX_EDGES_PER_NODE = 6;       // degree cap of every node
inline constexpr double RARE_WORD_MAX_SHARE = 0.1;         // share above which a word is common
inline constexpr std::size_t MIN_SHARED_RARE_WORDS = 2;    // rare words a link needs...
inline constexpr std::size_t LONE_WORD_MIN_LETTERS = 7;    // ...unless one is this long
inline constexpr std::size_t RARE_WORD_MIN_LETTERS = 4;    // shortest word that can be rare
inline constexpr double FORCE_PROJECT_TAG = 3.0;           // weight of a project-and-tag link
inline constexpr double FORCE_RARE_WORDS = 2.0;            // base weight of a rare-word link

// The memory graph {nodes, edges} of the live memories of `project` (every project when none or
// empty), the `limit` newest (by created_at, then id, both descending), as JSON text: what the
// REST route sends. A node is {id, label, content, project, tags, importance, type,
// created_at}; an edge {source, target}, source being the newer memory. Throws what the
// collection throws.
std::string build_text(const std::optional<std::string>& project, std::int64_t limit);

// The links among `nodes` (as build_text gives them, newest first; read here: id, content,
// project and tags), found by tokenising their contents and tags: candidates weighted
// FORCE_PROJECT_TAG for the same non-empty project and a shared tag, FORCE_RARE_WORDS + 0.1 per
// shared rare word otherwise, taken heaviest first (ties in pair order) while both ends have
// fewer than MAX_EDGES_PER_NODE edges.
Json edges(const Json& nodes);

// The short label of a text: white space runs made one space, trimmed, then when longer than
// LABEL_CHARS cut at its last space past the 30th character (else inside the word) and ended
// with "…".
std::string label(std::string_view text);

// The access-log rows after the cursor `after` (none: 0), at most `limit`, oldest first, as
// events {id, kind "store" or "recall", ids}: consecutive rows of one time stamp and surface
// form one event, whose id is its last row's. {last (the greatest event id, or the cursor), events}.
Json activity(std::optional<std::int64_t> after, std::int64_t limit = 200);

// Where the feed stands now: {last (the newest access-log row's id, 0 for an empty log), events
// []}. A screen that opens starts from it, so that nothing logged before plays as new, whatever
// the log's length, in one read.
Json activity_latest();

}  // namespace olmex::graph_view
