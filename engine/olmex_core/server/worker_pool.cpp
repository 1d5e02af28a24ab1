#include "olmex_core/server/worker_pool.hpp"

#include <pthread.h>

#include <algorithm>

namespace olmex::http {

WorkerPool::WorkerPool(std::size_t most, std::chrono::milliseconds idle, std::string name)
    : most_(std::max<std::size_t>(1, most)), idle_time_(idle), name_(std::move(name)) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  for (Slot* slot : idle_) slot->wake.notify_one();
  ended_.wait(lock, [this] { return retired_.size() == threads_.size(); });
  join_retired();
}

void WorkerPool::post(std::function<void()> job) {
  Slot* woken = nullptr;
  {
    std::lock_guard lock(mutex_);
    join_retired();
    if (!idle_.empty()) {
      woken = idle_.back();
      idle_.pop_back();
      woken->job = std::move(job);
    } else {
      jobs_.push_back(std::move(job));
      if (threads_.size() - retired_.size() < most_) add_thread();
    }
  }
  // Outside the lock, so that the thread does not wake only to wait for it.
  if (woken) woken->wake.notify_one();
}

std::size_t WorkerPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_.size() - retired_.size();
}

void WorkerPool::add_thread() {
  Slot* slot = nullptr;
  if (free_slots_.empty()) {
    slot = &slots_.emplace_back();
  } else {
    slot = free_slots_.back();
    free_slots_.pop_back();
  }
  threads_.emplace_back();
  const auto self = std::prev(threads_.end());
  *self = std::thread([this, self, slot] { work(self, *slot); });
}

void WorkerPool::join_retired() {
  for (const auto& it : retired_) {
    if (it->joinable()) it->join();
    threads_.erase(it);
  }
  retired_.clear();
}

void WorkerPool::work(std::list<std::thread>::iterator self, Slot& slot) {
  ::pthread_setname_np(::pthread_self(), name_.substr(0, 15).c_str());
  std::unique_lock lock(mutex_);
  for (;;) {
    std::function<void()> job;
    if (!jobs_.empty()) {
      job = std::move(jobs_.front());
      jobs_.pop_front();
    } else if (!stopping_) {
      idle_.push_back(&slot);
      slot.wake.wait_for(lock, idle_time_, [&] { return slot.job || stopping_; });
      job = std::move(slot.job);
      slot.job = nullptr;
      if (!job) std::erase(idle_, &slot);  // idle too long, or stopping
    }
    if (!job) {
      if (!jobs_.empty()) continue;  // queued while this thread was leaving the idle list
      // Nothing left: this thread ends; the next post or the destructor joins it.
      retired_.push_back(self);
      free_slots_.push_back(&slot);
      ended_.notify_all();
      return;
    }
    lock.unlock();
    job();
    job = nullptr;  // the job's captures go before the lock is taken again
    lock.lock();
  }
}

}  // namespace olmex::http
