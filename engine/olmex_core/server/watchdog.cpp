#include "olmex_core/server/watchdog.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <charconv>
#include <chrono>
#include <string>
#include <thread>

#include <spdlog/spdlog.h>

namespace olmex::watchdog {

namespace {

void stop_engine() {
  spdlog::info("Launcher gone, stopping the engine");
  ::kill(::getpid(), SIGTERM);
}

}  // namespace

bool process_exists(long long pid) {
  if (pid <= 0) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno != ESRCH;  // EPERM: it exists under another user; any other doubt: alive
}

std::optional<long long> parse_start_time(std::string_view stat) {
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  // Fields after the command name: state is index 0, the start time (field 22) index 19.
  int index = 0;
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
    if (i >= rest.size()) break;
    std::size_t end = i;
    while (end < rest.size() && !std::isspace(static_cast<unsigned char>(rest[end]))) ++end;
    if (index == 19) {
      long long value = 0;
      const auto [ptr, ec] = std::from_chars(rest.data() + i, rest.data() + end, value);
      if (ec != std::errc() || ptr != rest.data() + end) return std::nullopt;
      return value;
    }
    ++index;
    i = end;
  }
  return std::nullopt;
}

std::optional<long long> start_time(long long pid) {
  if (pid <= 0) return std::nullopt;
  // Read with plain system calls: the process may end while its file is read, and a stream
  // reports that read error by throwing from the watchdog's thread.
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string stat;
  char buffer[1024];
  ssize_t got = 0;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) stat.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  if (got < 0) return std::nullopt;
  return parse_start_time(stat);
}

bool parent_alive(long long pid, std::optional<long long> started) {
  if (pid <= 0) return true;
  if (!process_exists(pid)) return false;
  if (!started) return true;
  return start_time(pid) == started;
}

bool watch(long long pid, std::function<void()> stop, double interval) {
  if (pid <= 0) return false;
  const auto started = start_time(pid);
  if (!stop) stop = stop_engine;
  std::thread thread([pid, started, stop = std::move(stop), interval] {
    ::pthread_setname_np(::pthread_self(), "olmex-watchdog");
    while (parent_alive(pid, started))
      std::this_thread::sleep_for(std::chrono::duration<double>(interval));
    stop();
  });
  thread.detach();
  return true;
}

}  // namespace olmex::watchdog
