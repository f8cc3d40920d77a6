#include "base/alloc.hpp"

#include <malloc.h>

#include <chrono>
#include <thread>

namespace vq {

namespace {

// Free memory the heap may keep: a view's worth or two, so that the next views do not fault it
// in anew.
constexpr size_t keptFreeBytes = 32 << 20;
constexpr auto checkEvery = std::chrono::seconds(2);

}  // namespace

void TuneAllocator() {
    // Setting either threshold also stops glibc moving them on its own as blocks are freed.
    ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 16 << 20);
    ::mallopt(M_ARENA_MAX, 4);
}

void ReturnFreedMemory() {
    std::thread([] {
        for (;;) {
            std::this_thread::sleep_for(checkEvery);
            // Counting walks the arenas' free lists; trimming also touches every free page, so
            // it runs only when there is something to give back.
            if (::mallinfo2().fordblks > keptFreeBytes) ::malloc_trim(0);
        }
    }).detach();
}

}  // namespace vq
