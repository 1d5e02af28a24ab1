/*
 * Carries out the commands a page sends and decides where a navigation goes. dispatch_command
 * checks the type of the arguments, then calls a helper that does the work through CommandHost and
 * the file system and returns a CommandReply. Folders are derived from the host's environment map,
 * not from the process environment. Links and navigations share check_external_url, so both hand
 * the same addresses to the browser. No state is kept between calls: whether the login item is on
 * is read from the disk each time.
 */
#include "commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "engine_process.hpp"

namespace olmex::desktop {

namespace {

// Setting, removing and reading the login item all use this name; with another one, entries
// already on disk would no longer be found.
constexpr std::string_view kAutostartFile = "com.olmex.memory.desktop";

std::string system_error(int code) { return std::strerror(code); }

// A value that is not valid UTF-8 counts as unset: utf8_lossy changes a text just when it has to
// replace bytes. Paths built from these values can end up in a JSON reply, and the JSON library
// throws when it serialises invalid UTF-8.
std::optional<std::string> env_text(const Environment& env, std::string_view name) {
  const auto it = env.find(name);
  if (it == env.end() || utf8_lossy(it->second) != it->second) return std::nullopt;
  return it->second;
}

// The error_code overload makes a missing or unreadable path false instead of throwing.
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// Writes all of `content` to `fd` and closes it; the first error number, or 0.
int write_and_close(int fd, std::string_view content) {
  std::size_t done = 0;
  int error = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno; it is reported as EIO so that the loop cannot spin
      // without progress.
      error = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write as late as close, so its error counts, unless an
  // earlier one is already held.
  if (::close(fd) != 0 && error == 0) error = errno;
  return error;
}

// Writes `content` to `target` through a new file beside it, then a rename, so a reader never
// sees half a file.
std::optional<std::string> write_replacing(const fs::path& target, std::string_view content) {
  std::random_device random;
  // The temporary file sits in the target's own folder because rename is atomic only within one
  // file system. O_EXCL below makes the call fail if that name is already taken.
  const fs::path temp = target.parent_path() /
                        ("." + target.filename().string() + "." + std::to_string(random()) + ".tmp");
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return system_error(errno);
  int error = write_and_close(fd, content);
  if (error == 0 && ::rename(temp.c_str(), target.c_str()) != 0) error = errno;
  // Covers a failed write and a failed rename alike, so no temporary file is left behind and the
  // old target stays as it was.
  if (error != 0) {
    ::unlink(temp.c_str());
    return system_error(error);
  }
  return std::nullopt;
}

std::optional<fs::path> application_path(CommandHost& host, std::string* error) {
  // Inside an AppImage the running executable lies on a mount that goes away at exit, while
  // APPIMAGE names the lasting file, which is what a login item has to start.
  if (const auto image = env_text(host.env, "APPIMAGE"); image && is_regular(*image)) {
    return fs::path(*image);
  }
  return host.executable(error);
}

bool autostart_enabled(const Environment& env) {
  const auto dir = autostart_dir(env);
  return dir && is_regular(*dir / kAutostartFile);
}

CommandReply open_external(CommandHost& host, const std::string& url) {
  // A value here is the refusal text; an empty optional means the address may be opened.
  if (auto refusal = check_external_url(url)) return CommandReply::failure(std::move(*refusal));
  if (auto error = host.open_url(url)) {
    return CommandReply::failure("le navigateur n'a pas pu être ouvert : " + *error);
  }
  return CommandReply::success(nullptr);
}

CommandReply autostart_set(CommandHost& host, bool enabled) {
  std::string error;
  const auto program = application_path(host, &error);
  if (!program) return CommandReply::failure("chemin de l'application illisible : " + error);
  const auto dir = autostart_dir(host.env);
  if (!dir) return CommandReply::failure("dossier de démarrage introuvable");
  const fs::path file = *dir / kAutostartFile;
  if (enabled) {
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) {
      return CommandReply::failure("dossier de démarrage non créé (" + dir->string() + ") : " +
                                   ec.message());
    }
    if (auto write_error = write_replacing(file, autostart_entry(*program))) {
      return CommandReply::failure("démarrage automatique non écrit (" + file.string() + ") : " +
                                   *write_error);
    }
  } else if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    // Reached for errors other than ENOENT: removing an entry that is not there succeeds, so
    // switching off twice is fine.
    return CommandReply::failure("démarrage automatique non retiré : " + system_error(errno));
  }
  // Replies with the state read back from the disk rather than with the requested value.
  return CommandReply::success(autostart_enabled(host.env));
}

CommandReply save_download(CommandHost& host, std::string_view raw_name, std::string_view content) {
  const fs::path dir = download_dir(host.env);
  // Trimmed before the check, so leading blanks cannot hide a first dot, and the checked name is
  // the one written.
  const std::string name(trim(raw_name));
  if (!download_name_accepted(name)) return CommandReply::failure("nom de fichier refusé");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return CommandReply::failure("dossier inaccessible : " + ec.message());
  // Tries "a.txt", then "a (2).txt", up to "a (999).txt". Creating with O_EXCL is both the test
  // and the claim, so two saves at once cannot get the same file.
  for (int n = 1; n <= 999; ++n) {
    const fs::path target = dir / numbered_name(name, n);
    // A new file only: an existing name, or a link planted under it, moves to the next number.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return CommandReply::failure("écriture impossible : " + system_error(errno));
    }
    if (const int error = write_and_close(fd, content); error != 0) {
      return CommandReply::failure("écriture impossible : " + system_error(error));
    }
    return CommandReply::success(target.string());
  }
  return CommandReply::failure("trop de fichiers du même nom");
}

}  // namespace

