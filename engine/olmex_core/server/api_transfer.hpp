#pragma once
// What the REST routes of export and import, of the memory graph and of the activity feed
// answer, apart from the route table's own request reading and error mapping.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "olmex_core/base/json_text.hpp"

namespace olmex::api_transfer {

// A request body that is not JSON (or nests deeper than an import document may): the route
// answers 400 with "body must be JSON".
class BodyError : public std::runtime_error {
 public:
  BodyError() : std::runtime_error("body must be JSON") {}
};

// GET /api/memory/export: the full export of `project` (trimmed; empty means every project).
Json export_memory(std::string_view project);

// POST /api/memory/import: the body's JSON value (an empty body counts as null) imported with
// overwrite on when the query value `overwrite` is "1", "true" or "yes" in any letter case.
// Throws BodyError, olmex::ValueError for a document of an unknown shape (400) and
// models::ModelMissing (503), what was already written staying written.
Json import_memory(std::string_view body, std::optional<std::string_view> overwrite);

// GET /api/memory/graph: the graph of `project` (trimmed; empty means every project) with at
// most `limit` nodes (the route checks 1 to 2000), as JSON text.
std::string memory_graph(std::string_view project, std::int64_t limit);

// GET /api/graph/activity: the feed after the cursor `after` (the route checks 0 to 10^12).
Json graph_activity(std::int64_t after);

// GET /api/graph/activity?from=latest: the feed's current cursor with no events.
Json graph_activity_latest();

}  // namespace olmex::api_transfer
