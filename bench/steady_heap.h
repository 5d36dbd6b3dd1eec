#pragma once

// Benchmarks run with the heap of a long-running process: freed buffers stay
// in the heap and are handed out again. With glibc's defaults a buffer above
// the mmap threshold (128 kB until it adapts) is mapped afresh and faulted in
// page by page each time, and a drained heap is handed back to the kernel,
// so every run would pay page faults that a pipeline pays once.

#include <malloc.h>

#include <stdexcept>

namespace bench {

inline void keep_freed_memory_in_heap() {
    // 32 MB is the largest threshold glibc accepts (half the size of the
    // heaps of its thread arenas); a larger one is refused and the default
    // stays.
    constexpr int MMAP_THRESHOLD = 32 << 20;
    constexpr int TRIM_THRESHOLD = 1 << 30;
    if (mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD) != 1 || mallopt(M_TRIM_THRESHOLD, TRIM_THRESHOLD) != 1) {
        throw std::runtime_error("the heap settings of the benchmark were refused");
    }
}

}  // namespace bench
