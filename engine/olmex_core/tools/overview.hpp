#pragma once
// Where things stand: the review an assistant reads at the start of a conversation (active
// projects, overdue, urgent and open todos, pending intentions, the week's important decisions,
// the latest discussions, each list capped, with a one-line French summary), and a count of the
// activity of one period.
//
// Both read the shared memories collection once (db.hpp), write nothing and may run on any
// thread. Collection errors reach the caller; timestamps that do not read never fail a call, they
// only keep a memory out of the time windows. The forms without `now` read the clock.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "olmex_core/base/helpers.hpp"
#include "olmex_core/base/json_text.hpp"

namespace olmex::overview {

// The most entries each section of the review keeps, in the order of the sections.
inline constexpr std::array<std::pair<std::string_view, std::size_t>, 7> WHATS_UP_CAPS = {{
    {"active_projects", 10},
    {"todos_overdue", 10},
    {"todos_urgent", 10},
    {"todos_open", 15},
    {"intentions_pending", 10},
    {"recent_decisions", 10},
    {"recent_discussions", 5},
}};
// Length, in characters, past which an entry's text is shortened.
inline constexpr std::size_t WHATS_UP_CONTENT_CHARS = 200;

// The review: {summary, sections (the seven lists, each capped, entries reduced to id, type,
// project, priority, due, content, importance, memory_count, updated_at when set)}, plus
// `omitted` (list name to entries left out) and `more` when a list was cut. An empty store gives
// {summary "Mémoire vide — aucun contexte enregistré.", sections {}}. The arguments are not read.
Json memory_whats_up(const Json& arguments);
Json memory_whats_up(const Json& arguments, helpers::Clock::time_point now);

// Activity since the start of `period` ("today", "yesterday", "7d" (default), "30d", "year"),
// of one project label when `project` is given ("(personnel)" for memories without project):
// {period, since, total_memories_in_period, active_projects, by_project, by_type,
// recent_discussions, top_memories}; an empty store gives {period, since, summary, breakdown}.
// Throws olmex::ValueError for another period.
Json memory_overview(const Json& arguments);
Json memory_overview(const Json& arguments, helpers::Clock::time_point now);

// `text` when it has at most `most` characters; else its first `most` characters, trailing white
// space removed, followed by "…". Counts code points, so a cut never splits a character.
std::string ellipsized(std::string_view text, std::size_t most);

}  // namespace olmex::overview
