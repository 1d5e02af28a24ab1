/*
 * Formats spdlog records as lines on standard error and makes that logger the process default. One
 * table of levels serves both ways: install looks up a name to set the threshold, and the sink
 * looks up a record's level to find its label and colour. Each install builds a new sink and
 * logger, so a later call replaces the earlier setup whole.
 */
#include "olmex_core/base/log.hpp"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "olmex_core/base/text.hpp"

namespace olmex::log {

namespace {

struct LevelName {
  std::string_view label;
  spdlog::level::level_enum level;
  std::string_view colour;  // ANSI colour of the label on a terminal
};

constexpr std::array<LevelName, 6> kLevels = {{
    {"TRACE", spdlog::level::trace, "\033[36m"},
    {"DEBUG", spdlog::level::debug, "\033[34m"},
    {"INFO", spdlog::level::info, "\033[1m"},
    {"WARNING", spdlog::level::warn, "\033[33m"},
    {"ERROR", spdlog::level::err, "\033[31m"},
    {"CRITICAL", spdlog::level::critical, "\033[41m"},
}};

// Compares whole labels after uppercasing a copy: "warning" finds WARNING, "warn" finds nothing.
std::optional<LevelName> find_level(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const auto& level : kLevels) {
    if (level.label == upper) return level;
  }
  return std::nullopt;
}

// Writes each record as one line on standard error.
class StderrSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit StderrSink(bool coloured) : coloured_(coloured) {}

 protected:
  // base_sink calls this with its mutex held, so records from several threads do not mix.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(msg.time);
    std::tm local{};
    localtime_r(&seconds, &local);
    char clock[16];
    std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
    const LevelName& level = kLevels[level_index(msg.level)];
    std::string line;
    if (coloured_) {
      line = std::string("\033[32m") + clock + "\033[0m | " + std::string(level.colour) +
             std::string(level.label) + "\033[0m | ";
    } else {
      line = std::string(clock) + " | " + std::string(level.label) + " | ";
    }
    line += text::repair_utf8(std::string_view(msg.payload.data(), msg.payload.size()));
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  void flush_() override { std::fflush(stderr); }

 private:
  static std::size_t level_index(spdlog::level::level_enum level) {
    for (std::size_t i = 0; i < kLevels.size(); ++i) {
      if (kLevels[i].level == level) return i;
    }
    // The place of INFO in kLevels, for a level with no entry, such as off; it must follow the
    // table's order.
    return 2;
  }
  bool coloured_;
};

}  // namespace

bool is_level_name(std::string_view name) { return find_level(name).has_value(); }

void install(std::string_view level_name) {
  const auto level = find_level(level_name);
  auto sink = std::make_shared<StderrSink>(isatty(STDERR_FILENO) == 1);
  auto logger = std::make_shared<spdlog::logger>("olmex", std::move(sink));
  // An unknown name gives INFO without an error; is_level_name tells beforehand.
  logger->set_level(level ? level->level : spdlog::level::info);
  // trace is the lowest level, so every record that passes the threshold is flushed at once.
  logger->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(std::move(logger));
}

}  // namespace olmex::log
