#pragma once
// The olmex-core binary run as a child process by the tests: a one-shot run that collects its
// standard output and standard error apart, and a running engine that the test stops.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "test_paths.hpp"

namespace olmex::testing {

struct CoreRun {
  int status = -1;  // exit status, or -1 when the process did not exit normally
  std::string out;
  std::string err;
};

// Environment changes for a child: a value sets the variable, none removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// Runs `program` (core_binary() by default) with `args`, the test's environment changed by
// `env`, `input` on its standard input, in `cwd` when given; waits for it to end.
CoreRun run_core(const std::vector<std::string>& args, const EnvChanges& env = {},
                 const std::string& input = "", const std::optional<std::filesystem::path>& cwd = {},
                 const std::string& program = core_binary());

// run_core with standard error on a pseudo-terminal in raw mode, as when a person runs the command
// in a terminal; `err` holds what was written there. Standard input is empty.
CoreRun run_core_on_terminal(const std::vector<std::string>& args, const EnvChanges& env = {},
                             const std::string& program = core_binary());

// A started child whose standard error goes to a file; killed (SIGKILL) and reaped when the
// object goes if it still runs.
class CoreProcess {
 public:
  CoreProcess(const std::vector<std::string>& args, const EnvChanges& env,
              const std::filesystem::path& stderr_file,
              const std::string& program = core_binary());
  ~CoreProcess();
  CoreProcess(const CoreProcess&) = delete;
  CoreProcess& operator=(const CoreProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // The exit status once the child ended within `timeout` (-1 for a death by signal), none
  // when it still runs.
  std::optional<int> wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Polls `condition` every 20 ms until it holds or `timeout` passes; returns its last value.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    struct timespec pause {0, 20'000'000};
    ::nanosleep(&pause, nullptr);
  }
}

// The whole content of a file, or "" when it cannot be read.
std::string slurp(const std::filesystem::path& path);

}  // namespace olmex::testing
