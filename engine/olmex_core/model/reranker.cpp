/*
 * Passes the memories through without keeping state, so rerank works whether or not warm_reranker
 * ran.
 */
#include "olmex_core/model/reranker.hpp"

namespace olmex::reranker {

Json rerank(const std::string&, Json memories, std::optional<int>) { return memories; }

void warm_reranker() {}

}  // namespace olmex::reranker
