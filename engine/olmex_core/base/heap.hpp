#pragma once
// Process-wide settings of the memory allocator for the engine's long-running processes.

namespace olmex::heap {

// How many allocator arenas the threads of the process share at most.
inline constexpr int ARENAS = 2;

// Keeps every thread of the process on at most ARENAS shared allocator arenas. By default each
// new thread gets an arena of its own (up to eight per core), and what a thread frees stays in
// its arena: a burst of request threads, each keeping the peak of its own requests (whole-table
// copies, replies, reloads), holds many times what the process uses. Call once, before the
// process starts any thread.
void share_arenas();

}  // namespace olmex::heap
