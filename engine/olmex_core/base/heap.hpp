#pragma once
// Process-wide settings of the memory allocator for the engine's long-running processes.

#include <chrono>

namespace olmex::heap {

// How often the allocator's free pages go back to the system. Under load the requests free tens
// of megabytes a second (exports, whole-table reads, bursts of searches), and what they free
// stays resident until the next trim.
inline constexpr std::chrono::seconds TRIM_INTERVAL{5};

// How many allocator arenas the threads of a process share. By default each new thread gets an
// arena of its own (up to eight per core), and what a thread frees stays in its arena: every
// arena keeps the peak of the requests that ran in it (whole-table reads, replies, exports), so
// the process holds that peak once per arena, and more of it as its tables grow. With one arena
// per processor, serve under long mixed load held two to three times its live heap and kept
// growing; with two it stays flat. Two arenas make request threads wait on each other's
// allocations somewhat more (at eight connections at once the dashboard's listing serves about
// 0.6 times as many requests a second), still far beyond what the dashboard asks.
inline constexpr int ARENAS = 2;

// Keeps every thread of the process on ARENAS shared arenas. Call once, before the process
// starts any thread.
void share_arenas();

// Starts a thread that hands the allocator's free pages back to the system every
// TRIM_INTERVAL. Memory freed after a large transient (an export, a reload of a whole table)
// sits between blocks that stay, so the allocator alone would keep those pages for good, and
// each larger transient would raise the process's resident size again.
void trim_periodically();

}  // namespace olmex::heap
