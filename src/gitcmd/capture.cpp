/*
 * Finds where a push's command list ends by walking its length-prefixed packets as the bytes
 * arrive in writes of any size.
 */
#include "gitcmd/capture.hpp"

namespace vq::gitcmd {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

int PacketLength(std::string_view digits) {
    if (digits.size() != 4) return -1;
    int length = 0;
    for (char c : digits) {
        int value = hexValue(c);
        if (value < 0) return -1;
        length = length * 16 + value;
    }
    return length;
}

size_t CapWriter::Write(std::string_view data) {
    if (done_) return data.size();
    size_t room = Limit > kept_.size() ? Limit - kept_.size() : 0;
    kept_.append(data.substr(0, room));
    // A length counts its own four digits. For "0008abcd0000PACK" the scan moves to 8, then reads
    // 0 and stops at 12, and the resize drops "PACK".
    while (kept_.size() - scanned_ >= 4) {
        int length = PacketLength(std::string_view(kept_).substr(scanned_, 4));
        if (length < 4) {
            // The flush packet, or bytes that are no packet: the command list ends here.
            scanned_ += 4;
            kept_.resize(scanned_);
            done_ = true;
            return data.size();
        }
        // The packet is still incomplete: scanned_ stays at its start, and the next write reads
        // its length again.
        if (scanned_ + static_cast<size_t>(length) > kept_.size()) break;
        scanned_ += static_cast<size_t>(length);
    }
    if (kept_.size() >= Limit) done_ = true;
    return data.size();
}

}  // namespace vq::gitcmd
