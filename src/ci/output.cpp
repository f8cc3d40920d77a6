#include "ci/output.hpp"

#include <fmt/format.h>

#include <chrono>

namespace vq::ci {

const std::string logTruncatedMarker = fmt::format("\n[log truncated at {} bytes]\n", logCap);

void logBuffer::append(std::string_view piece) {
    if (full_ || piece.empty()) return;
    int64_t room = logCap - static_cast<int64_t>(text_.size());
    if (static_cast<int64_t>(piece.size()) <= room) {
        text_.append(piece);
        return;
    }
    if (room > 0) text_.append(piece.substr(0, static_cast<size_t>(room)));
    text_ += logTruncatedMarker;
    full_ = true;
}

namespace {

// Reads exactly `size` bytes unless the stream ends or fails first; the count read.
size_t readFull(Source& stream, char* buffer, size_t size, bool& broken) {
    size_t got = 0;
    while (got < size) {
        auto n = stream.Read(buffer + got, size - got);
        if (!n || *n == 0) {
            broken = true;
            break;
        }
        got += *n;
    }
    return got;
}

}  // namespace

std::string readMuxFrames(Source& stream, const OutputCallback& onOutput) {
    using Clock = std::chrono::steady_clock;
    logBuffer buf;
    auto last = Clock::now();
    char header[8];
    char chunk[32768];
    bool broken = false;
    while (!broken) {
        if (readFull(stream, header, sizeof header, broken) < sizeof header) break;
        uint32_t length = (uint32_t(uint8_t(header[4])) << 24) |
                          (uint32_t(uint8_t(header[5])) << 16) |
                          (uint32_t(uint8_t(header[6])) << 8) | uint32_t(uint8_t(header[7]));
        if (length == 0) continue;
        // The payload goes into the buffer piece by piece, so a hostile length allocates
        // nothing and a short payload still contributes what arrived.
        while (length > 0 && !broken) {
            size_t want = std::min<size_t>(length, sizeof chunk);
            size_t got = readFull(stream, chunk, want, broken);
            buf.append(std::string_view(chunk, got));
            length -= static_cast<uint32_t>(got);
        }
        if (broken) break;
        if (onOutput && !buf.full() && Clock::now() - last >= std::chrono::seconds(2)) {
            onOutput(buf.String());
            last = Clock::now();
        }
    }
    return buf.String();
}

}  // namespace vq::ci
