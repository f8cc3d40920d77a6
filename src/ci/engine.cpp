/*
 * Speaks blocking HTTP/1.1 to the container engine over a Unix socket, with a new connection for
 * each request. Runner finds the socket, adds the API version and a deadline, and
 * EngineClient::Send connects, writes the request and reads only the answer's header. The Response
 * it returns owns the connection and reads the body on demand. The context stays with it
 * throughout: when it ends, a callback shuts the socket down and wakes a blocked read or write.
 */
#include "ci/engine.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>

#include "base/text.hpp"
#include "ci/runner.hpp"
#include "config/config.hpp"

namespace vq::ci {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using unixSocket = asio::local::stream_protocol::socket;

// Callers compare against this with Is, to treat a host without an engine as having no containers
// to remove.
const Error errNoSocket("no Docker/Podman socket found; set CI_DOCKER_SOCKET");

// Member order matters: destruction runs backwards, so cancel goes before the socket and the
// socket before the io_context it depends on.
struct Response::Impl {
    asio::io_context io;
    unixSocket socket{io};
    // Can hold body bytes that arrived along with the header, so header and body reads must share
    // it.
    beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    Context ctx = Context::Background();
    CancelRegistration cancel;
    std::string what;  // "METHOD path" for error texts
    bool closed = false;

