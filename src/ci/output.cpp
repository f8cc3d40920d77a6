#include "ci/output.hpp"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/thread.hpp"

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

namespace {

// The frame loop: every payload piece goes to `append`, until the stream ends or breaks.
void readFrames(Source& stream, const std::function<void(std::string_view)>& append) {
    char header[8];
    char chunk[32768];
    bool broken = false;
    while (!broken) {
        if (readFull(stream, header, sizeof header, broken) < sizeof header) break;
        uint32_t length = (uint32_t(uint8_t(header[4])) << 24) |
                          (uint32_t(uint8_t(header[5])) << 16) |
                          (uint32_t(uint8_t(header[6])) << 8) | uint32_t(uint8_t(header[7]));
        // The payload goes into the buffer piece by piece, so a hostile length allocates
        // nothing and a short payload still contributes what arrived.
        while (length > 0 && !broken) {
            size_t want = std::min<size_t>(length, sizeof chunk);
            size_t got = readFull(stream, chunk, want, broken);
            append(std::string_view(chunk, got));
            length -= static_cast<uint32_t>(got);
        }
    }
}

}  // namespace

std::string readMuxFrames(Source& stream, const OutputCallback& onOutput) {
    if (!onOutput) {
        logBuffer buf;
        readFrames(stream, [&](std::string_view piece) { buf.append(piece); });
        return buf.String();
    }
    // A command that prints and then goes quiet must still show what it printed: the stream
    // is read on a thread of its own, and this one passes on new output at most every 2 s
    // whether or not more arrives.
    using Clock = std::chrono::steady_clock;
    std::mutex mu;
    std::condition_variable changed;
    logBuffer buf;
    bool fresh = false;
    bool done = false;
    auto reader = StartThread([&] {
        readFrames(stream, [&](std::string_view piece) {
            if (piece.empty()) return;
            std::lock_guard lock(mu);
            buf.append(piece);
            fresh = true;
            changed.notify_one();
        });
        std::lock_guard lock(mu);
        done = true;
        changed.notify_one();
    });
    auto last = Clock::now();
    if (!reader) {
        // Refused a thread, output is passed on as it arrives: only what comes before a
        // pause waits for the next piece.
        readFrames(stream, [&](std::string_view piece) {
            buf.append(piece);
            if (Clock::now() < last + std::chrono::seconds(2)) return;
            onOutput(buf.String());
            last = Clock::now();
        });
        return buf.String();
    }
    std::unique_lock lock(mu);
    while (!done) {
        if (!fresh || buf.full()) {
            changed.wait(lock);
            continue;
        }
        const auto due = last + std::chrono::seconds(2);
        if (Clock::now() < due) {
            changed.wait_until(lock, due);
            continue;
        }
        std::string soFar = buf.String();
        fresh = false;
        lock.unlock();
        onOutput(soFar);
        last = Clock::now();
        lock.lock();
    }
    lock.unlock();
    reader->join();
    return buf.String();
}

}  // namespace vq::ci
