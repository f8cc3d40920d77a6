/*
 * Walks the packets at the start of a push, cutting each into old id, new id and reference name,
 * and collects the updates that are not deletions.
 */
#include "ci/push.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "gitcmd/capture.hpp"

namespace vq::ci {
namespace {

// Adjacent spaces yield an empty part, which is why the caller also tests the reference for being
// empty.
std::vector<std::string_view> splitSpaces(std::string_view s) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto at = s.find(' ');
        parts.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return parts;
        s.remove_prefix(at + 1);
    }
}

bool isDeletion(std::string_view newID) {
    return std::all_of(newID.begin(), newID.end(), [](char c) { return c == '0'; });
}

}  // namespace

std::vector<PushUpdate> ParsePushUpdates(std::string_view captured, bool* complete) {
    std::vector<PushUpdate> updates;
    if (complete != nullptr) *complete = false;
    while (captured.size() >= 4) {
        int length = gitcmd::PacketLength(captured.substr(0, 4));
        // A length below 4 ends the list, as the flush packet `0000` does; running out of bytes
        // leaves `complete` false.
        if (length < 4 && complete != nullptr) *complete = true;
        if (length < 4 || static_cast<size_t>(length) > captured.size()) break;
        // The length counts its own four digits, so `000a` carries six bytes.
        std::string_view line = captured.substr(4, static_cast<size_t>(length) - 4);
        captured.remove_prefix(static_cast<size_t>(length));

        // The first command carries the client's capabilities after a NUL.
        line = TrimSpace(line.substr(0, line.find('\0')));
        auto parts = splitSpaces(line);
        if (parts.size() < 3 || parts[2].empty()) continue;
        if (isDeletion(parts[1])) continue;
        updates.push_back({std::string(parts[0]), std::string(parts[1]), std::string(parts[2])});
    }
    return updates;
}

}  // namespace vq::ci
