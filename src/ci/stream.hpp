// Byte streams that archives and command output move through: engine answers, git's output,
// files and compressors all meet here without any of them being held whole in memory.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vq::ci {

class Source {
public:
    virtual ~Source() = default;
    // Up to `size` bytes; 0 only at the end of the stream.
    virtual Result<size_t> Read(char* buffer, size_t size) = 0;
};

class Sink {
public:
    virtual ~Sink() = default;
    // All of `data`, or an error.
    virtual Result<void> Write(std::string_view data) = 0;
};

// A stream over bytes held in memory.
class StringSource : public Source {
public:
    explicit StringSource(std::string data) : data_(std::move(data)) {}
    Result<size_t> Read(char* buffer, size_t size) override;

private:
    std::string data_;
    size_t pos_ = 0;
};

class StringSink : public Sink {
public:
    std::string data;
    Result<void> Write(std::string_view bytes) override {
        data.append(bytes);
        return {};
    }
};

// Copies `from` into `to` until the end of `from`; the number of bytes copied.
Result<int64_t> CopyStream(Source& from, Sink& to);
// Up to `max` bytes of `from`.
Result<std::string> ReadUpTo(Source& from, size_t max);

}  // namespace vq::ci
