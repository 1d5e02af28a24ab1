#pragma once
// Engine boot and supervision: bring the engine up at start and on a retry, hand the page its
// address and token, probe the engine every 5 s and restart it with a growing delay when it stops
// answering. The window system, the engine processes and the clock are reached through the small
// interfaces below, so the rules run the same in the shell and in tests.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "engine_process.hpp"

namespace olmex::desktop {

enum class EngineStatus { kUp, kDown };

// The running engine's record, shared by the boot, the supervisor and the exit. Its lock is held
// to read the port, to put in, replace or take out the record, and across a stop on restart and
// on exit; never across a probe, a sleep or a start. Once the exit has begun no record goes in.
class EngineState {
 public:
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }
  // The members below need lock() held.
  std::optional<EngineRecord> record;
  bool exiting = false;

 private:
  std::mutex mutex_;
};

// Time for the supervisor; tests run it on a scripted clock.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep(std::chrono::milliseconds duration) = 0;
};

// The real clock.
Clock& system_clock();

// The operations on engine processes.
class EngineOps {
 public:
  virtual ~EngineOps() = default;
  virtual Outcome<EngineRecord> spawn(const fs::path& engine_file, const fs::path& data_dir) = 0;
  virtual bool healthy(std::uint16_t port) = 0;
  virtual std::optional<std::string> stop(EngineChild& child) = 0;
};

// The real ones, from engine_process.hpp.
EngineOps& system_engine_ops();

// What the boot and the supervisor ask of the window system. Every call returns at once; the
// shell posts the work to its main thread.
class WindowOps {
 public:
  virtual ~WindowOps() = default;
  // The tray's status line and the page's "olmex-engine" event.
  virtual void emit_engine_state(EngineStatus status, std::uint16_t port) = 0;
  // A start failure on the splash page.
  virtual void show_error(const std::string& title, const std::string& lead,
                          const std::string& detail) = 0;
  // The dashboard window with its initialization script.
  virtual void open_main_window(const std::string& init_script) = 0;
  // A failed restart, for the user's terminal.
  virtual void report_restart_failure(const std::string& message) = 0;
};

// Delay before the restart number `restart_count` (0 first): 1, 2, 5, 15, then 30 s.
std::chrono::seconds restart_delay(unsigned restart_count);

// The page's initialization script for an engine on `port` with `token`.
std::string init_script(std::uint16_t port, const std::string& token);

// The script that tells the page of a state change.
std::string engine_event_script(EngineStatus status, std::uint16_t port);

// The tray status line for a state.
const char* tray_status_text(EngineStatus status);

// Where the boot finds its folder and its engine.
struct BootPaths {
  // The data folder, created; or the notice's detail "{path} : {error}".
  std::function<Outcome<fs::path>()> data_dir;
  // The engine file beside the application; or the notice's detail.
  std::function<Outcome<fs::path>()> engine_file;
};

// The shell's engine life: one boot at a time, retried only after a failure; the supervisor of
// each successful boot. Safe to share between threads.
class EngineSupervisor {
 public:
  EngineSupervisor(EngineState& state, EngineOps& ops, Clock& clock, WindowOps& windows,
                   BootPaths paths);

  // Starts a boot on a new detached thread when none runs and none has succeeded yet (the first
  // call, then only after a failed boot). True when a boot was started.
  bool start_boot();

  // The rule of start_boot without the thread: true, and the boot counted as running, when none
  // runs and none has succeeded yet.
  bool claim_boot();

  // The boot itself, on the calling thread (start_boot's thread body); ends the running boot
  // that claim_boot counted, and starts the supervisor thread on success unless `supervise` is
  // false.
  void boot(bool supervise = true);

  // The supervisor's loop, until it finds no record in the state.
  void watch(const fs::path& data_dir, const fs::path& engine_file);

  // Takes the record out and stops its engine, under the state's lock; no engine is put in
  // afterwards. For the application's exit.
  void shut_down();

 private:
  EngineState& state_;
  EngineOps& ops_;
  Clock& clock_;
  WindowOps& windows_;
  BootPaths paths_;
  std::mutex boot_mutex_;  // guards booting_ and booted_
  bool booting_ = false;
  bool booted_ = false;
  bool ever_started_ = false;
};

}  // namespace olmex::desktop
