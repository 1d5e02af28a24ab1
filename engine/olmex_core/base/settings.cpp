#include "olmex_core/base/settings.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>

#include <spdlog/spdlog.h>

#include "olmex_core/base/config.hpp"
#include "olmex_core/base/errors.hpp"

namespace olmex::settings {

namespace fs = std::filesystem;

const Json DEFAULTS = {
    {"retrieval", "max"},    {"ui_lang", nullptr},    {"save_mode", "auto"},
    {"memory_upkeep", true}, {"night_shift", false}, {"mode", nullptr},
};

namespace {

// Writers of this process take turns, so that each one's read-change-replace is whole.
std::mutex write_mutex;

void require_known(std::string_view key) {
  if (!DEFAULTS.contains(key)) throw LookupError(std::string(key));
}

bool is_one_of(const Json& value, std::initializer_list<std::string_view> names) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  for (auto name : names) {
    if (text == name) return true;
  }
  return false;
}

// The French refusal of `value` for `key`, or none when it is accepted.
std::optional<std::string> refusal(std::string_view key, const Json& value) {
  if (key == "retrieval") {
    if (!is_one_of(value, {"low", "mid", "high", "max"})) return "niveau inconnu : " + display_text(value);
  } else if (key == "save_mode") {
    if (!is_one_of(value, {"auto", "ask"})) return "mode inconnu : " + display_text(value);
  } else if (key == "ui_lang") {
    if (!value.is_null() && !is_one_of(value, {"auto", "fr", "en"})) {
      return "langue inconnue : " + display_text(value);
    }
  } else if (key == "mode") {
    if (!value.is_null() && !is_one_of(value, {"local", "cloud"})) {
      return "mode d'application inconnu : " + display_text(value);
    }
  } else if (key == "memory_upkeep" || key == "night_shift") {
    if (!value.is_boolean()) return std::string(key) + " attend vrai ou faux";
  }
  return std::nullopt;
}

struct Read {
  Json map;
  bool sound = false;  // the file was there and parsed: worth keeping
};

// The stored map: empty when the file is missing (silently) or damaged (with a warning).
Read read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return {Json::object()};
    spdlog::warn("config.json unreadable, using defaults: {}", std::strerror(errno));
    return {Json::object()};
  }
  std::ostringstream content;
  content << in.rdbuf();
  try {
    Json parsed = Json::parse(content.str());
    return {parsed.is_object() ? std::move(parsed) : Json::object(), true};
  } catch (const Json::exception& e) {
    spdlog::warn("config.json unreadable, using defaults: {}", e.what());
    return {Json::object()};
  }
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// The last sound map read, with what the file was when it was read: the device and inode name
// the file, whatever path led to it.
struct Kept {
  struct stat seen{};
  Json map;

  bool matches(const struct stat& now) const {
    return seen.st_dev == now.st_dev && seen.st_ino == now.st_ino &&
           seen.st_size == now.st_size && same_time(seen.st_mtim, now.st_mtim) &&
           same_time(seen.st_ctim, now.st_ctim);
  }
};

std::mutex kept_mutex;  // guards `kept`
std::optional<Kept> kept;

// Whether the file's last change, as `seen` tells it, was kSettled or more before `read_at`.
bool settled(const struct stat& seen, std::chrono::system_clock::time_point read_at) {
  const auto since_epoch = [](const timespec& t) {
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
  };
  const auto changed = std::max(since_epoch(seen.st_mtim), since_epoch(seen.st_ctim));
  return changed + kSettled <= read_at;
}

// The stored map, from the kept copy when the file is still the one it was read from.
Json stored_map(const fs::path& file) {
  struct stat seen {};
  // Missing, or out of reach: either way nothing can be read (silently, as when it is missing).
  if (::stat(file.c_str(), &seen) != 0) return Json::object();
  {
    std::lock_guard lock(kept_mutex);
    if (kept && kept->matches(seen)) return kept->map;
  }
  // The times were taken before the read: a change in between makes the next look differ.
  const auto read_at = std::chrono::system_clock::now();
  Read read = read_file(file);
  if (read.sound && settled(seen, read_at)) {
    std::lock_guard lock(kept_mutex);
    kept = Kept{seen, read.map};
  }
  return std::move(read.map);
}

[[noreturn]] void fail_io(const char* what, const fs::path& path) {
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// Writes `text` to a file of its own beside `target`, then moves it over `target`.
void replace_atomically(const fs::path& target, const std::string& text) {
  std::string temp =
      (target.parent_path() / (".config-" + std::to_string(::getpid()) + "-XXXXXX.json")).string();
  const int fd = ::mkstemps(temp.data(), 5);
  if (fd < 0) fail_io("cannot create temporary settings file", temp);
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      const int saved = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      errno = saved;
      fail_io("cannot write settings", temp);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 || ::rename(temp.c_str(), target.c_str()) != 0) {
    const int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
    fail_io("cannot replace settings", target);
  }
}

}  // namespace

Settings::Settings(fs::path folder) : folder_(std::move(folder)) {}

fs::path Settings::file() const { return folder_ / "config.json"; }

Json Settings::get(std::string_view key) const {
  require_known(key);
  const Json stored = stored_map(file());
  const auto it = stored.find(key);
  if (it == stored.end()) return DEFAULTS.at(std::string(key));
  if (refusal(key, *it)) {
    spdlog::warn("config.json: valeur invalide pour {}, retour au défaut", key);
    return DEFAULTS.at(std::string(key));
  }
  return *it;
}

Json Settings::all() const {
  Json values = Json::object();
  for (const auto& [key, unused] : DEFAULTS.items()) values[key] = get(key);
  return values;
}

void Settings::set(std::string_view key, const Json& value) const {
  require_known(key);
  if (const auto message = refusal(key, value)) throw ValueError(*message);
  std::lock_guard lock(write_mutex);
  Json stored = stored_map(file());
  stored[std::string(key)] = value;
  fs::create_directories(folder_);
  replace_atomically(file(), json_text_indented(stored) + "\n");
}

Json get(std::string_view key) { return Settings(config::home()).get(key); }

Json all() { return Settings(config::home()).all(); }

void set(std::string_view key, const Json& value) { Settings(config::home()).set(key, value); }

}  // namespace olmex::settings
