// What a push asks for: the reference updates read from the command list at the start of the
// client's receive-pack input (kept by gitcmd::CapWriter).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vq::ci {

// One reference a push moves. A new id of all zeros is a deletion.
struct PushUpdate {
    std::string OldID;
    std::string NewID;
    std::string Ref;
};

// The updates in the command pkt-lines at the start of a push, deletions left out. Reading
// stops at the flush packet, at a length that does not parse or is below 4, and at a packet
// that runs past the captured bytes, so commands cut off by the capture are not guessed at.
// `complete`, when given, tells whether the list ended before the captured bytes did.
std::vector<PushUpdate> ParsePushUpdates(std::string_view captured, bool* complete = nullptr);

}  // namespace vq::ci
