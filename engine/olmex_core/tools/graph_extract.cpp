/*
 * Answers each extraction request with false: the scheduling function ignores its arguments and
 * returns the constant value of the switch.
 */
#include "olmex_core/tools/graph_extract.hpp"

namespace olmex::graph_extract {

bool graph_extraction_enabled() { return false; }

bool schedule_graph_extraction(store::SqliteCollection& /*memories*/,
                               std::string_view /*memory_id*/, std::string_view /*text*/,
                               const Json& /*metadata*/) {
  return graph_extraction_enabled();
}

}  // namespace olmex::graph_extract
