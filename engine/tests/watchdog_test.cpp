// The parent watchdog against real processes.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "core_process.hpp"
#include "olmex_core/server/watchdog.hpp"

namespace olmex::testing {
namespace {

using namespace std::chrono_literals;

TEST(Watchdog, StartTimeIsTheTwentySecondField) {
  // The command name holds ") (" and spaces; fields 3 to 21 are numbers that differ from field 22.
  std::string stat = "4242 (we(ird) (name ) S";
  for (int field = 4; field <= 21; ++field) stat += " " + std::to_string(1000 + field);
  stat += " 987654 55555 66 1 2 3\n";
  EXPECT_EQ(watchdog::parse_start_time(stat), 987654);
  EXPECT_EQ(watchdog::parse_start_time("4242 (x) S 1 2"), std::nullopt);
  EXPECT_EQ(watchdog::parse_start_time("no parenthesis"), std::nullopt);
}

TEST(Watchdog, StartTimeOfThisProcessIsStable) {
  const auto first = watchdog::start_time(::getpid());
  ASSERT_TRUE(first);
  EXPECT_EQ(watchdog::start_time(::getpid()), first);
  EXPECT_TRUE(watchdog::parent_alive(::getpid(), first));
}

// A process that is reaped while its stat file is being read: the read fails (no such process)
// and the answer is "unknown", never an exception out of the watchdog's thread.
TEST(Watchdog, StartTimeOfAProcessEndingDuringTheReadIsUnknownOrRead) {
  for (int round = 0; round < 50; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    std::atomic<bool> reaped = false;
    std::thread reaper([&] {
      ::waitpid(child, nullptr, 0);
      reaped = true;
    });
    while (!reaped) EXPECT_NO_THROW(watchdog::start_time(child));
    reaper.join();
    EXPECT_EQ(watchdog::start_time(child), std::nullopt);
  }
}

TEST(Watchdog, Liveness) {
  EXPECT_TRUE(watchdog::parent_alive(0, std::nullopt));
  EXPECT_TRUE(watchdog::parent_alive(-5, 123));
  EXPECT_TRUE(watchdog::process_exists(1));  // another user's process counts as existing
  EXPECT_TRUE(watchdog::parent_alive(1, std::nullopt));
  const auto started = watchdog::start_time(::getpid());
  EXPECT_FALSE(watchdog::parent_alive(::getpid(), *started + 1));  // the id was reused
}

TEST(Watchdog, NothingStartsWithoutAParent) {
  EXPECT_FALSE(watchdog::watch(0, [] {}));
  EXPECT_FALSE(watchdog::watch(-1, [] {}));
}

pid_t start_sleeper() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::pause();
    ::_exit(0);
  }
  return pid;
}

TEST(Watchdog, StopsOnceTheLauncherExits) {
  const pid_t child = start_sleeper();
  ASSERT_GT(child, 0);
  auto stops = std::make_shared<std::atomic<int>>(0);
  ASSERT_TRUE(watchdog::watch(child, [stops] { ++*stops; }, 0.02));
  std::this_thread::sleep_for(100ms);  // several checks while the launcher lives
  EXPECT_EQ(stops->load(), 0);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(eventually([&] { return stops->load() == 1; }, 2000ms));
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(stops->load(), 1);  // run once
}

TEST(Watchdog, AnAbsentLauncherStopsAtOnce) {
  const pid_t child = start_sleeper();
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  auto stops = std::make_shared<std::atomic<int>>(0);
  ASSERT_TRUE(watchdog::watch(child, [stops] { ++*stops; }, 60));
  EXPECT_TRUE(eventually([&] { return stops->load() == 1; }, 2000ms));
}

}  // namespace
}  // namespace olmex::testing
