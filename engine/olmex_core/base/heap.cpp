#include "olmex_core/base/heap.hpp"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <thread>

namespace olmex::heap {

int serve_arenas() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

void share_arenas(int arenas) { ::mallopt(M_ARENA_MAX, arenas); }

void map_large_blocks() { ::mallopt(M_MMAP_THRESHOLD, MAPPED_FROM_BYTES); }

void trim_periodically() {
  // The thread starts with every signal blocked, so that a termination signal meant for the
  // server's own handling is never delivered here.
  sigset_t all, previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &previous);
  // Detached: it holds nothing, and the process may end at any moment of its sleep.
  std::thread([] {
    ::pthread_setname_np(::pthread_self(), "olmex-heap-trim");
    for (;;) {
      std::this_thread::sleep_for(TRIM_INTERVAL);
      ::malloc_trim(0);
    }
  }).detach();
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace olmex::heap
