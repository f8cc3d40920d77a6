#include "base/alloc.hpp"

#include <malloc.h>

namespace vq {

void TuneAllocator() {
    // Setting either threshold also stops glibc moving them on its own as blocks are freed.
    ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 16 << 20);
}

}  // namespace vq
