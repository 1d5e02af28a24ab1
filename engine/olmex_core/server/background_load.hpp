#pragma once
// Loading the memory index and the embedding model ahead of the first request, so that an
// assistant's first search does not pay for reading the whole table and opening the model.

#include <mutex>
#include <thread>

namespace olmex::background_load {

// A load of the shared memory collection, then of the embedding model, on a thread of its own.
// start() launches it once (later calls do nothing); the destructor waits for it to end. A search
// that arrives while it runs waits for the index on the collection's lock and then finds it
// ready. A failed load is logged (an absent model only at debug level); the next operation loads
// again and reports its own error.
// start() is safe from any thread; the destructor must run after every start() has returned.
class MemoryLoad {
 public:
  MemoryLoad() = default;
  ~MemoryLoad();
  MemoryLoad(const MemoryLoad&) = delete;
  MemoryLoad& operator=(const MemoryLoad&) = delete;

  void start();

 private:
  std::mutex lock_;  // guards thread_
  std::thread thread_;
};

}  // namespace olmex::background_load
