#include "olmex_core/base/heap.hpp"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <cstdint>

#include <algorithm>
#include <thread>

namespace olmex::heap {

int serve_arenas() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

void share_arenas(int arenas) { ::mallopt(M_ARENA_MAX, arenas); }

void map_large_blocks() { ::mallopt(M_MMAP_THRESHOLD, MAPPED_FROM_BYTES); }

void advise_huge_pages([[maybe_unused]] void* data, [[maybe_unused]] std::size_t bytes) {
#if defined(__linux__)
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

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