std::optional<std::string> check_external_url(std::string_view url) {
  if (!url.starts_with("https://") && !url.starts_with("http://")) {
    return "adresse refusée : seuls http et https sont ouverts";
  }
  // The length 3 is given explicitly because the set starts with a NUL, at which a view built from
  // the bare literal would end.
  if (url.size() > 2000 || url.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) {
    return "adresse refusée";
  }
  return std::nullopt;
}

bool is_app_address(std::string_view uri) { return uri.starts_with("olmex://app/"); }

// A new window skips the first test, so an address of the application's own pages ends as kRefuse
// there: check_external_url accepts http and https alone.
Navigation navigation_verdict(std::string_view uri, bool new_window) {
  if (!new_window && (is_app_address(uri) || uri == "about:blank")) return Navigation::kLoad;
  return check_external_url(uri) ? Navigation::kRefuse : Navigation::kBrowser;
}

std::optional<fs::path> autostart_dir(const Environment& env) {
  // An empty value is not an absolute path either, so it falls through to HOME.
  if (const auto config = env_text(env, "XDG_CONFIG_HOME"); config && fs::path(*config).is_absolute()) {
    return fs::path(*config) / "autostart";
  }
  if (const auto home = env_text(env, "HOME"); home && !home->empty()) {
    return fs::path(*home) / ".config" / "autostart";
  }
  return std::nullopt;
}

// Works in two passes whose order matters, because the second also doubles the backslashes added
// by the first. For /a b$ the blank calls for quotes and the dollar gets one backslash; the second
// pass makes that two, giving "/a b\\$" with its quotes. A path without special characters comes
// out unchanged.
std::string desktop_exec_argument(std::string_view argument) {
  // Quoting rules of the Exec key: an argument holding a reserved character goes between double
  // quotes, inside which '"', '`', '$' and '\' take a backslash.
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string quoted;
  if (argument.empty() || argument.find_first_of(kReserved) != std::string_view::npos) {
    quoted.push_back('"');
    for (const char c : argument) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
      quoted.push_back(c);
    }
    quoted.push_back('"');
  } else {
    quoted = argument;
  }
  // Then the escapes of any string value, and "%" doubled since it introduces field codes.
  std::string out;
  // '%' is not among the reserved characters, so a path such as /a%b gets no quotes but still
  // becomes /a%%b here.
  for (const char c : quoted) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '%': out += "%%"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// A line break in the path is written as an escape by desktop_exec_argument, so it cannot begin a
// new key in the entry.
std::string autostart_entry(const fs::path& program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Olmex\n"
         "Comment=Olmex — votre mémoire, sur votre ordinateur\n"
         "Exec=" + desktop_exec_argument(program.string()) + "\n"
         "Icon=olmex\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

// The folder returned by the last fallback may not exist; save_download creates it before writing.
fs::path download_dir(const Environment& env) {
  if (const auto xdg = env_text(env, "XDG_DOWNLOAD_DIR"); xdg && !xdg->empty() && is_dir(*xdg)) {
    return *xdg;
  }
  fs::path home;
  if (const auto h = env_text(env, "HOME")) home = *h;
  else if (const auto u = env_text(env, "USERPROFILE")) home = *u;
  else home = fs::temp_directory_path();
  // The French name is tried first, so it wins when both folders exist.
  for (const char* sub : {"Téléchargements", "Downloads"}) {
    if (is_dir(home / sub)) return home / sub;
  }
  return home;
}

// Refusing both separators and ".." keeps the file directly in the download folder, at the price
// of names like "a..b". 180 bytes plus the six of " (999)" stay below the 255-byte name limit
// common on Linux.
bool download_name_accepted(std::string_view name) {
  return !name.empty() && name.size() <= 180 &&
         name.find_first_of(std::string_view("\0/\\", 3)) == std::string_view::npos &&
         name[0] != '.' && name.find("..") == std::string_view::npos;
}

// The number goes before the last dot: "a.tar.gz" with 2 gives "a.tar (2).gz", and "notes" gives
// "notes (2)".
std::string numbered_name(std::string_view name, int n) {
  if (n <= 1) return std::string(name);
  const auto dot = name.rfind('.');
  const std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  const std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  return std::string(stem) + " (" + std::to_string(n) + ")" + std::string(ext);
}

CommandReply dispatch_command(CommandHost& host, std::string_view command, const Json& args) {
  // Returns a pointer into `args`, valid as long as `args` is, or null when `args` is no object,
  // the key is missing or the value is not a string.
  auto text_arg = [&](const char* key) -> const std::string* {
    if (!args.is_object()) return nullptr;
    const auto it = args.find(key);
    return it != args.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  auto refused = [](const char* key) {
    return CommandReply::failure(std::string("argument manquant ou invalide : ") + key);
  };
  if (command == "open_external") {
    const auto* url = text_arg("url");
    return url ? open_external(host, *url) : refused("url");
  }
  if (command == "autostart_get") return CommandReply::success(autostart_enabled(host.env));
  if (command == "autostart_set") {
    const auto it = args.is_object() ? args.find("enabled") : args.end();
    if (!args.is_object() || it == args.end() || !it->is_boolean()) return refused("enabled");
    return autostart_set(host, it->get<bool>());
  }
  if (command == "save_download") {
    const auto* name = text_arg("name");
    if (!name) return refused("name");
    const auto* content = text_arg("content");
    if (!content) return refused("content");
    return save_download(host, *name, *content);
  }
  if (command == "retry_engine") {
    // Success means that the retry was requested, not that the engine has started.
    host.retry_engine();
    return CommandReply::success(nullptr);
  }
  return CommandReply::failure("commande inconnue : " + std::string(command));
}

}  // namespace olmex::desktop
