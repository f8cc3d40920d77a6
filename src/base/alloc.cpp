#include "base/alloc.hpp"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/thread.hpp"

namespace vq {

namespace {

// Free memory the heap may keep: a view's worth or two, so that the next views do not fault it
// in anew.
constexpr size_t keptFreeBytes = 32 << 20;
// The free tops of all arenas together, each trimmed past its part.
constexpr int keptTopBytes = 64 << 20;
constexpr auto checkEvery = std::chrono::seconds(2);

}  // namespace

void TuneAllocator() {
    const int cores = UsableCores();
    const int arenas = std::clamp(2 * cores, 4, 16);
    // Setting either threshold also stops glibc moving them on its own as blocks are freed.
    ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
    ::mallopt(M_TRIM_THRESHOLD, keptTopBytes / arenas);
    ::mallopt(M_ARENA_MAX, arenas);
}

void ReturnFreedMemory() {
    std::thread([] {
        // Free memory a trim leaves counted: the other arenas' free tops, and pages already
        // given back that stay on the free lists. Measured after each trim, so that a heap
        // holding more than the kept amount of it is not trimmed anew every few seconds.
        size_t untrimmable = 0;
        for (;;) {
            std::this_thread::sleep_for(checkEvery);
            // Counting walks the arenas' free lists; trimming also touches every free page, so
            // it runs only when a burst has left something to give back.
            const size_t free = ::mallinfo2().fordblks;
            untrimmable = std::min(untrimmable, free);
            if (free <= untrimmable + keptFreeBytes) continue;
            ::malloc_trim(0);
            untrimmable = ::mallinfo2().fordblks;
        }
    }).detach();
}

}  // namespace vq
