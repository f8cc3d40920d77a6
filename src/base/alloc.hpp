// How the process asks glibc to manage its heap.
#pragma once

namespace vq {

// Keeps blocks up to 4 MiB on the heap and up to 16 MiB of free top in the process: a page
// of several hundred KiB is built and freed on every view, and handing its memory back to
// the kernel only to fault it in again on the next view costs more than the page itself. At
// most four arenas: every request thread takes one, each keeps up to that free top (which no
// trim gives back), and with one for each of many threads a burst of costly pages left 250 to
// 300 MB held where four left 50 to 100 MB, at no throughput measurably lost.
// Call first in main, before any thread starts.
void TuneAllocator();

// Starts a thread, for the life of the process, that gives the heap's free memory back to the
// kernel a few seconds after a burst has left more than a little of it behind.
void ReturnFreedMemory();

}  // namespace vq
