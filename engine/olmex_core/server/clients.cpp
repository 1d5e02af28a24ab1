/*
 * Finds each AI client's JSON configuration file, reads it leniently, and reports or writes the
 * entry that launches this engine or points at a remote address. A client id is resolved through
 * the CLIENTS table to a platform path, and the file's text is stripped of comments and trailing
 * commas before the strict parser sees it. `detect` turns the results into a list of client
 * states, while `connect` runs its refusals first, then saves a backup and replaces the file. A
 * separate group of functions picks the command to put in an entry: the running executable, a
 * stable copy of it, or the one found on PATH. Nothing is cached here, so each call looks at the
 * environment and the disk again.
 */
#include "olmex_core/server/clients.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include <openssl/evp.h>
#include <spdlog/spdlog.h>

#include "olmex_core/base/config.hpp"
#include "olmex_core/base/errors.hpp"
#include "olmex_core/base/regular_file.hpp"
#include "olmex_core/base/text.hpp"
#include "olmex_core/server/private_file.hpp"

namespace olmex::clients {

namespace fs = std::filesystem;

namespace {

constexpr mode_t FOLDER_MODE = 0700;
// The copied engine must stay executable, unlike configuration files, which keep their own mode or
// get PRIVATE_MODE.
constexpr mode_t ENGINE_MODE = 0755;

// An empty variable counts as unset, so callers fall back to their default instead of building a
// path from an empty string.
std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Asks the user database rather than the environment. Falling back to "/" means callers always get
// a path they can append to.
fs::path system_home() {
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return entry->pw_dir;
  }
  return "/";
}

const ClientPath& platform_path(const Client& client) {
#if defined(_WIN32)
  return client.windows_path;
#elif defined(__APPLE__)
  return client.macos_path;
#else
  return client.linux_path;
#endif
}

// An environment variable wins over the conventional folder: with XDG_CONFIG_HOME=/x the config
// base is /x, and without it the base is .config under home_dir().
fs::path base_folder(Base base) {
  switch (base) {
    case Base::home:
      return home_dir();
    case Base::config:
      if (const auto value = env_value("XDG_CONFIG_HOME")) return *value;
      return home_dir() / ".config";
    case Base::appdata:
      if (const auto value = env_value("APPDATA")) return *value;
      return home_dir() / "AppData" / "Roaming";
  }
  return home_dir();
}

// Turns the null of find_client into a LookupError, so the functions that build paths and entries
// can use the reference without a check.
const Client& require_client(std::string_view id) {
  const Client* client = find_client(id);
  if (client == nullptr) throw LookupError("client inconnu : " + std::string(id));
  return *client;
}

bool is_remote(std::string_view id) {
  for (const std::string_view remote : REMOTE_CLIENTS) {
    if (remote == id) return true;
  }
  return false;
}

// The file's bytes, or none when it does not exist. Throws ValueError for any other failure,
// a folder or a named pipe at the path included: neither is ever opened for reading.
std::optional<std::string> read_bytes(const fs::path& path) {
  try {
    return regular_file::read(path);
  } catch (const regular_file::NotRegular& refused) {
    throw ValueError("configuration illisible (" + path.string() + ") : " + refused.what());
  } catch (const std::system_error& failure) {
    throw ValueError("configuration illisible (" + path.string() + ") : " + failure.code().message());
  }
}

// Appends the JSON string that opens at `start` (a double quote) to `out`, up to its closing
// quote not escaped by a backslash; returns the place after it.
std::size_t copy_string(std::string_view text, std::size_t start, std::string& out) {
  std::size_t i = start + 1;
  while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
  // An escape moves two places, so a text ending in a backslash can push `i` past the end. The
  // clamp keeps the substring in range, and an unterminated string is copied up to the end of the
  // text.
  i = std::min(i + 1, text.size());
  out.append(text.substr(start, i - start));
  return i;
}

// `text` without comments, strings kept as they are.
std::string without_comments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      i = copy_string(text, i, out);
    } else if (text.substr(i, 2) == "//") {
      const std::size_t end = text.find('\n', i);
      // The newline itself is kept and goes out on the next turn. An unterminated comment, of
      // either kind, drops the rest of the text.
      i = end == std::string_view::npos ? text.size() : end;
    } else if (text.substr(i, 2) == "/*") {
      const std::size_t end = text.find("*/", i + 2);
      i = end == std::string_view::npos ? text.size() : end + 2;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// `text` without the commas that only white space separates from a closing bracket.
std::string without_trailing_commas(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      i = copy_string(text, i, out);
      continue;
    }
    if (c == ',') {
      std::size_t next = i + 1;
      while (next < text.size() && is_json_space(text[next])) ++next;
      // Only the comma is dropped; the white space after it is copied on later turns. "[1, ]"
      // becomes "[1 ]", while the comma in "[1, 2]" stays because a digit follows it.
      if (next < text.size() && (text[next] == '}' || text[next] == ']')) {
        ++i;
        continue;
      }
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

Json parse_tolerant(const fs::path& path, std::string_view bytes) {
  if (!text::is_valid_utf8(bytes)) {
    throw ValueError("configuration illisible (" + path.string() + ") : texte qui n'est pas de l'UTF-8");
  }
  const std::string cleaned = without_trailing_commas(without_comments(bytes));
  const std::string_view trimmed = text::trim(cleaned);
  // A file that is empty or holds nothing but comments reads as an empty object, so a client can
  // still be connected through it.
  if (trimmed.empty()) return Json::object();
  Json parsed;
  try {
    parsed = Json::parse(trimmed);
  } catch (const Json::parse_error& error) {
    // The parser's own text quotes what it read, which may be another server's key: only the
    // place is given.
    throw ValueError("configuration JSON invalide (" + path.string() + ") : erreur de syntaxe à l'octet " +
                     std::to_string(error.byte));
  } catch (const Json::exception&) {
    throw ValueError("configuration JSON invalide (" + path.string() + ")");
  }
  // Callers look up sections by key, which needs an object at the root; a valid array or number is
  // refused here.
  if (!parsed.is_object()) {
    throw ValueError("le fichier de configuration ne contient pas un objet JSON");
  }
  return parsed;
}

// Whether `path` lies inside `folder`, both already resolved.
bool lies_inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    // Comparing whole components rather than characters keeps /home/ab from passing as inside
    // /home/a. A path that runs out before the folder does is outside it; a path equal to the
    // folder counts as inside.
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// Creates the missing folders of `folder`, each private to the user.
void create_folders(const fs::path& folder) {
  // The recursion stops at the first folder that exists, whose mode is left alone, or at the empty
  // parent of a relative path.
  if (folder.empty() || fs::exists(folder)) return;
  create_folders(folder.parent_path());
  // EEXIST is accepted because another process may create the folder between the check above and
  // this call.
  if (::mkdir(folder.c_str(), FOLDER_MODE) != 0 && errno != EEXIST) {
    throw fs::filesystem_error("cannot create folder", folder,
                               std::error_code(errno, std::generic_category()));
  }
  ::chmod(folder.c_str(), FOLDER_MODE);
}

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw fs::filesystem_error("cannot read", path, std::error_code(errno, std::generic_category()));
  }
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Returns the raw digest bytes, not hexadecimal text: stable_command only compares two of them for
// equality.
std::string sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 indisponible");
  }
  return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace

