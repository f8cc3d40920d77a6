#include "ci/push.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace vq::ci {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The four length digits of a pkt-line, or -1 when they are not hexadecimal.
int packetLength(std::string_view digits) {
    int length = 0;
    for (char c : digits) {
        int value = hexValue(c);
        if (value < 0) return -1;
        length = length * 16 + value;
    }
    return length;
}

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

size_t CapWriter::Write(std::string_view data) {
    if (static_cast<int64_t>(Kept.size()) < Limit) {
        auto room = static_cast<size_t>(Limit - static_cast<int64_t>(Kept.size()));
        Kept.append(data.substr(0, room));
    }
    return data.size();
}

std::vector<PushUpdate> ParsePushUpdates(std::string_view captured) {
    std::vector<PushUpdate> updates;
    while (captured.size() >= 4) {
        int length = packetLength(captured.substr(0, 4));
        if (length < 4 || static_cast<size_t>(length) > captured.size()) break;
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
