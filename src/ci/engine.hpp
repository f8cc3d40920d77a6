// The container engine connection: HTTP/1.1 over the engine's unix socket, one connection per
// request. The HTTP library stays inside engine.cpp.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "ci/stream.hpp"

namespace vq::ci {

// "no Docker/Podman socket found; set CI_DOCKER_SOCKET"
extern const Error errNoSocket;

// The engine's answer with its body still open. The body is read as a stream; it ends with
// the answer's length, its last chunk, or the connection's end when neither is given. Ending
// the request's context closes the connection, so a blocked read returns at once.
class Response : public Source {
public:
    struct Impl;
    explicit Response(std::unique_ptr<Impl> impl);
    ~Response() override;

    int Status() const;
    Result<size_t> Read(char* buffer, size_t size) override;
    Result<std::string> ReadAll();
    // Drains what is left of the body and closes the connection.
    void Discard();
    void Close();

private:
    std::unique_ptr<Impl> impl_;
};

// A status and a body read whole.
struct Answer {
    int Status = 0;
    std::string Body;
};

// Dials the socket for every request.
class EngineClient {
public:
    explicit EngineClient(std::string socket) : socket_(std::move(socket)) {}

    // `body` without a length goes out chunked as it arrives; `fixedBody` with its length.
    Result<std::unique_ptr<Response>> Send(const Context& ctx, std::string_view method,
                                           std::string_view target, Source* body,
                                           const std::string* fixedBody,
                                           std::string_view contentType);

private:
    std::string socket_;
};

// Drains and closes an answer; nothing for none.
void discard(Response* response);

}  // namespace vq::ci
