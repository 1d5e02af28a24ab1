#pragma once
// Threads kept for short jobs split in parts, such as one search's pass over the vector matrix:
// starting threads for each job would cost more than the parts save. One job runs at a time; a
// caller that finds the threads busy does its parts itself, so no caller ever waits for another's
// job. Safe to share between threads.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace olmex {

class PartPool {
 public:
  // Keeps `helpers` threads beside the callers (0: every part runs on the caller).
  explicit PartPool(std::size_t helpers);
  PartPool(const PartPool&) = delete;
  PartPool& operator=(const PartPool&) = delete;
  // Joins the threads; no job may be running.
  ~PartPool();

  // The threads a job's parts spread over: the helpers and the caller.
  std::size_t width() const { return helpers_.size() + 1; }

  // Runs work(part) once for every part in [0, parts), the caller and the helpers each taking
  // the next part left until none is: a helper that the system has not run yet leaves its parts
  // to the others. When another job holds the helpers, the caller does every part itself.
  // Returns once every part is done; then rethrows the error of the first part, in part order,
  // that threw.
  void run(std::size_t parts, const std::function<void(std::size_t)>& work);

  // The process's pool: a helper a core beyond the first, at most `kMostHelpers`, started at
  // the first call.
  static PartPool& shared();
  static constexpr std::size_t kMostHelpers = 7;

 private:
  struct Job;
  // Runs the job's parts left, one at a time, until none is.
  static void take_parts(Job& job);
  void serve();

  std::mutex turn_;  // held by the caller whose job the helpers take parts of
  std::mutex lock_;  // guards every member below
  std::condition_variable wake_;  // a new job, or the end
  std::condition_variable done_;  // a helper has left the current job
  Job* job_ = nullptr;            // the current job, while its caller waits on it
  std::uint64_t jobs_ = 0;        // counts the jobs handed to the helpers
  std::size_t inside_ = 0;        // helpers taking parts of the current job
  bool stopping_ = false;
  std::vector<std::thread> helpers_;
};

}  // namespace olmex
