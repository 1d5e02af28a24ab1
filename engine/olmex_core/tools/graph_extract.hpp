#pragma once
// The extraction hook of the entity graph: where the entities of a newly written memory would be
// extracted for the graph store. Extraction needs a language model, which the engine does not
// have, so the hook never schedules anything. Safe from any thread.

#include <string_view>

#include "olmex_core/base/json_text.hpp"
#include "olmex_core/storage/collection.hpp"

namespace olmex::graph_extract {

// Whether entities are extracted from written memories: never in this engine.
bool graph_extraction_enabled();

// Called after a memory is stored or rewritten. Returns whether an extraction was scheduled:
// always false, touching neither the collection nor anything else.
bool schedule_graph_extraction(store::SqliteCollection& memories, std::string_view memory_id,
                               std::string_view text, const Json& metadata);

}  // namespace olmex::graph_extract
