// How the process asks glibc to manage its heap.
#pragma once

namespace vq {

// Keeps blocks up to 4 MiB on the heap and 64 MiB of free tops in the process, shared out
// among its arenas: a page of several hundred KiB is built and freed on every view, and
// handing its memory back to the kernel only to fault it in again on the next view costs more
// than the page itself. Two arenas a core, at most sixteen: every request thread takes one,
// and with four for 64 busy connections their locks cost a static asset a third of its
// throughput; with one for each of many threads, each keeping its own free top (which no trim
// gives back), a burst of costly pages left 250 to 300 MB held where a bound on the tops
// together leaves 50 to 100 MB.
// Call first in main, before any thread starts.
void TuneAllocator();

// Starts a thread, for the life of the process, that gives the heap's free memory back to the
// kernel a few seconds after a burst has left more than a little of it behind.
void ReturnFreedMemory();

}  // namespace vq