// The pointer refers to an element of CLIENTS, so the caller must not free it; null means the id
// is unknown.
const Client* find_client(std::string_view id) {
  for (const Client& client : CLIENTS) {
    if (client.id == id) return &client;
  }
  return nullptr;
}

// HOME is tried first, then USERPROFILE, then the user database.
fs::path home_dir() {
  std::optional<std::string> value = env_value("HOME");
  if (!value) value = env_value("USERPROFILE");
  if (!value) return system_home();
  if ((*value)[0] == '~' && (value->size() == 1 || (*value)[1] == '/')) {
    // The slash after the tilde is skipped as well, because joining an absolute right-hand path
    // would discard the home folder. "~/work" gives "work" under system_home().
    return system_home() / value->substr(value->size() > 1 ? 2 : 1);
  }
  return *value;
}

std::string config_path(std::string_view client_id) {
  const ClientPath& where = platform_path(require_client(client_id));
  return (base_folder(where.base) / std::string(where.relative)).string();
}

// A `url` makes a remote entry and `command` is then ignored; without it the entry launches the
// command with the single argument "mcp". Only the "servers" shape also states the transport in
// "type".
Json entry(std::string_view command, std::string_view shape, const std::optional<std::string>& url) {
  const bool servers = shape == "servers";
  Json out = Json::object();
  if (url) {
    if (servers) out["type"] = "http";
    out["url"] = *url;
  } else {
    if (servers) out["type"] = "stdio";
    out["command"] = command;
    out["args"] = {"mcp"};
  }
  return out;
}

