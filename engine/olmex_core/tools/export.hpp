#pragma once
// The memory export: every memory with its metadata laid flat, in creation order, with the
// plans, as one JSON document that import reads back; and a minimal import that writes memories
// back from such a list, keeping nine metadata keys.
//
// Both take one argument map (read through olmex::args: a value of the wrong JSON type raises
// olmex::ValueError) and work on the shared memories collection (db.hpp); they hold no lock of
// their own and may run on any thread.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "olmex_core/base/json_text.hpp"

// `export` is a keyword of the language, hence the underscore.
namespace olmex::export_ {

// The export document, keys in this order: exported_at, project_filter (the stripped
// `project`, or "(all)"), count, memories, plan_count, plans. Each memory is {id, content,
// then every stored metadata key in stored order, lists as lists}; memories sorted by
// created_at as text, earliest first (none first; ties in id order). Every matching memory is
// held: those of exactly `project` when it is not empty, archived ones only with
// `include_archived`. The plans are what `plans_of` gives for the stripped project (none when
// it is empty: every plan); the plan layer's export passes those whose project matches ignoring
// case. Errors of the collection and of `plans_of` reach the caller.
using PlansOf = std::function<Json(std::optional<std::string_view> project)>;
Json memory_export(const Json& arguments, const PlansOf& plans_of);

// The document of memory_export(arguments, plans_of) with the members of `more()` after `plans`,
// as indented JSON text, one space per level: the very bytes that json_text_indented(…, 1) gives
// for that document, handed to `write` piece after piece. The memories are read straight from the
// database (SqliteCollection::scan), not through the collection's index, and each is written from
// its stored text without being made into JSON values: for a whole export by a process that has
// not loaded the memory. Nothing is written before every memory is read; `more` runs after the
// plans are read. Throws as memory_export, and JsonTooDeep as json_text_indented (the pieces
// already written stay written).
using More = std::function<Json()>;
using Write = std::function<void(std::string_view piece)>;
void write_memory_export(const Json& arguments, const PlansOf& plans_of, const More& more, const Write& write);

// The document of memory_export(arguments, plans_of) with the members of `more()` after `plans`,
// as one-line JSON text handed to `write` piece after piece: the bytes of json_text of that
// document, but for exported_at, read before the rows rather than after. The memories are read
// in one read transaction of the database, without the collection's lock and not through its
// index: first the ids in export order, then each memory as it is written, so the export holds
// one entry's text at a time and `write` may wait on a slow reader while other requests go on.
// The memories are the table as it was when that transaction began; the plans and `more` are
// read after it. Throws as memory_export, and JsonTooDeep as json_text (the pieces already
// written stay written).
void write_memory_export_line(const Json& arguments, const PlansOf& plans_of, const More& more, const Write& write);

// Writes back each entry of `data` (a list; anything else raises olmex::ValueError): the id of
// the entry or a new one, the stripped content, the metadata type, project, tags, importance,
// created_at, updated_at, content_updated_at, related_ids and archived (with their defaults;
// other keys are dropped), and a fresh embedding. An existing id is skipped unless `overwrite`,
// which rewrites it. An entry that fails (not a map, blank, sensitive or too long content, a
// missing model) counts as one error and the import goes on: {status "done", imported,
// skipped, errors}.
Json memory_import(const Json& arguments);

// Longest imported text, in characters, as for every other way a memory comes in.
inline constexpr std::size_t MAX_CONTENT_CHARS = 20000;

// Why an imported text may not be stored: the kind of secret it holds (see sensitive_content)
// or "too_long"; none when it may. Never names or returns the text.
std::optional<std::string> import_refusal(std::string_view content);

}  // namespace olmex::export_
