#pragma once
// The search slots of an engine process: at most SEARCH_CONCURRENCY searches do their CPU work at
// once; a later one waits for a slot a bounded time, then fails fast with ServerBusy instead of
// piling up work that nobody waits for any more. The `serve` process and each `mcp` process have
// their own slots.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace olmex::load_gate {

inline constexpr const char* SERVER_BUSY_MESSAGE =
    "Serveur occupé, réessayez dans quelques secondes.";

// What the MCP tool and the REST route tell a caller to wait before asking again.
inline constexpr int RETRY_AFTER_SECONDS = 5;

// No slot freed within the waiting time. Nothing was done on the caller's behalf.
class ServerBusy : public std::runtime_error {
 public:
  ServerBusy() : std::runtime_error(SERVER_BUSY_MESSAGE) {}
  int retry_after_seconds() const { return RETRY_AFTER_SECONDS; }
};

class Gate;

// Holds one slot of a gate and gives it back when it goes out of scope, also during stack
// unwinding. Not copyable; moving hands the slot over.
class Slot {
 public:
  Slot(Slot&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  Slot& operator=(Slot&&) = delete;
  ~Slot();

 private:
  friend class Gate;
  explicit Slot(Gate* gate) : gate_(gate) {}
  Gate* gate_;
};

// A counting semaphore with a waiting time-out. Safe to share between threads; it must outlive
// every Slot taken from it.
class Gate {
 public:
  // `slots` below 1 gives a gate on which every take waits its full time and fails.
  explicit Gate(long long slots);
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Takes one slot, blocking the calling thread at most `wait_seconds` (zero or less: no wait).
  // Throws ServerBusy when none frees in time.
  Slot take(double wait_seconds);

  long long slots() const { return slots_; }

  // Callers blocked in `take` at this moment.
  std::size_t waiting() const;

 private:
  friend class Slot;
  void give_back();

  const long long slots_;
  mutable std::mutex mutex_;  // guards free_ and waiting_
  std::condition_variable freed_;
  long long free_;
  std::size_t waiting_ = 0;
};

// The process's search slots, made on first use with SEARCH_CONCURRENCY slots.
Gate& search_slots();

// One slot of the process's search slots, waiting at most `wait_seconds` (default
// SEARCH_QUEUE_TIMEOUT). Throws ServerBusy when none frees in time.
Slot heavy_slot(std::optional<double> wait_seconds = std::nullopt);

}  // namespace olmex::load_gate
