#pragma once
// Cross-encoder reranking. The local engine has no reranking model: the memories come back
// unchanged, in the same order, with no score added and nothing cut.

#include <optional>
#include <string>

#include "olmex_core/base/json_text.hpp"

namespace olmex::reranker {

// Returns `memories` (a list of memory maps) as given; `top_k` is not applied.
Json rerank(const std::string& query, Json memories, std::optional<int> top_k = std::nullopt);

// Loads the reranking model ahead of use: nothing to load.
void warm_reranker();

}  // namespace olmex::reranker
