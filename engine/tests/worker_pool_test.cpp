#include "olmex_core/server/worker_pool.hpp"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core_process.hpp"

namespace olmex::http {
namespace {

using namespace std::chrono_literals;
using olmex::testing::eventually;

// Jobs that wait until released, counting how many run at once.
struct Gate {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
  std::atomic<int> running = 0;
  std::atomic<int> most = 0;
  std::atomic<int> done = 0;

  std::function<void()> job() {
    return [this] {
      const int now = ++running;
      for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      std::unique_lock lock(mutex);
      opened.wait(lock, [this] { return open; });
      --running;
      ++done;
    };
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    opened.notify_all();
  }
};

TEST(WorkerPool, RunsAtMostItsBoundAndLetsIdleThreadsGo) {
  Gate gate;
  WorkerPool pool(4, 200ms, "test-pool");
  for (int i = 0; i < 20; ++i) pool.post(gate.job());
  EXPECT_TRUE(eventually([&] { return gate.running == 4; }, 5s));
  EXPECT_EQ(pool.threads(), 4u);  // the other jobs wait for a thread
  gate.release();
  EXPECT_TRUE(eventually([&] { return gate.done == 20; }, 5s));
  EXPECT_EQ(gate.most.load(), 4);
  EXPECT_TRUE(eventually([&] { return pool.threads() == 0; }, 5s));
  // A pool whose threads have gone starts one again for the next job.
  std::atomic<bool> ran = false;
  pool.post([&] { ran = true; });
  EXPECT_TRUE(eventually([&] { return ran.load(); }, 5s));
}

TEST(WorkerPool, RunsTheQueuedJobsBeforeItGoes) {
  std::atomic<int> done = 0;
  {
    WorkerPool pool(2, 10s, "test-pool");
    for (int i = 0; i < 50; ++i) pool.post([&] {
        std::this_thread::sleep_for(1ms);
        ++done;
      });
  }
  EXPECT_EQ(done.load(), 50);
}

TEST(WorkerPool, ASteadyLoadKeepsToTheThreadIdleLastAndLetsTheOthersGo) {
  WorkerPool pool(4, 300ms, "test-pool");
  Gate gate;
  for (int i = 0; i < 4; ++i) pool.post(gate.job());
  ASSERT_TRUE(eventually([&] { return gate.running == 4; }, 5s));
  gate.release();
  ASSERT_TRUE(eventually([&] { return gate.done == 4; }, 5s));
  // One job at a time for longer than a thread may idle: the same thread takes each of them,
  // and the three others end meanwhile.
  std::set<std::thread::id> ran_on;
  const auto until = std::chrono::steady_clock::now() + 1s;
  while (std::chrono::steady_clock::now() < until) {
    std::promise<std::thread::id> done;
    pool.post([&] { done.set_value(std::this_thread::get_id()); });
    ran_on.insert(done.get_future().get());
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(ran_on.size(), 1u);
  EXPECT_EQ(pool.threads(), 1u);
}

}  // namespace
}  // namespace olmex::http
