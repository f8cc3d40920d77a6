// The HTTP/1 request reader under the server: request heads and bodies (Content-Length or
// chunked) parsed incrementally from a byte source, whatever sizes the bytes arrive in.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/admission.hpp"
#include "base/error.hpp"
#include "http/header.hpp"

namespace vq::http {

// The client closed the connection before sending any byte of a request.
extern const vq::Error ErrNoRequest;
// The request head passed the size limit (answered with 431).
extern const vq::Error ErrHeaderTooLarge;
// The room a client's heads are charged to had none for this one's bytes (answered with 503).
extern const vq::Error ErrHeadRoom;
// The peer ended its stream inside a request body: it has hung up on the request.
extern const vq::Error ErrBodyCutShort;
// Payload of malformed-request errors (answered with 400).
struct MalformedRequest {};
// Payload of the error for a transfer coding other than a lone "chunked" (answered with 501):
// such a body's end cannot be told, so the request is never read as if it had none.
struct UnsupportedTransferEncoding {};

class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Reads at least one byte, or 0 at the end of the stream.
    virtual Result<size_t> ReadSome(char* buffer, size_t size) = 0;
};

struct RequestHead {
    std::string method;
    std::string target;
    int versionMajor = 1;
    int versionMinor = 1;
    Header header;
    std::optional<uint64_t> contentLength;
    bool chunked = false;
    bool keepAlive = true;
    bool expectContinue = false;
};

class RequestReader {
public:
    RequestReader(ByteSource& source, size_t headerLimit);
    ~RequestReader();
    RequestReader(const RequestReader&) = delete;
    RequestReader& operator=(const RequestReader&) = delete;

    // Reads the next request head. The body of the previous request must have been read.
    Result<RequestHead> ReadHead();
    // Waits for the peer's next bytes and keeps them for ReadHead; false at the end of the
    // stream. The body of the previous request must have been read.
    Result<bool> ReadMore();
    // Reads up to `size` bytes of the current body; 0 at its end.
    Result<size_t> ReadBody(char* buffer, size_t size);
    bool BodyDone() const;
    // Whether bytes past the current request have already arrived (a pipelined request).
    bool HasBuffered() const;
    // Whether the next request's head has arrived whole, or as much of it as the limit lets
    // ReadHead see, so that ReadHead need not wait for the peer. The body of the previous
    // request must have been read.
    bool HeadBuffered();
    // Whether any byte of the next request's head has arrived.
    bool HeadStarted() const;

    // From now on what the reader holds for `client` is charged to `room` (bytes): its buffer
    // past its first size, while a head arrives, and each head's fields as they are stored,
    // until ReleaseHead. A head that finds no room fails with ErrHeadRoom, or with
    // ErrHeaderTooLarge where it would hold more than the client's whole share.
    void ChargeTo(Admission& room, ClientKey client);
    // Gives back the last head's charge for its fields: the request that held them has ended.
    void ReleaseHead();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vq::http
