#pragma once
// The engine as a child process: start it and wait until it answers, probe its health, stop it,
// and copy what it writes on standard error into the engine log. Nothing here knows of windows
// or application state. Every function is safe to call from any thread.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace olmex::desktop {

namespace fs = std::filesystem;
using Millis = std::chrono::milliseconds;

// The engine child as the shell sees it. Standard input and output are not connected and
// standard error belongs to the engine log thread, so the record holds no stream. Whoever holds
// the record owns the child; dropping it neither signals nor waits for the process.
struct EngineChild {
  pid_t pid = -1;
  std::optional<int> exit_status;  // set once the process has been waited for
};

struct EngineRecord {
  EngineChild child;
  std::uint16_t port = 0;  // never 0 in a record from spawn_engine
  std::string token;       // trimmed, never empty
};

// A value or a French error text.
template <typename T>
class Outcome {
 public:
  Outcome(T value) : state_(std::move(value)) {}  // NOLINT: implicit on purpose
  static Outcome failure(std::string message) { return Outcome(Failure{std::move(message)}); }
  bool ok() const { return std::holds_alternative<T>(state_); }
  T& value() { return std::get<T>(state_); }
  const std::string& error() const { return std::get<Failure>(state_).message; }

 private:
  struct Failure {
    std::string message;
  };
  explicit Outcome(Failure f) : state_(std::move(f)) {}
  std::variant<T, Failure> state_;
};

// The waits of a start and a stop; tests shorten them.
struct EngineTiming {
  Millis start_budget{20000};  // port and health together
  Millis start_pause{200};     // between two looks at `port`, and two health probes
  Millis stop_grace{5000};     // after the termination signal
  Millis stop_pause{200};      // between two checks of the child
};

inline constexpr std::size_t kEngineLogCap = 2097152;

// The port that a `port` file's text announces: white space trimmed, an optional "+", decimal
// digits, 1 to 65535. Anything else is no port.
std::optional<std::uint16_t> parse_port(std::string_view text);

// The start failure's text for the engine's last lines of standard error, newest first.
std::string early_exit_message(std::string_view stderr_text);

// Starts `engine_file serve --port 0 --parent-pid <own pid>` with OLMEX_HOME set to `data_dir`,
// waits for its port file and a healthy /health, and reads its token. On success the engine's
// standard error is copied into `data_dir`/logs/engine.log by a detached thread until the engine
// closes it. Every failure leaves no engine behind and answers a French error text.
Outcome<EngineRecord> spawn_engine(const fs::path& engine_file, const fs::path& data_dir,
                                   const EngineTiming& timing = {});

// True when 127.0.0.1:`port` answers GET /health with a status line holding " 200" within the
// time-outs (connection 200 ms, reading and writing 800 ms each). Never fails otherwise.
bool engine_healthy(std::uint16_t port);

// Sends the termination signal, waits up to the grace time, then kills and waits. Success (no
// error text) once the child has been waited for; a child already waited for gets no signal.
std::optional<std::string> stop_engine(EngineChild& child, const EngineTiming& timing = {});

// The engine log: lines appended through one O_APPEND handle, the file emptied once it has
// reached `cap` bytes before the next line. Not shared between threads.
class EngineLog {
 public:
  EngineLog(fs::path path, std::size_t cap = kEngineLogCap);
  ~EngineLog();
  EngineLog(const EngineLog&) = delete;
  EngineLog& operator=(const EngineLog&) = delete;

  bool is_open() const { return fd_ >= 0; }
  void write_line(std::string_view line);  // `line` without its ending; "\n" is added
  std::size_t count() const { return count_; }

 private:
  fs::path path_;
  std::size_t cap_;
  int fd_ = -1;
  std::size_t count_ = 0;
};

// Copies the lines of `fd` (taken over and closed at the end) into the log at `log_path` until
// the end of the stream or a read error. A line that is not valid UTF-8 is written with its bad
// bytes replaced.
void pump_engine_log(const fs::path& log_path, int fd, std::size_t cap = kEngineLogCap);

// `text` with every byte sequence that is not valid UTF-8 replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

}  // namespace olmex::desktop
