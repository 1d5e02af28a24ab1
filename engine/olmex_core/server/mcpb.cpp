/*
 * Packs one engine file and its manifest into a zip archive for a single platform. The platform is
 * read from the engine's file name, the manifest is adapted to it, and the edited manifest then
 * decides the name under which the engine is stored. The manifest text is complete before the
 * output is opened, so a missing engine or unusable manifest leaves an existing package alone.
 * Entries are only queued on the archive handle until closing it writes them; a failure on the way
 * discards the handle.
 */
#include "olmex_core/server/mcpb.hpp"

#include <zip.h>

#include <ctime>
#include <fstream>
#include <memory>

#include <fmt/format.h>

#include "olmex_core/base/errors.hpp"
#include "olmex_core/base/shipped_files.hpp"

namespace olmex::mcpb {

namespace {

// Searched in this order anywhere in the file name, and the first match wins:
// "engine-x86_64-unknown-linux-gnu" contains "-linux" and gives "linux".
constexpr std::pair<std::string_view, std::string_view> TRIPLES[] = {
    {"-pc-windows", "win32"}, {"-apple-darwin", "darwin"}, {"-linux", "linux"}};

std::string this_system() {
#if defined(_WIN32) || defined(__CYGWIN__)
  return "win32";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

std::string zip_message(zip_t* archive) {
  return archive ? std::string(zip_strerror(archive)) : std::string("archive");
}

// 1980-01-01 00:00:00 in local time, the earliest date a zip entry holds.
std::time_t earliest_zip_date() {
  std::tm tm{};
  tm.tm_year = 80;
  tm.tm_mon = 0;
  tm.tm_mday = 1;
  // A negative value lets mktime work out whether daylight saving time applies; the zero left by
  // tm{} would assert that it does not.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// Takes an index returned by zip_file_add and must run before zip_close. The Unix system code
// makes readers take the upper 16 bits of the attributes as a file mode.
void set_entry(zip_t* archive, zip_int64_t index, std::time_t date, unsigned attributes) {
  if (zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) != 0 ||
      zip_file_set_mtime(archive, static_cast<zip_uint64_t>(index), date, 0) != 0 ||
      zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0,
                                       ZIP_OPSYS_UNIX, attributes) != 0)
    throw std::runtime_error(fmt::format("paquet : {}", zip_message(archive)));
}

}  // namespace

fs::path manifest_path() { return shipped::file(fs::path("mcpb") / "manifest.json"); }

Json load_manifest(const std::optional<fs::path>& path) {
  const fs::path file = path.value_or(manifest_path());
  std::ifstream in(file, std::ios::binary);
  if (!in) throw FileNotFound(fmt::format("manifeste introuvable : {}", file.string()));
  return Json::parse(in);
}

std::string platform_of(const fs::path& engine) {
  const std::string name = engine.filename().string();
  for (const auto& [marker, platform] : TRIPLES)
    if (name.find(marker) != std::string::npos) return std::string(platform);
  return this_system();
}

Json edit_manifest(Json manifest, std::string_view platform) {
  if (!manifest.is_object()) throw ValueError("manifeste : un objet JSON est attendu");
  // The one insertion into the manifest comes first: it may move the object's storage, so no
  // iterator into the manifest is taken before it.
  if (!manifest.contains("compatibility") || !manifest["compatibility"].is_object())
    manifest["compatibility"] = Json::object();
  manifest["compatibility"]["platforms"] = Json::array({platform});

  auto server = manifest.find("server");
  if (server == manifest.end() || !server->is_object())
    throw ValueError("manifeste : l'objet « server » manque");
  auto entry = server->find("entry_point");
  if (entry == server->end() || !entry->is_string())
    throw ValueError("manifeste : « server.entry_point » manque");

  auto config = server->find("mcp_config");
  const bool has_config = config != server->end() && config->is_object();
  if (platform == "win32") {
    *entry = entry->get<std::string>() + ".exe";
    if (has_config) {
      // Copied out before the erase, which destroys the original. An absent key gives an empty
      // object, and the merge is then skipped.
      Json overrides = config->value("platform_overrides", Json::object());
      config->erase("platform_overrides");
      // The merge is one level deep: with args ["a"] and an override args ["b"] the result is
      // ["b"], while keys the override does not name keep their values.
      if (overrides.is_object() && overrides.contains("win32") && overrides["win32"].is_object())
        for (const auto& [key, value] : overrides["win32"].items()) (*config)[key] = value;
    }
  } else if (has_config) {
    config->erase("platform_overrides");
  }
  return manifest;
}

fs::path build(const fs::path& engine, const fs::path& output,
               const std::optional<fs::path>& manifest_file) {
  // With an error_code the check does not throw; a path that cannot be examined counts as not
  // regular.
  std::error_code ignored;
  if (!fs::is_regular_file(engine, ignored))
    throw FileNotFound(fmt::format("moteur introuvable : {}", engine.string()));
  const Json manifest = edit_manifest(load_manifest(manifest_file), platform_of(engine));
  // Read after the edit, so that for win32 it already ends in ".exe".
  const std::string entry_point = manifest["server"]["entry_point"].get<std::string>();
  const std::string manifest_text = json_text_indented(manifest, 2) + "\n";

  if (output.has_parent_path()) fs::create_directories(output.parent_path());
  int error = 0;
  zip_t* archive = zip_open(output.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) {
    zip_error_t details;
    // A failed zip_open leaves no handle to ask, so the text comes from the error code; it is
    // copied before zip_error_fini releases it.
    zip_error_init_with_code(&details, error);
    const std::string message = zip_error_strerror(&details);
    zip_error_fini(&details);
    throw std::runtime_error(fmt::format("paquet {} : {}", output.string(), message));
  }
  try {
    zip_source_t* manifest_source =
        zip_source_buffer(archive, manifest_text.data(), manifest_text.size(), 0);
    if (!manifest_source) throw std::runtime_error(fmt::format("paquet : {}", zip_message(archive)));
    const zip_int64_t manifest_index =
        zip_file_add(archive, "manifest.json", manifest_source, ZIP_FL_ENC_UTF_8);
    if (manifest_index < 0) {
      // zip_file_add takes over the source only when it succeeds, so after a failure it is freed
      // here.
      zip_source_free(manifest_source);
      throw std::runtime_error(fmt::format("paquet : {}", zip_message(archive)));
    }
    set_entry(archive, manifest_index, std::time(nullptr), MANIFEST_ATTRIBUTES);

    zip_source_t* engine_source = zip_source_file(archive, engine.c_str(), 0, -1);
    if (!engine_source) throw std::runtime_error(fmt::format("paquet : {}", zip_message(archive)));
    const zip_int64_t engine_index =
        zip_file_add(archive, entry_point.c_str(), engine_source, ZIP_FL_ENC_UTF_8);
    if (engine_index < 0) {
      zip_source_free(engine_source);
      throw std::runtime_error(fmt::format("paquet : {}", zip_message(archive)));
    }
    set_entry(archive, engine_index, earliest_zip_date(), ENGINE_ATTRIBUTES);

    // The manifest's buffer must live until the archive is written here.
    if (zip_close(archive) != 0)
      throw std::runtime_error(fmt::format("paquet {} : {}", output.string(), zip_message(archive)));
  } catch (...) {
    // A failed zip_close leaves the handle open, so this covers that case too; after a successful
    // close nothing in the try block can throw.
    zip_discard(archive);
    throw;
  }
  return output;
}

}  // namespace olmex::mcpb
