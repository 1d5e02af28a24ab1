/*
 * Hands out a fixed number of slots, counted under one mutex, with a condition variable for
 * callers that wait. take lowers the free count and returns a Slot, whose destructor calls
 * give_back to raise it and wake one waiter. heavy_slot does this on one gate shared by the whole
 * process.
 */
#include "olmex_core/tools/load_gate.hpp"

#include <algorithm>
#include <chrono>

#include "olmex_core/base/config.hpp"

namespace olmex::load_gate {

namespace {

// Beyond this a wait is taken as unbounded: a deadline that far ahead would overflow the clock.
constexpr double kUnboundedWaitSeconds = 1e9;

}  // namespace

Slot::~Slot() {
  // A moved-from slot has a null gate and gives nothing back, so one take is matched by one
  // give_back.
  if (gate_ != nullptr) gate_->give_back();
}

Gate::Gate(long long slots) : slots_(std::max(0LL, slots)), free_(slots_) {}

Slot Gate::take(double wait_seconds) {
  std::unique_lock lock(mutex_);
  const auto has_free = [this] { return free_ > 0; };
  bool got = has_free();
  if (!got && wait_seconds > 0) {
    ++waiting_;
    if (wait_seconds >= kUnboundedWaitSeconds) {
      freed_.wait(lock, has_free);
      got = true;
    } else {
      const auto deadline = std::chrono::steady_clock::now() +
                            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(wait_seconds));
      // The predicate is checked again on every wake-up, so a spurious one, or a slot already
      // taken by another thread, leads back to waiting until the deadline.
      got = freed_.wait_until(lock, deadline, has_free);
    }
    --waiting_;
  }
  if (!got) throw ServerBusy();
  --free_;
  return Slot(this);
}

std::size_t Gate::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

void Gate::give_back() {
  {
    std::lock_guard lock(mutex_);
    ++free_;
  }
  freed_.notify_one();
}

Gate& search_slots() {
  // Built once, on first use: a later change of SEARCH_CONCURRENCY does not resize the gate.
  static Gate gate(config::current().SEARCH_CONCURRENCY);
  return gate;
}

Slot heavy_slot(std::optional<double> wait_seconds) {
  return search_slots().take(wait_seconds.value_or(config::current().SEARCH_QUEUE_TIMEOUT));
}

}  // namespace olmex::load_gate
