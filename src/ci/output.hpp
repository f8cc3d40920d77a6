// A command's output as the engine streams it: frames of standard output and standard error,
// gathered into one capped text.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "ci/stream.hpp"

namespace vq::ci {

inline constexpr int64_t logCap = 2097152;
// Appended once when a command's output passes the cap.
extern const std::string logTruncatedMarker;

// The output so far, at most every two seconds while a command runs, and at most two seconds
// after it arrived.
using OutputCallback = std::function<void(const std::string& soFar)>;

class logBuffer {
public:
    void append(std::string_view piece);
    const std::string& String() const { return text_; }
    bool full() const { return full_; }

private:
    std::string text_;
    bool full_ = false;
};

// Reads 8-byte-headed frames until the stream ends or breaks; both streams go to one text in
// arrival order. A payload is read in bounded pieces, never allocated by its declared length.
// The callback runs on the calling thread, never after the return.
std::string readMuxFrames(Source& stream, const OutputCallback& onOutput);

}  // namespace vq::ci
