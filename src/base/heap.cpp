#include "base/heap.hpp"

#include <malloc.h>

namespace pv {
namespace {

// glibc's own starting values, kept: above them a block is mapped apart, and a heap's free top
// goes back.
constexpr int MMAP_THRESHOLD_BYTES = 128 * 1024;
constexpr int TRIM_THRESHOLD_BYTES = 128 * 1024;

}  // namespace

void keep_heap_returnable() {
  // Setting either also ends the dynamic raising of both.
  (void)mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD_BYTES);
  (void)mallopt(M_TRIM_THRESHOLD, TRIM_THRESHOLD_BYTES);
}

void release_free_heap() {
  (void)malloc_trim(0);
}

}  // namespace pv