// Builds the smallest complete document, section then server then entry, ready to merge by hand
// into an existing file. An unknown client id throws LookupError.
std::string snippet(std::string_view client_id, std::string_view command,
                    const std::optional<std::string>& url) {
  const Client& client = require_client(client_id);
  Json section = Json::object();
  section[std::string(SERVER_KEY)] = entry(command, client.shape, url);
  Json out = Json::object();
  out[std::string(client.shape)] = std::move(section);
  return json_text_indented(out, 2);
}

// A missing file gives an empty object, whereas one that cannot be read or parsed throws
// ValueError.
Json read_config(const fs::path& path) {
  const std::optional<std::string> bytes = read_bytes(path);
  if (!bytes) return Json::object();
  return parse_tolerant(path, *bytes);
}

// Tells where the entry points: "cloud", "local", or none. An unreadable file or a section of the
// wrong type also gives none, so one broken configuration does not stop detect from listing the
// other clients.
std::optional<std::string> target_of(const fs::path& path, std::string_view shape) {
  Json config;
  try {
    config = read_config(path);
  } catch (const ValueError&) {
    return std::nullopt;
  }
  const auto section = config.find(shape);
  if (section == config.end() || section->is_null()) return std::nullopt;
  if (!section->is_object()) return std::nullopt;
  const auto mine = section->find(SERVER_KEY);
  if (mine == section->end() || !mine->is_object()) return std::nullopt;
  // The address is tested first, so an entry holding both a url and a command counts as "cloud".
  // An empty value does not settle the matter and falls through to the next test.
  if (truthy(mine->value("url", Json()))) return "cloud";
  if (truthy(mine->value("command", Json()))) return "local";
  return std::nullopt;
}

// Looser than target_of: the key's presence is enough, whatever its value holds.
bool is_connected(const fs::path& path, std::string_view shape) {
  try {
    const Json config = read_config(path);
    const auto section = config.find(shape);
    return section != config.end() && section->is_object() && section->contains(SERVER_KEY);
  } catch (const ValueError&) {
    return false;
  }
}

bool is_ephemeral(std::string_view command) {
  for (const std::string_view mark : EPHEMERAL_MARKS) {
    if (command.find(mark) != std::string_view::npos) return true;
  }
  return false;
}

// A command without an ephemeral mark is returned unchanged. Otherwise the engine is copied into
// the bin folder under `home`, or under the data folder when none is given, and the copy's path is
// returned.
std::string stable_command(std::string_view command, const std::optional<fs::path>& home) {
  if (!is_ephemeral(command)) return std::string(command);
  const fs::path engine(command);
  const fs::path bin = home.value_or(config::home()) / "bin";
  const fs::path copy = bin / engine.filename();
  const std::string bytes = file_bytes(engine);
  std::error_code error;
  // The size alone would keep a stale or altered copy that clients would then run.
  if (fs::is_regular_file(fs::symlink_status(copy, error)) &&
      fs::file_size(copy, error) == bytes.size() && !error && sha256(file_bytes(copy)) == sha256(bytes)) {
    return copy.string();
  }
  // Reached when the copy is absent, differs, or is a symbolic link, since symlink_status does not
  // follow links.
  fs::create_directories(bin);
  private_file::replace(copy, bytes, ENGINE_MODE, private_file::temporary_for(copy, ".olmex-"));
  return copy.string();
}

std::string engine_command() {
  // Resolving the link yields the executable's real path, which is what the ephemeral marks are
  // searched in.
  const std::string running = fs::canonical("/proc/self/exe").string();
  std::string command = stable_command(running);
  spdlog::info("clients : commande du moteur pour les IA : {}", command);
  return command;
}

// Returns the full path of the first executable match in PATH order, or the bare COMMAND when
// there is none; the doctor command compares against COMMAND to tell the two apart.
std::string command_on_path() {
  const std::optional<std::string> search = env_value("PATH");
  if (search) {
    std::stringstream folders(*search);
    std::string folder;
    while (std::getline(folders, folder, ':')) {
      // An empty PATH field conventionally means the current folder; skipping it keeps the answer
      // independent of where the process was started.
      if (folder.empty()) continue;
      const fs::path candidate = fs::path(folder) / std::string(COMMAND);
      std::error_code error;
      if (fs::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate.string();
      }
    }
  }
  return std::string(COMMAND);
}

