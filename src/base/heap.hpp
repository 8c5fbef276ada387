#pragma once
// Keeps what the program frees going back to the system. glibc's allocator raises its threshold
// for mapping a block of its own to the largest block freed so far (up to 32 MiB), and its
// threshold for giving the top of a heap back with it: once a big session has been read,
// parsed, sent to the page and dropped, later blocks of that size come from the heaps, and
// what they leave free stays resident for the rest of the run. Fixed thresholds keep every big
// block in a mapping of its own, freed at once; what small blocks leave free in the heaps of
// many threads goes back when the caller says the work is done.

namespace pv {

// Once, at the start, before threads allocate.
void keep_heap_returnable();

// After a piece of work whose memory has all been freed (a task, a command): gives the free
// pages of every heap back to the system.
void release_free_heap();

}  // namespace pv
