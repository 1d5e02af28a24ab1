#pragma once
// Todos and intentions: memories of type "todo" or "intention" whose metadata carries a small
// life cycle (todo_status "open", "done" or "cancelled"; todo_priority 1, 2 or 3; todo_due, a
// date as text or empty; todo_scope "personnel" or "projet:<project>"). A todo written by the
// ordinary store has none of these keys and reads as open, priority 2, without due date, its
// scope derived from its project. Closing a todo archives it, so it leaves every list.
//
// The operations work on the shared memories collection (db.hpp) and hold no lock of their own;
// each collection call is atomic on its own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "olmex_core/base/helpers.hpp"
#include "olmex_core/base/json_text.hpp"

namespace olmex::todos {

// Limits of the listings.
inline constexpr std::int64_t DEFAULT_LIST_LIMIT = 50;
inline constexpr std::int64_t MAX_LIST_LIMIT = 200;
inline constexpr std::int64_t DEFAULT_OPEN_LIMIT = 20;

// The todo map of one memory, keys in order: id, content, type ("todo" when missing), project
// ("" when missing), scope (todo_scope, else derived from the project), status (todo_status,
// "open" when missing), priority (the name of todo_priority, "normal" outside the table),
// priority_num (todo_priority, 2 when missing), due (todo_due, null when empty or missing),
// created_at, updated_at ("" when missing). `metadata` may be stored or decoded.
Json format_todo(std::string_view text, const Json& metadata, std::string_view id);

// Adds a todo from {content, project, due, priority, type, tags} and returns {status "added",
// id, type, priority (name), scope, due (null when empty)}. A priority outside 1-3 becomes 2;
// a type other than "intention" becomes "todo". Throws olmex::ValueError, before writing,
// "content vide" for blank content and "priority invalide : <value>" for a priority that is not
// an integer; the embedder's ModelMissing also comes before any write.
Json memory_todo_add(const Json& arguments);
Json memory_todo_add(const Json& arguments, helpers::Clock::time_point now);

// Lists the todos and intentions that are not archived, filtered by {project, status (default
// "open"; "" for any), personal_only (default false), limit (default 50, at most 200)}, in todo
// order (priority number, then due date as text, no date last). Returns {todos (at most `limit`
// todo maps), count (all that matched)}.
Json memory_todo_list(const Json& arguments);

// Close the todo or intention {id}: todo_status "done" or "cancelled", archived, updated_at now.
// Return {status, id}. Throw olmex::ValueError "Todo introuvable : <id>" for an absent memory
// and "Ce souvenir n'est pas un todo : <id>" for one of another type.
Json memory_todo_done(const Json& arguments);
Json memory_todo_done(const Json& arguments, helpers::Clock::time_point now);
Json memory_todo_cancel(const Json& arguments);
Json memory_todo_cancel(const Json& arguments, helpers::Clock::time_point now);

// Rewrites the memory {id} with {content, priority, due}, each kept from the memory when not
// given (content also when blank); importance follows the priority, the text is embedded again.
// Returns {status "updated", id}. Throws olmex::ValueError "Todo introuvable : <id>" for an
// absent memory and "priority invalide : <value>" as memory_todo_add does. The type is not
// checked.
Json memory_todo_update(const Json& arguments);
Json memory_todo_update(const Json& arguments, helpers::Clock::time_point now);

// The open, non-archived todos and intentions without project, plus those of `project` when
// given, as todo maps in todo order, at most `limit`.
Json get_open_todos(const std::optional<std::string>& project = std::nullopt,
                    std::int64_t limit = DEFAULT_OPEN_LIMIT);

}  // namespace olmex::todos
