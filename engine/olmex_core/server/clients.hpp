#pragma once
// Connecting the engine to the AI clients installed on this machine: the four known clients,
// where each keeps its MCP configuration, the entry that names the engine, a tolerant reader of
// those files (comments and trailing commas allowed) and the writer that adds or replaces the one
// entry "olmex" and leaves everything else of the file as it was.
//
// The files belong to other programs and often hold other servers' keys: the writer leaves a
// backup beside the file, replaces it atomically with its permissions kept (a new file is private
// to the user), refuses a file that is a symbolic link and never writes outside the user's home
// folder. No state is kept: every call reads the files anew. Safe from any thread.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "olmex_core/base/json_text.hpp"

namespace olmex::clients {

inline constexpr std::string_view SERVER_KEY = "olmex";
inline constexpr std::string_view COMMAND = "olmex-core";
inline constexpr std::string_view BACKUP_SUFFIX = ".avant-olmex";
inline constexpr mode_t PRIVATE_MODE = 0600;
// The clients whose configuration may name the hosted MCP endpoint.
inline constexpr std::array<std::string_view, 2> REMOTE_CLIENTS = {"cursor", "vscode"};
// Parts of an engine path that show it runs from a place that disappears (a mounted application
// image, a translocated or disk-image application).
inline constexpr std::array<std::string_view, 4> EPHEMERAL_MARKS = {
    ".mount_", "/tmp/.mount", "/AppTranslocation/", "/Volumes/"};

// The folder a client's configuration path starts from.
enum class Base { home, config, appdata };

struct ClientPath {
  Base base;
  std::string_view relative;
};

struct Client {
  std::string_view id;
  std::string_view label;
  std::string_view shape;  // name of the configuration's server section
  ClientPath linux_path;
  ClientPath macos_path;
  ClientPath windows_path;
};

inline constexpr std::array<Client, 4> CLIENTS = {{
    {"claude-desktop", "Claude Desktop", "mcpServers",
     {Base::config, "Claude/claude_desktop_config.json"},
     {Base::home, "Library/Application Support/Claude/claude_desktop_config.json"},
     {Base::appdata, "Claude/claude_desktop_config.json"}},
    {"claude-code", "Claude Code", "mcpServers", {Base::home, ".claude.json"},
     {Base::home, ".claude.json"}, {Base::home, ".claude.json"}},
    {"cursor", "Cursor", "mcpServers", {Base::home, ".cursor/mcp.json"},
     {Base::home, ".cursor/mcp.json"}, {Base::home, ".cursor/mcp.json"}},
    {"vscode", "VS Code", "servers", {Base::config, "Code/User/mcp.json"},
     {Base::home, "Library/Application Support/Code/User/mcp.json"},
     {Base::appdata, "Code/User/mcp.json"}},
}};

// The client with this id, or none.
const Client* find_client(std::string_view id);

// The user's home folder: HOME, else USERPROFILE (the first set and not empty, a leading "~"
// expanded), else the one the system reports.
std::filesystem::path home_dir();

// The client's configuration file on this platform. Throws olmex::LookupError for an unknown id.
std::string config_path(std::string_view client_id);

// The entry naming the engine in a section of `shape`: the local engine `command` run with
// "mcp", or the hosted endpoint `url` when given.
Json entry(std::string_view command, std::string_view shape,
           const std::optional<std::string>& url = std::nullopt);

// {shape: {"olmex": entry}} as JSON text indented by two spaces. Throws olmex::LookupError for an
// unknown id.
std::string snippet(std::string_view client_id, std::string_view command,
                    const std::optional<std::string>& url = std::nullopt);

// The configuration object in `path`, read tolerantly: comments ("//" to the end of the line,
// "/*" to "*/") and commas before a closing bracket are ignored outside strings; a missing,
// blank or comment-only file is an empty object. Throws olmex::ValueError with a French message
// ("configuration illisible (<path>) : …") for a file that cannot be read or is no ordinary file
// (a folder or a named pipe is never opened for reading), and for one that is not UTF-8, not
// JSON or not an object.
Json read_config(const std::filesystem::path& path);

// "cloud" when the file's "olmex" entry under `shape` names a url, "local" when it names a
// command, none otherwise (and for any file that cannot be read).
std::optional<std::string> target_of(const std::filesystem::path& path, std::string_view shape);

// Whether the `shape` section of the file holds "olmex"; false for a file that cannot be read.
bool is_connected(const std::filesystem::path& path, std::string_view shape);

bool is_ephemeral(std::string_view command);

// An engine path that still exists when a client next starts: `command` itself, unless it runs
// from an ephemeral place; then its copy `bin/<file name>` in `home` (the data folder by
// default), refreshed unless its size and SHA-256 equal the running file's. Throws
// std::filesystem::filesystem_error when the copy cannot be made.
std::string stable_command(std::string_view command,
                           const std::optional<std::filesystem::path>& home = std::nullopt);

// The engine command to write into configurations: the running engine's own file, made stable.
// Logged. Throws as stable_command.
std::string engine_command();

// The full path of the first executable "olmex-core" on PATH, or the bare name.
std::string command_on_path();

// The state of every client in table order: {id, label, config_path, present, connected,
// target, writable, snippet}. `url` is the hosted endpoint in hosted mode.
Json detect(std::string_view command, const std::optional<std::string>& url = std::nullopt);

// Adds or replaces the engine's entry in the client's configuration and returns {"ok": true,
// "path", "backup" (the empty text when no file existed)}. `home` bounds where the file may lie
// (the user's home folder by default); `url` is the hosted endpoint. Throws olmex::LookupError
// for an unknown id, olmex::ValueError with a French message for each refusal, and
// std::filesystem::filesystem_error when a file or folder cannot be written.
Json connect(std::string_view client_id, std::string_view command,
             const std::optional<std::filesystem::path>& home = std::nullopt,
             const std::optional<std::string>& url = std::nullopt);

}  // namespace olmex::clients
