// How the process asks glibc to manage its heap.
#pragma once

namespace vq {

// Keeps blocks up to 4 MiB on the heap and up to 16 MiB of free top in the process: a page
// of several hundred KiB is built and freed on every view, and handing its memory back to
// the kernel only to fault it in again on the next view costs more than the page itself.
// Call first in main, before any thread starts.
void TuneAllocator();

}  // namespace vq
