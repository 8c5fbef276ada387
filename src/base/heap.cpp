#include "base/heap.hpp"

#include <malloc.h>

namespace pv {
namespace {

// Blocks from here up are mapped apart: a session's text, its JSON, a reply to the page.
constexpr int MMAP_THRESHOLD_BYTES = 256 * 1024;
// High enough that no free trims a heap by itself: release_free_heap does it once the work is
// done.
constexpr int TRIM_THRESHOLD_BYTES = 64 * 1024 * 1024;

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
