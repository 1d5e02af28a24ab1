#pragma once
// Where the build put what the tests run and read. Only test_paths.cpp sees the build folder's
// path, so every other test source compiles to the same object in any checkout (and the compiler
// cache serves it to all of them).

#include <filesystem>
#include <string>

namespace olmex::testing {

// The olmex-core binary built beside the tests.
const std::string& core_binary();
// The build folder: the tiny test model lives in its test-model folder.
const std::filesystem::path& build_dir();

}  // namespace olmex::testing
