/*
 * Holds the build's two path macros in function-local statics, made at first call and returned by
 * reference.
 */
#include "test_paths.hpp"

namespace olmex::testing {

const std::string& core_binary() {
  static const std::string path = OLMEX_CORE_BINARY;
  return path;
}

const std::filesystem::path& build_dir() {
  static const std::filesystem::path path = OLMEX_BUILD_DIR;
  return path;
}

}  // namespace olmex::testing
