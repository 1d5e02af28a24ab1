/*
 * Finds the data folder from an environment map and, on request, creates it. resolve() only
 * computes a path: it trims OLMEX_HOME, falls back to "~/.olmex" and expands the "~". ensure()
 * builds on it, then creates the folder and restricts its mode.
 */
#include "olmex_core/base/data_folder.hpp"

#include <pwd.h>
#include <unistd.h>

#include <string_view>
#include <vector>

extern char** environ;

namespace olmex::data_folder {

namespace {

std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// HOME, else the home folder of the user database's entry for this process's user.
fs::path user_home_folder(const Env& env) {
  if (const auto it = env.find("HOME"); it != env.end() && !it->second.empty()) return it->second;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir) {
    return found->pw_dir;
  }
  return "/";
}

// With HOME=/home/u, "~/.olmex" gives "/home/u/.olmex". The slashes after "~" are dropped because
// joining an absolute path would replace base altogether.
fs::path expand_home_folder(std::string_view folder, const Env& env) {
  if (folder.empty() || folder[0] != '~') return fs::path(folder);
  const fs::path base = user_home_folder(env);
  std::string_view rest = folder.substr(1);
  while (!rest.empty() && rest[0] == '/') rest.remove_prefix(1);
  return rest.empty() ? base : base / rest;
}

}  // namespace

Env process_environment() {
  Env env;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view item(*entry);
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    // Splits at the first "=", so a value may contain others. emplace keeps the first entry when a
    // name appears twice.
    env.emplace(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)));
  }
  return env;
}

fs::path resolve(const Env& env) {
  const auto it = env.find("OLMEX_HOME");
  const std::string_view trimmed = it != env.end() ? trim_ascii(it->second) : std::string_view();
  return expand_home_folder(trimmed.empty() ? std::string_view("~/.olmex") : trimmed, env);
}

fs::path ensure(const Env& env) {
  const fs::path folder = resolve(env);
  fs::create_directories(folder);
  // Runs even when the folder already existed, so looser permissions are tightened. Parents
  // created above keep their default mode.
  make_private(folder);
  return folder;
}

void make_private(const fs::path& folder) {
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
}

}  // namespace olmex::data_folder
