#pragma once
// Loading the memory index and the embedding model ahead of the first request, so that an
// assistant's first search does not pay for reading the whole table and opening the model.

#include <memory>
#include <mutex>
#include <thread>

#include "olmex_core/storage/sqlite.hpp"

namespace olmex::background_load {

// A load of the shared memory collection, then of the embedding model, on a thread of its own,
// ending with a rehearsal of the search tool on a sample text (no read mark, no access log), so
// that the first-use costs of every step (the model, the dense product, the text index, the
// graph, bridge and version steps, the reply's building) fall here rather than on the client's
// first search. start() launches it once (later calls do nothing); the destructor waits for it
// to end. A search that arrives while it runs waits for the index on the collection's lock and
// then finds it ready.
// The load also keeps a connection to the database open until the destructor: the connections
// of the threads that serve requests come and go, and once the last one of the process closes,
// SQLite removes the log and its shared index, which the next request's write then makes anew
// (created, initialised and synced: several times a warm write); it pays the sync of the log's
// header too, with a write that changes nothing.
// A failed load is logged (an absent model only at debug level); the next operation loads again
// and reports its own error.
// start() is safe from any thread; the destructor must run after every start() has returned.
class MemoryLoad {
 public:
  MemoryLoad() = default;
  ~MemoryLoad();
  MemoryLoad(const MemoryLoad&) = delete;
  MemoryLoad& operator=(const MemoryLoad&) = delete;

  void start();
  // Blocks until a load that start() launched has ended (returns at once when none was).
  void wait();

 private:
  // Opens keeper_ and starts the log with it; failures are logged, not thrown.
  void keep_log_open();

  std::mutex lock_;  // guards started_ and thread_
  bool started_ = false;
  std::thread thread_;
  std::unique_ptr<sqlite::Connection> keeper_;  // set by the thread, read once it has ended
};

}  // namespace olmex::background_load
