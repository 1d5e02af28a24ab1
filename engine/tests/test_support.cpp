/*
 * Implements the test helpers, mostly as scope guards: the constructor changes process-wide state,
 * such as an environment variable, the configuration or the default logger, and the destructor
 * restores or resets it. As that state is shared, nested guards of one kind must end in reverse
 * order. The fork helpers work as a pair: in_child starts a process and exited_cleanly waits for
 * it.
 */
#include "test_support.hpp"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>
#include <utility>

#include "olmex_core/storage/db.hpp"

namespace olmex::testing {

// The child leaves through _exit, so it never returns into the test runner and runs no exit
// handlers inherited from the parent.
pid_t in_child(const std::function<bool()>& body) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  bool ok = false;
  std::thread([&] {
    try {
      ok = body();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "child %d ended on an exception: %s\n", static_cast<int>(::getpid()),
                   error.what());
    } catch (...) {
      std::fprintf(stderr, "child %d ended on an exception\n", static_cast<int>(::getpid()));
    }
  }).join();
  ::_exit(ok ? 0 : 1);
}

bool exited_cleanly(pid_t child) {
  int status = 0;
  // waitpid reaps the child, so this answers once per child. A child killed by a signal counts as
  // a failure.
  return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

helpers::Clock::time_point at(const std::string& iso) {
  const auto parsed = helpers::parse_timestamp(iso);
  if (!parsed) throw std::invalid_argument("not an ISO 8601 instant: " + iso);
  return std::chrono::time_point_cast<helpers::Clock::duration>(*parsed);
}

TempDir::TempDir() {
  // mkdtemp overwrites the six X's with the final name, so the buffer must be writable and is read
  // only after the call.
  std::string pattern = (std::filesystem::temp_directory_path() / "olmex-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  // Read before set replaces it, and copied, since getenv's pointer may not outlast the change.
  if (const char* former = ::getenv(name_.c_str())) former_ = former;
  set(value);
}

ScopedEnv::~ScopedEnv() {
  if (former_) {
    ::setenv(name_.c_str(), former_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

void ScopedEnv::set(const std::string& value) const { ::setenv(name_.c_str(), value.c_str(), 1); }

TempHome::TempHome() : home_("OLMEX_HOME", dir_.path().string()) { db::reset(); }

// Runs before the members are destroyed, so the reset happens while the folder still exists and
// OLMEX_HOME names it.
TempHome::~TempHome() { db::reset(); }

ScopedConfig::ScopedConfig(config::Config config) { config::install(std::move(config)); }

ScopedConfig::~ScopedConfig() { config::install(config::Config{}); }

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The payload is only a view, so its text is copied to outlast the call.
    messages_.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}

 private:
  std::vector<std::string> messages_;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()), previous_(spdlog::default_logger()) {
  auto logger = std::make_shared<spdlog::logger>("capture", sink_);
  logger->set_level(spdlog::level::trace);
  spdlog::set_default_logger(logger);
}

LogCapture::~LogCapture() { spdlog::set_default_logger(previous_); }

std::vector<std::string> LogCapture::messages() const { return sink_->messages(); }

}  // namespace olmex::testing
