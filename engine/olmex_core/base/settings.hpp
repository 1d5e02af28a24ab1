#pragma once
// The user's settings, kept in config.json in the data folder. Every write replaces the file
// whole, and every read looks at the file: the last map read is kept and served again only while
// the file's identity, size and times are those it was read with, so several processes see each
// other's changes at their next read. A missing or damaged file reads as the defaults.

#include <chrono>
#include <filesystem>
#include <string_view>

#include "olmex_core/base/json_text.hpp"

namespace olmex::settings {

// Every setting with its default, in order: retrieval, ui_lang, save_mode, memory_upkeep,
// night_shift, mode.
extern const Json DEFAULTS;

// A file changed less than this before it was read is read again at the next read: a second
// change within one tick of the file system's clock could leave its size and times as they were.
inline constexpr std::chrono::milliseconds kSettled{50};

// The settings file of one data folder. Safe to use from several threads.
class Settings {
 public:
  explicit Settings(std::filesystem::path folder);

  // The effective value of `key`: the stored value when valid, else its default (with a
  // warning for an invalid stored value). Throws LookupError for a key outside the table.
  Json get(std::string_view key) const;

  // Every setting's effective value, in the table's order.
  Json all() const;

  // Validates `value` (ValueError with a French message when refused; LookupError for an
  // unknown key; nothing written either way), then rewrites the file atomically with the key
  // set and every other key, known or not, kept. Throws the operating system's error when the
  // file cannot be written; the old file then stays as it was.
  void set(std::string_view key, const Json& value) const;

 private:
  std::filesystem::path file() const;
  std::filesystem::path folder_;
};

// The same operations on the data folder of the process environment (read at every call).
Json get(std::string_view key);
Json all();
void set(std::string_view key, const Json& value);

}  // namespace olmex::settings
