#pragma once
// Process-wide settings of the memory allocator for the engine's long-running processes.

#include <chrono>
#include <cstddef>

namespace olmex::heap {

// How often the allocator's free pages go back to the system. Under load the requests free tens
// of megabytes a second (exports, whole-table reads, bursts of searches), and what they free
// stays resident until the next trim.
inline constexpr std::chrono::seconds TRIM_INTERVAL{5};

// How many allocator arenas the threads of a process share when it answers one request at a
// time (every command but serve). By default each new thread gets an arena of its own (up to
// eight per core), and what a thread frees stays in its arena: every arena keeps the peak of
// the requests that ran in it (whole-table reads, replies, exports), so the process holds that
// peak once per arena.
inline constexpr int ARENAS = 2;

// How many arenas serve's threads share: one per core. Its concurrent requests allocate all
// the time, and on two arenas they wait on each other (at eight connections the dashboard's
// listing served 1,100 requests a second instead of 8,300). Without a cap, a burst of
// concurrent requests starts a handler thread per request and each makes an arena that the
// allocator never gives back; after the burst the requests spread over all of them, each
// keeping its own peak and the scraps that a trim cannot return, and serve's resident size
// went up at every burst.
int serve_arenas();

// Keeps every thread of the process on `arenas` shared arenas. Call once, before the process
// starts any thread.
void share_arenas(int arenas);

// The size from which a block gets a mapping of its own, handed back to the system when freed.
// By default the allocator raises that size to each mapped block freed (up to 32 MiB): once the
// index's growing arrays (row blocks, occurrence lists, the vector matrix) had moved once, their
// next sizes came from the heap, and the holes they left when they moved again were pinned by
// the small blocks allocated around them, so the resident size grew with every write burst.
inline constexpr int MAPPED_FROM_BYTES = 1 << 20;

// Keeps the mapping size at MAPPED_FROM_BYTES. Call once, before the process starts any thread.
void map_large_blocks();

// Asks the system to back `bytes` at `data`, not yet touched, with huge pages: a large buffer
// written whole right after then costs one page fault per 2 MiB instead of one per 4 KiB, and
// on a virtual machine each fault costs far more than filling its page. Only the part aligned
// on huge pages takes them; elsewhere than on Linux it does nothing.
void advise_huge_pages(void* data, std::size_t bytes);

// Starts a thread that hands the allocator's free pages back to the system every
// TRIM_INTERVAL. Memory freed after a large transient (an export, a reload of a whole table)
// sits between blocks that stay, so the allocator alone would keep those pages for good, and
// each larger transient would raise the process's resident size again.
void trim_periodically();

}  // namespace olmex::heap
