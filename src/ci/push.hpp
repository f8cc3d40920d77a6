// What a push asks for: the start of the client's receive-pack input, kept by a bounded
// capture while the input streams into git, and the reference updates read from it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vq::ci {

// Keeps the first `Limit` bytes of a stream. A write always takes every byte offered, so the
// stream it is teed from is never stopped or shortened by the capture.
struct CapWriter {
    int64_t Limit = 0;
    std::string Kept;

    // The number of bytes offered, whatever was kept.
    size_t Write(std::string_view data);
    std::string_view Bytes() const { return Kept; }
};

// One reference a push moves. A new id of all zeros is a deletion.
struct PushUpdate {
    std::string OldID;
    std::string NewID;
    std::string Ref;
};

// The updates in the command pkt-lines at the start of a push, deletions left out. Reading
// stops at the flush packet, at a length that does not parse or is below 4, and at a packet
// that runs past the captured bytes, so commands cut off by the capture are not guessed at.
std::vector<PushUpdate> ParsePushUpdates(std::string_view captured);

}  // namespace vq::ci
