/*
 * Exercises the gate that limits how much heavy work runs at once, then the process-wide gate
 * behind heavy_slot. A slot stays taken for as long as its Slot object lives, so the tests hold
 * slots in vectors or scopes and give them back by destroying them. A timed refusal goes through
 * one helper that also checks the message and the retry delay, and a polling helper lets a test
 * wait for another thread to reach a state.
 */
#include "olmex_core/tools/load_gate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "olmex_core/base/config.hpp"
#include "test_support.hpp"

namespace olmex::load_gate {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr double kShortWait = 0.05;  // seconds
constexpr double kLongWait = 30;     // seconds: far beyond what any test waits

// Polls `done` until it holds or ten seconds have passed.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = SteadyClock::now() + 10s;
  while (!done()) {
    if (SteadyClock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Runs `take` and returns how long it took to fail with ServerBusy; fails the test when a slot
// was given.
SteadyClock::duration time_to_busy(const std::function<Slot()>& take) {
  const auto start = SteadyClock::now();
  try {
    take();
    ADD_FAILURE() << "a slot was given";
  } catch (const ServerBusy& busy) {
    EXPECT_STREQ(busy.what(), "Serveur occupé, réessayez dans quelques secondes.");
    EXPECT_EQ(busy.retry_after_seconds(), 5);
  }
  return SteadyClock::now() - start;
}

TEST(Gate, GivesItsSlotsThenRefusesAfterTheWait) {
  for (long long slots : {-1LL, 0LL, 1LL, 3LL}) {
    SCOPED_TRACE(slots);
    Gate gate(slots);
    std::vector<Slot> held;
    for (long long i = 0; i < slots; ++i) held.push_back(gate.take(0));

    const auto waited = time_to_busy([&] { return gate.take(kShortWait); });
    // The lower bound proves that the call waited its time; the upper one is loose enough for a
    // slow machine.
    EXPECT_GE(waited, std::chrono::duration<double>(kShortWait));
    EXPECT_LT(waited, 10s);
    EXPECT_EQ(gate.waiting(), 0u);
  }
}

TEST(Gate, NoWaitMeansOneTry) {
  Gate gate(1);
  Slot held = gate.take(0);
  for (double wait : {0.0, -1.0}) time_to_busy([&] { return gate.take(wait); });
}

TEST(Gate, AWaiterGetsTheSlotThatFrees) {
  Gate gate(3);
  std::vector<Slot> held;
  for (int i = 0; i < 3; ++i) held.push_back(gate.take(0));

  std::atomic<bool> got{false};
  std::thread fourth([&] {
    Slot slot = gate.take(kLongWait);
    got = true;
  });
  // The waiter must be counted before a slot is freed, or the fourth take could succeed without
  // waiting.
  ASSERT_TRUE(eventually([&] { return gate.waiting() == 1; }));
  EXPECT_FALSE(got);

  held.pop_back();
  fourth.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(gate.waiting(), 0u);
}

TEST(Gate, FailedWorkGivesItsSlotBack) {
  Gate gate(1);
  const auto failing_work = [&] {
    Slot slot = gate.take(0);
    throw std::runtime_error("embedding failed");
  };
  EXPECT_THROW(failing_work(), std::runtime_error);
  // Unwinding destroyed the Slot; otherwise this single try would throw ServerBusy.
  EXPECT_NO_THROW(gate.take(0));
}

TEST(Gate, MovingASlotHandsItOver) {
  Gate gate(1);
  {
    Slot first = gate.take(0);
    Slot second(std::move(first));
    time_to_busy([&] { return gate.take(0); });
  }
  EXPECT_NO_THROW(gate.take(0));
}

TEST(Gate, ConcurrentSearchesNeverExceedTheSlots) {
  constexpr int kSlots = 3;
  Gate gate(kSlots);
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  std::atomic<int> served{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        Slot slot = gate.take(kLongWait);
        const int now_inside = ++inside;
        int seen = most_inside.load();
        // A failed exchange reloads seen, so the loop ends once another thread has recorded a
        // count at least as high.
        while (now_inside > seen && !most_inside.compare_exchange_weak(seen, now_inside)) {
        }
        std::this_thread::yield();
        // The count falls before the slot is destroyed at the end of the round, so inside never
        // counts a slot already given back.
        --inside;
        ++served;
      }
    });
  }
  for (std::thread& t : workers) t.join();
  EXPECT_EQ(served, 8 * 200);
  EXPECT_LE(most_inside, kSlots);
  std::vector<Slot> all;
  for (int i = 0; i < kSlots; ++i) all.push_back(gate.take(0));  // every slot came back
}

TEST(HeavySlot, TakesFromTheProcessSlotsAndWaitsTheConfiguredTime) {
  const config::Config saved = config::current();
  config::Config pinned = saved;
  pinned.SEARCH_QUEUE_TIMEOUT = kShortWait;
  config::install(pinned);

  Gate& gate = search_slots();
  EXPECT_EQ(&gate, &search_slots());
  {
    std::vector<Slot> held;
    for (long long i = 0; i < gate.slots(); ++i) held.push_back(heavy_slot(0.0));

    olmex::testing::LogCapture log;
    // Without an argument the wait comes from SEARCH_QUEUE_TIMEOUT, pinned above to 0.05 s.
    const auto waited = time_to_busy([] { return heavy_slot(); });
    EXPECT_GE(waited, std::chrono::duration<double>(kShortWait));
    EXPECT_LT(waited, 10s);
    EXPECT_TRUE(log.messages().empty());
  }
  EXPECT_NO_THROW(heavy_slot(0.0));
  config::install(saved);
}

}  // namespace
}  // namespace olmex::load_gate