// With a `url`, "connected" means pointing at the cloud; without one, at the local engine. A local
// entry is therefore reported as not connected when a url is passed, though "target" still says
// "local".
Json detect(std::string_view command, const std::optional<std::string>& url) {
  Json out = Json::array();
  for (const Client& client : CLIENTS) {
    const std::string path = config_path(client.id);
    std::error_code error;
    const bool present = fs::is_regular_file(path, error);
    const std::optional<std::string> target = target_of(path, client.shape);
    const bool remote = is_remote(client.id);
    // "writable" follows the same rule as the first refusal in connect. A client that cannot take
    // a url gets the local command in its snippet instead.
    out.push_back({{"id", client.id},
                   {"label", client.label},
                   {"config_path", path},
                   {"present", present},
                   {"connected", target == (url ? "cloud" : "local")},
                   {"target", target ? Json(*target) : Json(nullptr)},
                   {"writable", !url || remote},
                   {"snippet", snippet(client.id, command, remote ? url : std::nullopt)}});
  }
  return out;
}

// Adds or replaces this engine's entry and keeps the file's other settings. Every ValueError is
// thrown before the first write, so a refused request leaves the disk as it was.
Json connect(std::string_view client_id, std::string_view command,
             const std::optional<fs::path>& home, const std::optional<std::string>& url) {
  const Client& client = require_client(client_id);
  if (url && !is_remote(client.id)) {
    throw ValueError(std::string(client.label) + " se branche au compte depuis ses propres réglages");
  }
  const fs::path path = config_path(client.id);
  const fs::path bound = home.value_or(home_dir());
  std::error_code error;
  // Tested on the unresolved path, because the canonical form used next has already followed the
  // link and could no longer reveal it.
  if (fs::is_symlink(fs::symlink_status(path, error))) {
    throw ValueError("la configuration est un lien symbolique, Olmex n'y écrit pas : " + path.string());
  }
  // weakly_canonical accepts a path whose last parts do not exist yet, which is the case for a
  // client never configured. Both sides are resolved so that a linked parent folder cannot lead
  // outside `bound` unnoticed.
  if (!lies_inside(fs::weakly_canonical(path), fs::weakly_canonical(bound))) {
    throw ValueError("refus d'écrire en dehors du dossier personnel : " + path.string());
  }
  const std::optional<std::string> bytes = read_bytes(path);
  Json config = bytes ? parse_tolerant(path, *bytes) : Json::object();
  const std::string shape(client.shape);
  // A section holding, say, a list is refused rather than overwritten; a null one is treated as
  // absent and becomes an object below.
  if (config.contains(shape) && !config[shape].is_null() && !config[shape].is_object()) {
    throw ValueError("« " + shape + " » n'est pas un objet dans " + path.string());
  }
  if (!config.contains(shape) || config[shape].is_null()) config[shape] = Json::object();

  struct stat info {};
  const bool exists = ::stat(path.c_str(), &info) == 0;
  // An existing file keeps its permission bits, since replacing it would otherwise change who can
  // read it; a new one gets PRIVATE_MODE.
  const mode_t mode = exists ? (info.st_mode & 07777) : PRIVATE_MODE;
  std::string backup;
  if (exists && S_ISREG(info.st_mode) && bytes) {
    const fs::path backup_path = path.string() + std::string(BACKUP_SUFFIX);
    // The backup takes the original bytes, not the parsed form: the rewrite below loses comments
    // and layout, and this copy is where they survive. It must come before the replacement.
    private_file::write_exact(backup_path, *bytes, mode);
    backup = backup_path.string();
  }
  config[shape][std::string(SERVER_KEY)] = entry(command, client.shape, url);
  create_folders(path.parent_path());
  private_file::replace(path, json_text_indented(config, 2) + "\n", mode,
                        private_file::temporary_for(path, ".olmex-"));
  // "backup" is an empty string when there was no earlier file to save.
  return Json{{"ok", true}, {"path", path.string()}, {"backup", backup}};
}

}  // namespace olmex::clients
