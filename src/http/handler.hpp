// Handlers, middleware and the response writer they answer through.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "http/header.hpp"
#include "http/request.hpp"

namespace vq::http {

// An answer in progress, used from the handler's thread only.
class ResponseWriter {
public:
    virtual ~ResponseWriter() = default;
    // The headers of the answer; changes after the headers are sent have no effect.
    virtual http::Header& Header() = 0;
    // Sets the status; the headers go out with the first write or flush. Later calls are
    // ignored.
    virtual void WriteHeader(int status) = 0;
    // Writes body bytes (status 200 when WriteHeader was not called). Without a
    // Content-Length header the body is sent chunked once it outgrows a small buffer.
    virtual Result<void> Write(std::string_view data) = 0;
    // Sends what is buffered, headers included.
    virtual Result<void> Flush() = 0;
    virtual bool HeadersWritten() const = 0;
    // The status written, or 0 before WriteHeader or Write.
    virtual int Status() const = 0;
    // Whether body bytes go nowhere (the answer to HEAD): a stream may end after its headers
    // instead of reading what it would send.
    virtual bool BodyDiscarded() const { return false; }
    // The answer holds `bytes` of text it has not written yet (a page being built). A writer
    // that keeps account of what answers hold charges them before the build goes on, and may
    // throw to end a build it finds no room for.
    virtual void Hold(int64_t bytes) { (void)bytes; }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

// Thrown by a handler to end its answer at once: the server drops the connection without
// logging (the response the client saw is cut off).
struct AbortHandler : std::exception {
    const char* what() const noexcept override { return "http: abort handler"; }
};

// Answers through a memory buffer, for tests of handlers.
class ResponseRecorder : public ResponseWriter {
public:
    http::Header& Header() override { return header_; }
    void WriteHeader(int status) override;
    Result<void> Write(std::string_view data) override;
    Result<void> Flush() override;
    bool HeadersWritten() const override { return status_ != 0; }
    int Status() const override { return status_; }

    int code() const { return status_ == 0 ? 200 : status_; }
    const std::string& body() const { return body_; }
    // The headers as they were when the answer began.
    const http::Header& sentHeader() const { return sent_; }

private:
    http::Header header_;
    http::Header sent_;
    int status_ = 0;
    std::string body_;
};

}  // namespace vq::http
