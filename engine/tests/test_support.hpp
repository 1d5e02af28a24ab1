#pragma once
// Shared helpers of the engine tests: pinned instants, a private temporary folder and a log
// capture.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "olmex_core/base/config.hpp"
#include "olmex_core/base/helpers.hpp"

namespace olmex::testing {

// The instant that the ISO 8601 text `iso` names, on the engine's clock (it must parse).
helpers::Clock::time_point at(const std::string& iso);

// Runs `body` in a child process made by fork, on a thread of its own (so that the child opens
// connections of its own), and returns the child's id; the child ends with status 0 when
// `body` returns true, 1 when it returns false or throws (what it threw goes to the standard
// error, the only trace a child's failure leaves).
pid_t in_child(const std::function<bool()>& body);
// Waits for `child`; whether it ended with status 0.
bool exited_cleanly(pid_t child);

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for the object's life; the former value (or its absence) comes
// back after.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const std::string& value) const;

 private:
  std::string name_;
  std::optional<std::string> former_;
};

// A fresh data folder named by OLMEX_HOME for the object's life. The data layer is reset when it
// begins and ends, so no connection or shared collection outlives it.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedEnv home_;
};

// Fixes the engine configuration for the object's life; the defaults come back after.
class ScopedConfig {
 public:
  explicit ScopedConfig(config::Config config = {});
  ~ScopedConfig();
  ScopedConfig(const ScopedConfig&) = delete;
  ScopedConfig& operator=(const ScopedConfig&) = delete;
};

// Collects every log record written while it lives; restores the previous logger after.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> messages() const;

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace olmex::testing
