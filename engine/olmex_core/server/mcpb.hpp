#pragma once
// The one-click MCP package: a zip archive holding the package manifest and one engine, which
// the desktop AI client installs and then starts as its MCP server over standard input and
// output. The manifest ships beside the engine (mcpb/manifest.json); the builder only sets the
// platform, the engine's entry name and the Windows overrides, and copies the rest unchanged.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "olmex_core/base/json_text.hpp"

namespace olmex::mcpb {

namespace fs = std::filesystem;

// A file the package needs (the engine or the manifest) is missing. The message names it.
class FileNotFound : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Permission bits of the two entries, in the upper 16 bits of their external attributes.
inline constexpr unsigned MANIFEST_ATTRIBUTES = 0x01800000;  // 0600
inline constexpr unsigned ENGINE_ATTRIBUTES = 0x01ED0180;    // 0755

// The shipped manifest: mcpb/manifest.json beside the running engine, else under the installed
// engine's share/olmex/; the first of the two when neither exists.
fs::path manifest_path();

// The manifest at `path` (default: manifest_path()). Throws FileNotFound when the file is
// missing and nlohmann's parse error when it is not JSON.
Json load_manifest(const std::optional<fs::path>& path = std::nullopt);

// "win32", "darwin" or "linux": from a compiler target marker in the engine's file name
// ("-pc-windows", "-apple-darwin", "-linux", tested in this order), else this machine's system.
std::string platform_of(const fs::path& engine);

// The manifest made for one platform: compatibility.platforms is [platform]; for "win32" the
// entry point gains ".exe" and the Windows overrides are merged into mcp_config; for the others
// the overrides are removed. Throws olmex::ValueError when `server` or its `entry_point` is
// missing or of the wrong type.
Json edit_manifest(Json manifest, std::string_view platform);

// Writes the package for `engine` to `output` (parent folders created, a former file replaced):
// "manifest.json" (the edited manifest indented by two spaces and a newline, dated now, mode
// 0600), then the engine under the edited entry point (dated 1980-01-01 00:00, mode 0755), both
// deflated and marked as made on Unix. Returns `output`. Throws FileNotFound "moteur
// introuvable : <engine>" when the engine is not a regular file, FileNotFound for a missing
// manifest, and std::runtime_error when the archive cannot be written.
fs::path build(const fs::path& engine, const fs::path& output,
               const std::optional<fs::path>& manifest = std::nullopt);

}  // namespace olmex::mcpb
