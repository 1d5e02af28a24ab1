#include "olmex_core/base/part_pool.hpp"

#include <algorithm>
#include <atomic>

namespace olmex {

struct PartPool::Job {
  Job(std::size_t parts, const std::function<void(std::size_t)>& work)
      : work(work), parts(parts), errors(parts) {}
  const std::function<void(std::size_t)>& work;
  const std::size_t parts;
  std::atomic<std::size_t> next{0};  // the first part nobody has taken
  std::vector<std::exception_ptr> errors;  // by part; each written by the thread that ran it
};

void PartPool::take_parts(Job& job) {
  for (std::size_t part = job.next++; part < job.parts; part = job.next++) {
    try {
      job.work(part);
    } catch (...) {
      job.errors[part] = std::current_exception();
    }
  }
}

PartPool::PartPool(std::size_t helpers) {
  helpers_.reserve(helpers);
  for (std::size_t k = 0; k < helpers; ++k) helpers_.emplace_back([this] { serve(); });
}

PartPool::~PartPool() {
  {
    std::lock_guard lock(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& helper : helpers_) helper.join();
}

void PartPool::run(std::size_t parts, const std::function<void(std::size_t)>& work) {
  Job job(parts, work);
  std::unique_lock turn(turn_, std::try_to_lock);
  const bool shared = turn && parts > 1 && !helpers_.empty();
  if (shared) {
    {
      std::lock_guard lock(lock_);
      job_ = &job;
      ++jobs_;
    }
    wake_.notify_all();
  }
  take_parts(job);
  if (shared) {
    // Every part is taken: what is left is waiting for the helpers still running one.
    std::unique_lock lock(lock_);
    done_.wait(lock, [&] { return inside_ == 0; });
    job_ = nullptr;
  }
  for (const auto& error : job.errors) {
    if (error) std::rethrow_exception(error);
  }
}

void PartPool::serve() {
  std::uint64_t seen = 0;
  std::unique_lock lock(lock_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || jobs_ != seen; });
    if (stopping_) return;
    seen = jobs_;
    if (job_ == nullptr) continue;
    Job& job = *job_;
    ++inside_;
    lock.unlock();
    take_parts(job);
    lock.lock();
    if (--inside_ == 0) done_.notify_one();
  }
}

PartPool& PartPool::shared() {
  // Never destroyed: a search still running while the process ends keeps a pool to finish on.
  static PartPool* const pool = [] {
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return new PartPool(std::min(kMostHelpers, cores - 1));
  }();
  return *pool;
}

}  // namespace olmex
