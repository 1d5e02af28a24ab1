#pragma once
// The application's compiled-in context: identity, the content security policy of its pages,
// and the embedded dashboard assets with their script hashes. Built once at start; read-only and
// safe to share between threads afterwards.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "embedded_assets.hpp"

namespace olmex::desktop {

struct SemanticVersion {
  unsigned long major = 0, minor = 0, patch = 0;
  std::string pre_release, build;
};

// Parses "major.minor.patch[-pre][+build]"; none when `text` is not a semantic version.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// The policy sent with every page, before the script hashes are added to its script-src.
extern const char* const kContentSecurityPolicy;

struct AppContext {
  std::string product_name = "Olmex";
  std::string version_text = "0.1.1";
  SemanticVersion version;
  std::string identifier = "com.olmex.memory";
  std::string package_name = "olmex";
  std::string description = "Olmex — votre mémoire, sur votre ordinateur";

  std::map<std::string, const EmbeddedAsset*, std::less<>> assets;
  std::vector<std::string> script_hashes;
  std::map<std::string, std::vector<std::string>, std::less<>> page_hashes;
  std::string icon_png;

  // The decompressed body under `path`; none when no asset has that path or it does not decode.
  std::optional<std::string> body(std::string_view path) const;

  // The policy for `path`: the global script hashes and the page's own added to script-src.
  std::string policy_for(std::string_view path) const;
};

// Builds the context from the embedded table. Throws std::runtime_error when the version does not
// parse.
AppContext build_app_context(const EmbeddedAssets& embedded);

// The content type sent for a path, from its extension.
std::string content_type_for(std::string_view path);

}  // namespace olmex::desktop
