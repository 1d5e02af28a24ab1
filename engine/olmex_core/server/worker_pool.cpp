#include "olmex_core/server/worker_pool.hpp"

#include <pthread.h>

#include <algorithm>

namespace olmex::http {

WorkerPool::WorkerPool(std::size_t most, std::chrono::milliseconds idle, std::string name)
    : most_(std::max<std::size_t>(1, most)), idle_(idle), name_(std::move(name)) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  ready_.notify_all();
  ended_.wait(lock, [this] { return retired_.size() == threads_.size(); });
  join_retired();
}

void WorkerPool::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    join_retired();
    jobs_.push_back(std::move(job));
    if (idle_threads_ < jobs_.size() && threads_.size() < most_) add_thread();
  }
  ready_.notify_one();
}

std::size_t WorkerPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_.size() - retired_.size();
}

void WorkerPool::add_thread() {
  threads_.emplace_back();
  const auto self = std::prev(threads_.end());
  *self = std::thread([this, self] { work(self); });
}

void WorkerPool::join_retired() {
  for (const auto& it : retired_) {
    if (it->joinable()) it->join();
    threads_.erase(it);
  }
  retired_.clear();
}

void WorkerPool::work(std::list<std::thread>::iterator self) {
  ::pthread_setname_np(::pthread_self(), name_.substr(0, 15).c_str());
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_threads_;
    const bool woken = ready_.wait_for(lock, idle_, [this] { return stopping_ || !jobs_.empty(); });
    --idle_threads_;
    if (jobs_.empty()) {
      // Idle too long, or stopping with nothing left: this thread ends; the next post or the
      // destructor joins it.
      if (!woken || stopping_) {
        retired_.push_back(self);
        ended_.notify_all();
        return;
      }
      continue;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // the job's captures go before the lock is taken again
    lock.lock();
  }
}

}  // namespace olmex::http
