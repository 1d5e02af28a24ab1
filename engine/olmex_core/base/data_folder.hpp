#pragma once
// The data folder that the engine and the desktop shell share. Both programs resolve it with
// these functions, so they can never name different folders for one environment. This module
// depends on nothing but the standard library and POSIX, so that the shell links it without the
// rest of the engine.

#include <filesystem>
#include <map>
#include <string>

namespace olmex::data_folder {

namespace fs = std::filesystem;

// An environment: variable name to value; an absent name is an unset variable.
using Env = std::map<std::string, std::string, std::less<>>;

// The variables of this process.
Env process_environment();

// The folder named by OLMEX_HOME of `env`: ASCII white space trimmed at both ends, a leading "~"
// replaced by the user's home folder (HOME when set and not empty, else the user database's
// entry, else "/"); "~/.olmex" when the variable is unset or blank. Touches nothing on disk.
fs::path resolve(const Env& env);

// resolve(env), created with its parents and set to mode 0700. Throws fs::filesystem_error on
// failure.
fs::path ensure(const Env& env);

// Sets `folder` to mode 0700. Throws fs::filesystem_error on failure.
void make_private(const fs::path& folder);

}  // namespace olmex::data_folder
