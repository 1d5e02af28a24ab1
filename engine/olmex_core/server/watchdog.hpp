#pragma once
// The parent watchdog of `serve`: an engine started by the desktop application stops itself
// when that launcher is gone, so that no orphan keeps a port and the database open. The
// launcher is known by the process id it passed and, where the system gives it, by its start
// time, so that an unrelated process that later receives the same id does not count as it.

#include <functional>
#include <optional>
#include <string_view>

namespace olmex::watchdog {

// Seconds between two checks.
inline constexpr double INTERVAL = 2.0;

// Whether a process with this id exists: signal 0 succeeds or is refused for lack of rights
// (another user's process); only "no such process" counts as absent.
bool process_exists(long long pid);

// The start time of the process in clock ticks since boot (field 22 of /proc/<pid>/stat), or
// none when it cannot be read.
std::optional<long long> start_time(long long pid);

// The start time held by the text of a /proc/<pid>/stat file, whose command name may itself
// hold parentheses and spaces; none when the text does not parse.
std::optional<long long> parse_start_time(std::string_view stat);

// Whether the launcher is still there: an id of 0 or less always is; an absent process is not;
// without a start time seen at launch its existence decides; else its start time read now must
// equal the one seen at launch.
bool parent_alive(long long pid, std::optional<long long> started);

// Starts a detached thread that checks the launcher at once and then every `interval` seconds,
// and runs `stop` once when the launcher is gone, then ends. Starts nothing and returns false for
// an id of 0 or less. The default stop writes "Launcher gone, stopping the engine" to the log and
// sends SIGTERM to this process, which the HTTP server turns into its orderly stop.
bool watch(long long pid, std::function<void()> stop = {}, double interval = INTERVAL);

}  // namespace olmex::watchdog
