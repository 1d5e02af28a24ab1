#pragma once
// Process-wide settings of the memory allocator for the engine's long-running processes.

#include <chrono>

namespace olmex::heap {

// How often the allocator's free pages go back to the system.
inline constexpr std::chrono::seconds TRIM_INTERVAL{30};

// Keeps every thread of the process on at most one shared allocator arena per processor (two at
// the least). By default each new thread gets an arena of its own (up to eight per core), and
// what a thread frees stays in its arena: a burst of request threads, each keeping the peak of
// its own requests (whole-table copies, replies, reloads), holds many times what the process
// uses. Fewer arenas than processors would make the request threads wait on each other's
// allocations. Call once, before the process starts any thread.
void share_arenas();

// Starts a thread that hands the allocator's free pages back to the system every
// TRIM_INTERVAL. Memory freed after a large transient (an export, a reload of a whole table)
// sits between blocks that stay, so the allocator alone would keep those pages for good, and
// each larger transient would raise the process's resident size again.
void trim_periodically();

}  // namespace olmex::heap
