#include "olmex_core/server/cloud.hpp"

namespace olmex::cloud {

// Given by the build (the CMake cache variable of the same name).
const std::string_view MCP_URL = OLMEX_CLOUD_MCP_URL;

}  // namespace olmex::cloud
