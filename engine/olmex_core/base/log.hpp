#pragma once
// The engine log: one sink on standard error, one line a record, "HH:MM:SS | LEVEL | message".
// Standard output never carries log lines. Use spdlog's functions (spdlog::info, spdlog::warn…)
// to write records once `install` has run.

#include <string_view>

namespace olmex::log {

// True for a level name the engine knows: TRACE, DEBUG, INFO, WARNING, ERROR, CRITICAL
// (any letter case).
bool is_level_name(std::string_view name);

// Replaces every earlier sink with the standard-error sink at `level_name`; records below it are
// dropped. Colours the time and level when standard error is a terminal.
void install(std::string_view level_name);

}  // namespace olmex::log