    // A cancel shows up as a plain socket error, so the context's own error is preferred once it
    // is done.
    Error failure(const beast::error_code& ec) const {
        if (ctx.Done()) return ctx.Err();
        return Errorf("{}: {}", what, ec.message());
    }
    void close() {
        if (closed) return;
        closed = true;
        // The callback may be running on another thread; it finishes before the descriptor
        // is released and could be given to someone else.
        cancel.Reset();
        beast::error_code ignored;
        socket.close(ignored);
    }
};

Response::Response(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Response::~Response() {
    Close();
}

int Response::Status() const {
    return static_cast<int>(impl_->parser.get().result_int());
}

// Returns 0 only at the end of the body or for a zero size; a broken or cancelled read is an
// error. One call may return less than size.
Result<size_t> Response::Read(char* out, size_t size) {
    auto& p = *impl_;
    if (size == 0) return 0;
    while (!p.parser.is_done()) {
        if (p.closed) return Fail("read from a closed engine answer");
        auto& body = p.parser.get().body();
        body.data = out;
        body.size = size;
        beast::error_code ec;
        http::read_some(p.socket, p.buffer, p.parser, ec);
        // need_buffer only says that the caller's buffer is full.
        if (ec == http::error::need_buffer) ec = {};
        // The parser lowers body.size to the space left: 65536 offered and 65000 left means 536
        // bytes read. Chunk framing alone can give 0 before the end, hence the loop.
        size_t got = size - body.size;
        if (got > 0) return got;
        // A connection closed by the context's end reads like the end of a raw stream.
        if (p.ctx.Done()) return Fail(p.ctx.Err());
        if (ec) return Fail(p.failure(ec));
    }
    return 0;
}

// Sets no size limit, so it suits short answers. On an error the text read so far is dropped.
Result<std::string> Response::ReadAll() {
    std::string out;
    char buffer[65536];
    while (true) {
        size_t n = TRY(Read(buffer, sizeof buffer));
        if (n == 0) return out;
        out.append(buffer, n);
    }
}

// Reads on until the body ends or a read fails, so an endless stream holds it until the context
// ends.
void Response::Discard() {
    char buffer[65536];
    while (!impl_->closed) {
        auto n = Read(buffer, sizeof buffer);
        if (!n || *n == 0) break;
    }
    Close();
}

void Response::Close() {
    if (impl_) impl_->close();
}

void discard(Response* response) {
    if (response) response->Discard();
}

namespace {

http::verb verbOf(std::string_view method) {
    return http::string_to_verb(beast::string_view(method.data(), method.size()));
}

template <class Message>
void setCommon(Message& req, std::string_view contentType) {
    // HTTP/1.1 requires a Host header, and a Unix socket has no host name to put there.
    req.set(http::field::host, "engine");
    req.set(http::field::user_agent, "vellumquire");
    if (!contentType.empty()) {
        req.set(http::field::content_type,
                beast::string_view(contentType.data(), contentType.size()));
    }
}

// Sends a body that arrives as a stream, in chunks, as it arrives.
Result<void> writeStreamed(unixSocket& socket, http::verb verb, std::string_view target,
                           std::string_view contentType, Source& body, beast::error_code& ec) {
    // Socket errors are left in ec with a successful return, so that Send can still read an early
    // answer. Only a failing source returns an error and ends the request.
    http::request<http::buffer_body> req{verb, beast::string_view(target.data(), target.size()),
                                         11};
    setCommon(req, contentType);
    req.chunked(true);
    http::request_serializer<http::buffer_body> sr{req};
    http::write_header(socket, sr, ec);
    if (ec) return {};
    std::string buffer(65536, '\0');
    while (true) {
        // Each read becomes one chunk. With full reads, 150000 bytes go out as 65536, 65536 and
        // 18928, followed by the empty end chunk.
        size_t n = TRY(body.Read(buffer.data(), buffer.size()));
        if (n == 0) break;
        req.body().data = buffer.data();
        req.body().size = n;
        req.body().more = true;
        http::write(socket, sr, ec);
        // The serializer reports need_buffer once it has sent this piece and wants the next.
        if (ec == http::error::need_buffer) ec = {};
        if (ec) return {};
    }
    // Clearing more makes the serializer write the end chunk; without it the engine would go on
    // waiting for body data.
    req.body().data = nullptr;
    req.body().size = 0;
    req.body().more = false;
    http::write(socket, sr, ec);
    if (ec == http::error::need_buffer) ec = {};
    return {};
}

// An engine that has stopped accepting leaves a blocking connect waiting while its queue is
// full, where neither a deadline nor a shutdown reaches it; so the connect does not block and
// is tried again until the context ends.
Result<void> connectWithin(const Context& ctx, unixSocket& socket, const std::string& path,
                           beast::error_code& ec) {
    // Socket failures go into ec, while the context's end is returned as an error.
    socket.open(asio::local::stream_protocol(), ec);
    if (ec) return {};
    const int fd = socket.native_handle();
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        ec.assign(errno, boost::system::system_category());
        return {};
    }
    const asio::local::stream_protocol::endpoint endpoint(path);
    auto pause = std::chrono::milliseconds(5);
    while (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) {
        if (errno == EINTR) continue;
        // EAGAIN means the engine's queue is full. Any other error, such as a refused connection,
        // is final.
        if (errno != EAGAIN) {
            ec.assign(errno, boost::system::system_category());
            return {};
        }
        if (ctx.WaitFor(pause)) return Fail(ctx.Err());
        // Waits grow as 5, 10, 20, 40, 80, 160 and then stay at 200 ms.
        pause = std::min(pause * 2, std::chrono::milliseconds(200));
    }
    // The flags are restored because the reads and writes that follow are meant to block.
    if (::fcntl(fd, F_SETFL, flags) < 0) ec.assign(errno, boost::system::system_category());
    return {};
}

}  // namespace

// A streamed body takes precedence over fixedBody; with neither, the request has no body. Any HTTP
// status counts as success here.
Result<std::unique_ptr<Response>> EngineClient::Send(const Context& ctx, std::string_view method,
                                                     std::string_view target, Source* body,
                                                     const std::string* fixedBody,
                                                     std::string_view contentType) {
    auto impl = std::make_unique<Response::Impl>();
    auto& p = *impl;
    p.ctx = ctx;
    p.what = fmt::format("{} {}", method, target);
    // Beast's default limit on an answer's body would cut off large archives and long output.
    p.parser.body_limit(boost::none);
    if (ctx.Done()) return Fail(ctx.Err());

    beast::error_code ec;
    TRY(connectWithin(ctx, p.socket, socket_, ec));
    if (ec) return Fail(p.failure(ec));
    int fd = p.socket.native_handle();
    // Shutdown wakes a blocked call but keeps the descriptor number taken, so it cannot be reused
    // under the callback. The real close happens in Impl::close, after the callback is
    // unregistered.
    p.cancel = ctx.OnCancel([fd] { ::shutdown(fd, SHUT_RDWR); });

    auto verb = verbOf(method);
    if (body) {
        TRY(writeStreamed(p.socket, verb, target, contentType, *body, ec));
    } else {
        http::request<http::string_body> req{verb, beast::string_view(target.data(), target.size()),
                                             11};
        setCommon(req, contentType);
        if (fixedBody) req.body() = *fixedBody;
        // Sets the Content-Length from the body.
        req.prepare_payload();
        http::write(p.socket, req, ec);
    }
    // An engine that refuses a request may answer and close before the body is all sent;
    // its answer says more than the broken pipe.
    const bool writeFailed = bool(ec);
    beast::error_code readEc;
    http::read_header(p.socket, p.buffer, p.parser, readEc);
    // If both directions failed, the write error came first and is the one reported.
    if (readEc) return Fail(p.failure(writeFailed ? ec : readEc));
    return std::make_unique<Response>(std::move(impl));
}

// The first path that exists is kept for later calls, together with its client. A miss is not
// remembered, so an engine installed later is still found. A configured path is the only
// candidate, with no fallback to the usual ones.
Result<std::string> Runner::socketPath() {
    std::lock_guard lock(socketMu_);
    if (!socket_.empty()) return socket_;
    std::vector<std::string> candidates;
    if (!cfg_.CIDockerSocket.empty()) {
        candidates.push_back(cfg_.CIDockerSocket);
    } else {
        candidates = {"/var/run/docker.sock", "/run/podman/podman.sock",
                      fmt::format("/run/user/{}/podman/podman.sock", getuid())};
    }
    for (const auto& c : candidates) {
        struct stat st;
        if (::stat(c.c_str(), &st) != 0) continue;
        socket_ = c;
        client_ = std::make_shared<EngineClient>(c);
        return socket_;
    }
    return Fail(errNoSocket);
}

bool Runner::EngineFound() {
    return socketPath().has_value();
}

// A caller's own deadline wins even if it is longer. The limit covers reading the body too, since
// the Response keeps this context.
Context Runner::withRequestLimit(const Context& ctx) const {
    if (ctx.Deadline()) return ctx;
    // The context lives on in the answer; its deadline ends it without the cancel function.
    return WithTimeout(ctx, Limits.Request).first;
}

// The client is copied under the lock and used outside it, so a slow request does not block
// others. It is set whenever socketPath succeeds. A path such as "/containers/x/json" is sent as
// "/v1.47/containers/x/json".
Result<std::unique_ptr<Response>> Runner::doRequest(const Context& ctx, std::string_view method,
                                                    std::string_view path, Source* body,
                                                    std::string_view contentType) {
    TRY(socketPath());
    std::shared_ptr<EngineClient> client;
    {
        std::lock_guard lock(socketMu_);
        client = client_;
    }
    return client->Send(withRequestLimit(ctx), method, fmt::format("/v1.47{}", path), body, nullptr,
                        contentType);
}

Result<std::unique_ptr<Response>> Runner::doRequest(const Context& ctx, std::string_view method,
                                                    std::string_view path, std::string_view body,
                                                    std::string_view contentType) {
    TRY(socketPath());
    std::shared_ptr<EngineClient> client;
    {
        std::lock_guard lock(socketMu_);
        client = client_;
    }
    // Send takes a pointer to a string; this copy lives until Send has written the request.
    std::string fixed(body);
    return client->Send(withRequestLimit(ctx), method, fmt::format("/v1.47{}", path), nullptr,
                        &fixed, contentType);
}

// Reads the whole answer into memory and closes the connection. An error means no complete answer
// arrived; an HTTP refusal is returned as an Answer for the caller to judge, and the body is not
// parsed here.
Result<Answer> Runner::doJSON(const Context& ctx, std::string_view method, std::string_view path,
                              const std::string* jsonBody) {
    auto resp = jsonBody ? TRY(doRequest(ctx, method, path, *jsonBody, "application/json"))
                         : TRY(doRequest(ctx, method, path));
    Answer out;
    out.Status = resp->Status();
    auto body = resp->ReadAll();
    resp->Close();
    if (!body) return Fail(body.error());
    out.Body = std::move(*body);
    return out;
}

}  // namespace vq::ci
