#include "base/heap.hpp"

#include <malloc.h>

namespace pv {
namespace {

// Blocks from here up are mapped apart: a session's text, its JSON, a reply to the page.
constexpr int MMAP_THRESHOLD_BYTES = 256 * 1024;
// A free trims a heap only past this much free top: at glibc's 128 KiB every free of a small
// block at the top trimmed, and the next one faulted the pages in again. release_free_heap
// gives back the rest once the work is done.
constexpr int TRIM_THRESHOLD_BYTES = 4 * 1024 * 1024;

}  // namespace

void keep_heap_returnable() {
  // Setting these also ends glibc's raising of both thresholds as big blocks are freed.
  (void)mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD_BYTES);
  (void)mallopt(M_TRIM_THRESHOLD, TRIM_THRESHOLD_BYTES);
}

void release_free_heap() {
  (void)malloc_trim(0);
}

}  // namespace pv
