#pragma once
// The commands that the dashboard and the splash page call through the web view's command
// bridge: open a link in the user's browser, read and set the login item, save a downloaded
// file, retry the engine's start. Each runs on the main thread and answers once.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace olmex::desktop {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Environment = std::map<std::string, std::string, std::less<>>;

// A command's answer: a JSON value, or a French error text that rejects the page's promise.
struct CommandReply {
  bool ok = true;
  Json value;
  std::string error;
  static CommandReply success(Json v) { return {true, std::move(v), {}}; }
  static CommandReply failure(std::string e) { return {false, nullptr, std::move(e)}; }
};

// What the commands need of the system, so tests can pin it.
struct CommandHost {
  Environment env;
  // Starts the browser on `url` without waiting; an error text when it cannot start.
  std::function<std::optional<std::string>(const std::string& url)> open_url;
  // The running executable's path, or an error text.
  std::function<std::optional<fs::path>(std::string* error)> executable;
  // Starts the engine boot again (when no boot runs and the last one failed).
  std::function<void()> retry_engine;
};

// Runs `command` with its `args` object. Unknown commands and missing or mistyped arguments are
// refused before any command runs.
CommandReply dispatch_command(CommandHost& host, std::string_view command, const Json& args);

// The checks of "open_external": null when `url` may be opened, else the refusal.
std::optional<std::string> check_external_url(std::string_view url);

// True for an address of the application's own pages (olmex://app/...): the only pages that get
// the engine's token and the command bridge.
bool is_app_address(std::string_view uri);

// What a window does with a navigation to `uri`: load it (the application's own pages, and the
// empty page), hand it to the user's browser (an address that "open_external" accepts), or refuse
// it. A new window is never opened: its address goes to the browser or nowhere.
enum class Navigation { kLoad, kBrowser, kRefuse };
Navigation navigation_verdict(std::string_view uri, bool new_window);

// The login item's folder: $XDG_CONFIG_HOME/autostart when that is absolute, else
// $HOME/.config/autostart; none without either.
std::optional<fs::path> autostart_dir(const Environment& env);

// The login item's content for the application at `program`.
std::string autostart_entry(const fs::path& program);

// One argument written for a desktop entry's Exec key (quoted when needed, escaped).
std::string desktop_exec_argument(std::string_view argument);

// Where saved files go: $XDG_DOWNLOAD_DIR when an existing folder, else "Téléchargements" or
// "Downloads" under the home folder when one exists, else the home folder.
fs::path download_dir(const Environment& env);

// True for a name "save_download" accepts (already trimmed).
bool download_name_accepted(std::string_view name);

// The candidate number `n` (1 = the name itself, then " (2)", " (3)"…) for `name`.
std::string numbered_name(std::string_view name, int n);

}  // namespace olmex::desktop
