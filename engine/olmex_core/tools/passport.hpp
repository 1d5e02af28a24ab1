#pragma once
// The memory passport: a compact profile of the user built from the saved memories (identity,
// lasting preferences, expected style, active projects, key facts, recent decisions, open todos),
// as a structured map and as a French text to put at the head of a prompt. Pure selection,
// sorting and cutting: one read of the store, no write, no embedding. Safe on any thread;
// collection errors reach the caller, unreadable timestamps never fail a build.

#include <cstddef>
#include <optional>
#include <string>

#include "olmex_core/base/helpers.hpp"
#include "olmex_core/base/json_text.hpp"

namespace olmex::passport {

// The most entries of each section, and the length at which a memory's text is cut.
inline constexpr std::size_t MAX_IDENTITE = 6;
inline constexpr std::size_t MAX_PREFERENCES = 10;  // also of the style section
inline constexpr std::size_t MAX_PROJETS = 6;
inline constexpr std::size_t MAX_FAITS = 10;
inline constexpr std::size_t MAX_TODOS = 6;
inline constexpr std::size_t MAX_DECISIONS = 5;
inline constexpr std::size_t CONTENT_TRUNC = 220;
// A project is active when its latest memory changed within this many days.
inline constexpr int ACTIVE_PROJECT_DAYS = 45;

// {passport (identite, preferences, style, projets_actifs, faits_cles, todos_en_cours,
// decisions_recentes), text, generated_at, user_id (as given, null for none)}, plus synthese_llm
// when `use_llm`: the language model is never available here, so it holds the text itself.
Json build_passport(const std::optional<std::string>& user_id = std::nullopt, bool use_llm = false);
Json build_passport(const std::optional<std::string>& user_id, bool use_llm,
                    helpers::Clock::time_point now);

// build_passport from the argument map {user_id, use_llm}; throws olmex::ValueError for a value
// of the wrong type.
Json memory_passport(const Json& arguments);

}  // namespace olmex::passport
