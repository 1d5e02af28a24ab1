#pragma once
// A bounded, elastic pool of worker threads for jobs that may block (a search waiting for its
// slot, an MCP tool call, an import). Threads start when a job finds none idle, up to a fixed
// ceiling, and end after they have idled a while, so a burst leaves no threads behind. A job goes
// straight to the thread that became idle last: under a steady load the same few threads, warm
// in cache, do the work, and the ones beyond what the load needs idle out. Safe to share between
// threads.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace olmex::http {

class WorkerPool {
 public:
  // At most `most` threads (at least 1), each ending after `idle` without a job; threads carry
  // `name` (15 bytes at most are kept by the system).
  WorkerPool(std::size_t most, std::chrono::milliseconds idle, std::string name);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Runs the jobs already queued, then joins every thread.
  ~WorkerPool();

  // Queues `job`; it runs on a pool thread as soon as one is free. A job that throws ends the
  // process: callers hand in jobs that catch what they raise.
  void post(std::function<void()> job);

  // Threads alive at this moment.
  std::size_t threads() const;

 private:
  // Where a thread waits for the job handed to it. Slots outlive their threads (a thread that
  // ends leaves its slot to the next one), so a post may wake one after releasing the lock.
  struct Slot {
    std::condition_variable wake;
    std::function<void()> job;
  };

  void add_thread();  // with mutex_ held
  void work(std::list<std::thread>::iterator self, Slot& slot);
  void join_retired();  // with mutex_ held

  const std::size_t most_;
  const std::chrono::milliseconds idle_time_;
  const std::string name_;
  mutable std::mutex mutex_;  // guards every member below
  std::condition_variable ended_;  // a thread has ended
  std::deque<std::function<void()>> jobs_;  // waiting for a thread: none is idle
  std::vector<Slot*> idle_;  // the slot of the thread that became idle last at the back
  std::list<Slot> slots_;
  std::vector<Slot*> free_slots_;  // of threads that have ended
  std::list<std::thread> threads_;
  std::vector<std::list<std::thread>::iterator> retired_;  // ended, not yet joined
  bool stopping_ = false;
};

}  // namespace olmex::http
