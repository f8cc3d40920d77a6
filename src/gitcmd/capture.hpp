// The reference-update commands at the start of a receive-pack input, kept while the input
// streams into git so that the CI trigger can read them once git has finished.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vq::gitcmd {

// The bound of a capture: a command list this long names thousands of references.
inline constexpr size_t kPushCaptureLimit = 1 << 20;

// The value of a pkt-line's four length digits, or -1 when they are not hexadecimal.
int PacketLength(std::string_view digits);

// Keeps the command list of a push: every byte up to and including the packet that ends it
// (the flush packet), never the pack after it, and never more than `Limit` bytes. A write
// always takes every byte offered, so the stream it is teed from is never stopped. One thread
// writes; the bytes are read once the writing has ended.
class CapWriter {
public:
    explicit CapWriter(size_t limit = kPushCaptureLimit) : Limit(limit) {}

    size_t Limit;

    // The number of bytes offered, whatever was kept.
    size_t Write(std::string_view data);
    std::string_view Bytes() const { return kept_; }
    std::string Take() { return std::move(kept_); }

private:
    std::string kept_;
    size_t scanned_ = 0;  // the complete packets seen so far end here
    bool done_ = false;
};

}  // namespace vq::gitcmd
