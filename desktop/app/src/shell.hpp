#pragma once
// The desktop shell on the window system: the splash and dashboard windows (web views on the
// embedded pages, served under olmex://app/), the tray icon and its menu, the command bridge, and
// the exit. Everything here runs on the main thread; other threads reach it only through
// post_to_main_thread.

#include <functional>
#include <optional>
#include <string>

#include "app_context.hpp"

namespace olmex::desktop {

// Runs `work` on the main thread's event loop, soon; never waits for it.
void post_to_main_thread(std::function<void()> work);

// Builds the windows and the tray, starts the engine boot and runs the event loop until the exit.
// Returns the exit status: the requested one, or 101 when the setup step fails (its error is
// written to standard error).
int run_shell(const AppContext& context);

}  // namespace olmex::desktop
