#pragma once
// Moving a whole memory in and out of the engine, in the hosted service's export format: the
// full export (every memory, archived ones included, the plans and the project records) and the
// import of such an export, of the body of the hosted service's import call, or of a plain list
// of memories. The import keeps every metadata key of each memory and a supplied vector when it
// fits; plans are counted, not imported. Works on the shared collections (db.hpp); safe from any
// thread.

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "olmex_core/base/json_text.hpp"

namespace olmex::transfer {

// Memories written per store call during an import.
inline constexpr std::size_t BATCH = 64;

// Deepest nesting of arrays and objects an import document may hold, as for MCP frames.
inline constexpr int MAX_DOCUMENT_DEPTH = 64;

// A document that cannot be read: not JSON, not UTF-8, nested too deep, or holding a number
// beyond the range of a real. what() describes the
// fault for the message of the caller ("<file> n'est pas un JSON valide (<what>).").
class DocumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The JSON value of an import document's text. Throws DocumentError.
Json parse_document(std::string_view text);

// The export document: the memory export with archived memories (every one, see
// export_::memory_export), then `source` "olmex-local" and `projects`: the project records
// {name, description, created_at, parent} in name order. With a `project` (not empty), the
// memories of exactly that project and the records whose names equal it ignoring letter case.
// Errors of the collections and of the plan tables reach the caller.
Json export_all(const std::optional<std::string>& project = std::nullopt);

// The export document as `olmex-core export` writes it: json_text_indented(export_all(project),
// 1), byte for byte, built without holding the whole document as one value and with the
// memories read straight from the database (the collection's index is not loaded). Throws as
// export_all.
std::string export_text(const std::optional<std::string>& project = std::nullopt);

// The text of export_text(project) handed to `write` piece after piece, in order, each valid
// during its call only: the memories go out from where they were written, never gathered into
// one text. Throws as export_text; the pieces already handed stay handed.
using Write = std::function<void(std::string_view piece)>;
void write_export(const std::optional<std::string>& project, const Write& write);

// How an import's writes reach the memories' in-memory index. `kept`: each batch is indexed at
// its commit, as every write is, for a process that keeps answering reads. `left`: the index is
// neither loaded nor patched, and ids are looked up in the file, for a process that ends with
// the import (the command line); a later read in it would catch up from the file. The rows
// written are the same either way.
enum class IndexUpkeep { kept, left };

// The export document as the local HTTP server sends it, handed to `write` piece after piece:
// json_text(export_all(project)) byte for byte but for exported_at, one memory at a time from a
// read transaction of the database (see export_::write_memory_export_line). Throws as
// export_all; the pieces already handed stay handed.
void write_export_line(const std::optional<std::string>& project, const Write& write);

// Imports `data`: a list of memories, an object whose `memories` is a list (with its
// `projects` and `plans`), or one whose `data` is a list; anything else raises olmex::ValueError
// before anything is written. An object's true `overwrite` switches `overwrite` on. Memories
// whose id was already met, or exists while `overwrite` is off, are skipped; an id that is
// missing, blank, zero or false gets a new one. Items that are not maps, hold no text, or bring
// a text that is refused (a secret, over 20,000 characters: the content, a tag, any text of the
// metadata) count as errors. Rows are written BATCH at a time; a batch that fails is written
// again row by row, so a bad row costs one error. New project records are added (existing ones
// never change); a number as a name is taken as its text, and a record whose name, description
// or other text is refused is passed over.
// A missing embedding model (models::ModelMissing) stops the import and reaches the caller,
// what was already written staying written. Returns {status "done", imported, skipped, errors,
// projects_imported, plans_skipped}.
Json import_all(const Json& data, bool overwrite = false, IndexUpkeep index = IndexUpkeep::kept);

// Imports the document `text`: the reply and the rows written are those of
// import_all(parse_document(text), overwrite, index), and a text that is not a document throws
// DocumentError as parse_document does, before anything is written. The memories are read
// straight from their texts on several threads, the document never made into one value.
Json import_text(std::string_view text, bool overwrite = false, IndexUpkeep index = IndexUpkeep::kept);

}  // namespace olmex::transfer
