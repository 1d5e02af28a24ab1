#pragma once
// The data-access front that the memory operations use: the access log on the engine's database
// file, the retrieval levels and the level in force.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "olmex_core/json_text.hpp"

namespace olmex::db {

// What a retrieval level lets a search return.
struct RetrievalLevel {
  std::string name;
  std::optional<int> snippet;  // characters a result's text is cut to; none: whole texts
  int limit;                   // most results a search returns
  bool graph;                  // whether a search adds graph neighbours
};

// The levels, in the order the dashboard shows them: low, mid, high, max.
extern const std::vector<RetrievalLevel> RETRIEVAL_LEVELS;
inline constexpr std::string_view DEFAULT_RETRIEVAL_LEVEL = "max";

// The level named by the user's `retrieval` setting ("max" for a name that is not a level), as
// {snippet, limit, graph, level}.
Json resolve_retrieval_config();

// The store's access log on the engine's database file (see store.hpp).
void log_access(const std::vector<std::string>& memory_ids, std::string_view surface = "",
                std::string_view query = "");
Json activity_since(std::int64_t after = 0, std::int64_t limit = 200);
Json query_access_log(std::optional<std::string> memory_id = std::nullopt,
                      std::int64_t limit = 50);

// Returns the data layer to its first state: every thread-held connection of the caller closed
// and every file's schema forgotten, so the next use opens afresh.
void reset();

}  // namespace olmex::db
