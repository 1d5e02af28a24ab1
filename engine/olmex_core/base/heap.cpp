#include "olmex_core/base/heap.hpp"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <thread>

namespace olmex::heap {

void share_arenas() { ::mallopt(M_ARENA_MAX, ARENAS); }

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
