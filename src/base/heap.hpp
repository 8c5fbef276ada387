#pragma once
// Keeps what the program frees going back to the system. glibc's allocator raises its threshold
// for mapping a block of its own to the largest block freed so far (up to 32 MiB), and its
// threshold for giving back the top of a heap with it: once a big session has been read,
// parsed, sent to the page and dropped, later blocks of that size come from the heaps of the
// threads that handled it, and the free top of a thread's heap is never given back below that
// threshold, not even by malloc_trim. A fixed mapping threshold keeps every big block in a
// mapping of its own, unmapped when freed; the heaps are trimmed when a piece of work is done,
// and by a free only past a few MB of free top (on every free, a search over 2,000 sessions
// took 50 times as long).

namespace pv {

// Once, at the start, before threads allocate.
void keep_heap_returnable();

// After a piece of work whose memory has been freed (a task, a command): gives the free pages
// of every heap back to the system.
void release_free_heap();

}  // namespace pv
