#include "http/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/stacktrace.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "base/admission.hpp"
#include "base/hangup.hpp"
#include "base/log.hpp"
#include "base/progress_floor.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "http/sniff.hpp"
#include "http/url.hpp"
#include "http/wire.hpp"

namespace vq::http {

const vq::Error ErrServerClosed("http: Server closed");

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const vq::Error ErrTimeout("i/o timeout");
const vq::Error ErrBodyNotAllowed("http: request method or response status code does not allow body");
const vq::Error ErrContentLength("http: wrote more than the declared Content-Length");
const vq::Error ErrConnectionClosed("http: connection has been closed");
const vq::Error ErrClientStalled("http: client stopped taking its answer");

// Written at once before the connection closes on a request that cannot be served.
constexpr size_t kResponseBuffer = 4096;
// What a lingering close reads of a request body the answer left unread, at most.
constexpr size_t kMaxDrain = 256 * 1024;

std::string PeerAddress(const sockaddr_storage& addr) {
    char host[INET6_ADDRSTRLEN] = "";
    int port = 0;
    if (addr.ss_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        port = ntohs(in->sin_port);
        return fmt::format("{}:{}", host, port);
    }
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
        inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], host, sizeof host);
        return fmt::format("{}:{}", host, ntohs(in6->sin6_port));
    }
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
}

// The connection places of a server with these options.
AdmissionRule PlacesRule(const ServerOptions& options) {
    auto rule = ConnectionRule(options.maxConns > 0 ? options.maxConns
                                                    : ConnectionPlaces(ReadProcessLimits()));
    if (options.maxConnsPerClient > 0) rule.perClient = options.maxConnsPerClient;
    return rule;
}

// The Date header, formatted once a second per thread.
const std::string& DateHeader() {
    thread_local time_t cachedSecond = 0;
    thread_local std::string cached;
    time_t now = time(nullptr);
    if (now != cachedSecond) {
        tm utc;
        gmtime_r(&now, &utc);
        char buffer[64];
        strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &utc);
        cached = buffer;
        cachedSecond = now;
    }
    return cached;
}

// Waits until the socket is readable (data or end of stream); false on timeout or error.
bool WaitReadable(int fd, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() < 0) return false;
        pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
        int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, INT32_MAX)));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return false;
        return true;
    }
}

// Closing is final: the server has shut the socket and the connection must end.
enum class ConnState { New, Active, Idle, Closing };

struct Conn {
    int fd = -1;
    std::string remoteAddr;
    std::shared_ptr<const ClientKey> client;
    Admission::Holding place;  // given back when the connection leaves the server's set
    Clock::time_point accepted = Clock::now();
    // Changed without the server's lock, which every request would otherwise take twice.
    std::atomic<ConnState> state = ConnState::New;

    // Marks the connection closing; true for the caller that did, which shuts the socket.
    bool MarkClosing() { return state.exchange(ConnState::Closing) != ConnState::Closing; }

    // The request in progress, ended when the peer hangs up.
    std::mutex requestMu;
    std::optional<CancelFunc> cancelRequest;
    bool hungUp = false;

    void HungUp() {
        std::optional<CancelFunc> cancel;
        {
            std::lock_guard lock(requestMu);
            hungUp = true;
            cancel = cancelRequest;
        }
        if (cancel) (*cancel)();
    }
    void BeginRequest(const CancelFunc& cancel) {
        bool gone;
        {
            std::lock_guard lock(requestMu);
            cancelRequest = cancel;
            gone = hungUp;
        }
        if (gone) cancel();
    }
    void EndRequest() {
        std::lock_guard lock(requestMu);
        cancelRequest.reset();
    }
};

class SocketSource : public ByteSource {
public:
    SocketSource(int fd, const ServerOptions& options)
        : fd_(fd),
          stallTimeout_(options.bodyTimeout),
          rateGrace_(options.bodyRateGrace),
          floor_(options.bodyMinRate, options.bodyRateWindow, options.bodyRateGrace) {}
    // While set, the whole read (a request head) ends by then; otherwise each read waits for
    // the peer's next bytes at most the stall timeout, so a body that stops holds nothing,
    // and no longer than the body's rate floor allows.
    std::optional<Clock::time_point> deadline;
    // While set, a read waits up to this long for the peer to start its next request, asleep
    // in the read itself: an idle connection costs no separate wait for readiness.
    std::optional<std::chrono::milliseconds> idleWait;

    // Starts the rate floor's count for the body of the request just read.
    void BeginBody() { floor_.Reset(rateGrace_); }

    Result<size_t> ReadSome(char* buffer, size_t size) override {
        if (idleWait) return readIdle(buffer, size, *idleWait);
        for (;;) {
            // Bytes that are already there need no wait.
            auto n = ::recv(fd_, buffer, size, MSG_DONTWAIT);
            if (n >= 0) {
                floor_.Earn(static_cast<uint64_t>(n));
                return static_cast<size_t>(n);
            }
            if (errno == EINTR) continue;
            if (errno == ECONNRESET) return 0;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return Fail("read tcp: {}", ErrnoText(errno));
            // A head's reads end by its deadline (the wait counted for a body meanwhile is
            // reset by BeginBody); a body's by the stall timeout and the rate floor.
            auto left = deadline ? std::chrono::duration_cast<std::chrono::milliseconds>(
                                       *deadline - Clock::now())
                                 : std::min(stallTimeout_, bodyWaitLeft());
            if (left.count() <= 0) return Fail(ErrTimeout);
            const auto start = Clock::now();
            const bool ready = WaitReadable(fd_, left);
            floor_.Spend(Clock::now() - start);
            if (!ready) return Fail(ErrTimeout);
        }
    }

private:
    // A blocking read bounded by the socket's receive timeout, which is set only when it
    // changes (once for the first request, once for those after it).
    Result<size_t> readIdle(char* buffer, size_t size, std::chrono::milliseconds wait) {
        const auto until = Clock::now() + wait;
        for (;;) {
            if (!setReceiveTimeout(wait)) return Fail("read tcp: {}", ErrnoText(errno));
            auto n = ::recv(fd_, buffer, size, 0);
            if (n >= 0) return static_cast<size_t>(n);
            if (errno == ECONNRESET) return 0;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return Fail(ErrTimeout);
            if (errno != EINTR) return Fail("read tcp: {}", ErrnoText(errno));
            wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            if (wait.count() <= 0) return Fail(ErrTimeout);
        }
    }

    bool setReceiveTimeout(std::chrono::milliseconds wait) {
        // Zero would mean no limit at all.
        wait = std::max(wait, std::chrono::milliseconds(1));
        if (wait == receiveTimeout_) return true;
        timeval tv{.tv_sec = static_cast<time_t>(wait.count() / 1000),
                   .tv_usec = static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
        if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return false;
        receiveTimeout_ = wait;
        return true;
    }

    // How much longer the body may wait for its next bytes.
    std::chrono::milliseconds bodyWaitLeft() const {
        if (!floor_.Enabled()) return stallTimeout_;
        return std::chrono::duration_cast<std::chrono::milliseconds>(floor_.Left());
    }

    int fd_;
    std::chrono::milliseconds stallTimeout_;
    std::chrono::milliseconds rateGrace_;
    ProgressFloor floor_;                          // the body's rate floor
    std::chrono::milliseconds receiveTimeout_{0};  // none set on the socket yet
};

// Sends on a connection. The client's reading bounds how long a write waits (the answer floor,
// ServerOptions::sendMinRate), so one that stops taking its answer cannot hold the request and
// what it runs; nothing else limits a write's time.
class SocketSink {
public:
    SocketSink(int fd, const ServerOptions& options)
        : fd_(fd), floor_(options.sendMinRate, options.sendRateWindow, options.sendRateWindow) {}

    Result<void> SendAll(std::string_view data) { return SendAll(std::span(&data, 1)); }

    // The pieces in order, gathered into one write as far as the socket takes them: a chunk's
    // framing goes out with its data, not as small packets of its own around it.
    Result<void> SendAll(std::span<const std::string_view> pieces) {
        std::vector<iovec> left;
        left.reserve(pieces.size());
        for (auto piece : pieces) {
            if (!piece.empty()) left.push_back({const_cast<char*>(piece.data()), piece.size()});
        }
        size_t first = 0;
        while (first < left.size()) {
            msghdr message{};
            message.msg_iov = left.data() + first;
            message.msg_iovlen = left.size() - first;
            auto n = ::sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    return Fail("write tcp: {}", ErrnoText(errno));
                TRY(awaitRoom());
                continue;
            }
            sent_ += static_cast<uint64_t>(n);
            for (auto done = static_cast<size_t>(n); done > 0;) {
                auto& piece = left[first];
                const size_t taken = std::min(done, piece.iov_len);
                piece.iov_base = static_cast<char*>(piece.iov_base) + taken;
                piece.iov_len -= taken;
                done -= taken;
                if (piece.iov_len == 0) ++first;
            }
        }
        return {};
    }

    // Whether the floor cut the client. Its connection is then reset rather than closed:
    // what it left unread would otherwise wait in the kernel for it.
    bool Stalled() const { return stalled_; }

private:
    // Waits until the socket takes more, counting the wait against the floor. What the client
    // took during a wait is paid for before the wait is spent, as if taken at its start.
    Result<void> awaitRoom() {
        for (;;) {
            int timeout = -1;
            if (floor_.Enabled()) {
                noteTaken();
                if (floor_.LeftMillis().count() <= 0) {
                    stalled_ = true;
                    // Also ends a read of the request's body waiting on another thread.
                    ::shutdown(fd_, SHUT_RDWR);
                    return Fail(ErrClientStalled);
                }
                timeout = static_cast<int>(floor_.NextWait().count());
            }
            pollfd p{.fd = fd_, .events = POLLOUT, .revents = 0};
            const auto start = Clock::now();
            int rc = ::poll(&p, 1, timeout);
            if (floor_.Enabled()) {
                noteTaken();
                floor_.Spend(Clock::now() - start);
            }
            if (rc < 0 && errno != EINTR) return Fail("write tcp: {}", ErrnoText(errno));
            if (rc > 0) return {};
        }
    }

    // Pays for the bytes the client has acknowledged since last looked: what it took, not
    // what the kernel accepted to send, which the socket's buffer may hold for a long time.
    void noteTaken() {
        uint64_t taken = sent_;
        int queued = 0;
        if (::ioctl(fd_, SIOCOUTQ, &queued) == 0 && queued >= 0 &&
            static_cast<uint64_t>(queued) <= sent_) {
            taken = sent_ - static_cast<uint64_t>(queued);
        }
        if (taken <= taken_) return;
        floor_.Earn(taken - taken_);
        taken_ = taken;
    }

    int fd_;
    ProgressFloor floor_;
    uint64_t sent_ = 0;   // bytes the socket accepted
    uint64_t taken_ = 0;  // of those, acknowledged by the client when last looked
    bool stalled_ = false;
};

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    ServerOptions options;
    int listenFd = -1;
    int wakeFd = -1;
    std::mutex mu;
    std::condition_variable cv;
    std::set<std::shared_ptr<Conn>> conns;
    Admission admission;                     // conns shared out by client and network
    std::atomic<bool> shuttingDown = false;  // written under `mu`, read without it
    int running = 0;                         // connection threads not yet at their end
    std::unique_ptr<HangupWatcher> watcher = std::make_unique<HangupWatcher>();
    // Threads the system refused and accept failures come in floods: one line per burst.
    BurstLog refusals;
    BurstLog acceptErrors;

    explicit Impl(ServerOptions o) : options(std::move(o)), admission(PlacesRule(options)) {
        wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    ~Impl() {
        if (listenFd >= 0) ::close(listenFd);
        ::close(wakeFd);
    }

    bool ShuttingDown() const { return shuttingDown; }

    // Marks the connection idle or active; false when it must close instead.
    bool SetState(Conn& c, ConnState state) {
        if (state != ConnState::Active && shuttingDown) return false;
        auto held = c.state.load();
        for (;;) {
            if (held == ConnState::Closing) return false;
            // A connection that never sent a request stays new: CloseIdle gives it a grace.
            if (held == ConnState::New && state == ConnState::Idle) break;
            if (c.state.compare_exchange_weak(held, state)) break;
        }
        // Read after the state is stored, as CloseIdle reads the state after the flag is set:
        // one of the two sees the other, so a shutdown never waits out an idle timeout.
        return state == ConnState::Active || !shuttingDown;
    }

    void ThreadDone() {
        std::lock_guard lock(mu);
        --running;
        cv.notify_all();
    }

    // Waits until no connection thread runs or `deadline` passes; those still running.
    int WaitThreads(Clock::time_point deadline) {
        std::unique_lock lock(mu);
        cv.wait_until(lock, deadline, [&] { return running == 0; });
        return running;
    }

    // Closes connections waiting for a request; true when none is left at all.
    bool CloseIdle() {
        std::lock_guard lock(mu);
        auto now = Clock::now();
        for (const auto& c : conns) {
            auto held = c->state.load();
            // A connection that has not sent its first request yet gets a few seconds to do
            // so, in case it connected just before the shutdown began.
            bool idle =
                held == ConnState::Idle || (held == ConnState::New && now - c->accepted > 5s);
            // Lost to the connection turning active: it is left to finish its request.
            if (!idle || !c->state.compare_exchange_strong(held, ConnState::Closing)) continue;
            ::shutdown(c->fd, SHUT_RDWR);
        }
        return conns.empty() && running == 0;
    }

    void Remove(const std::shared_ptr<Conn>& c) {
        std::lock_guard lock(mu);
        if (conns.erase(c) > 0) c->place.Release();
        cv.notify_all();
    }

    void Wake() {
        uint64_t one = 1;
        (void)!::write(wakeFd, &one, sizeof one);
    }

    void ServeConn(std::shared_ptr<Conn> c);
    bool ServeRequest(Conn& c, SocketSource& source, SocketSink& sink, RequestReader& reader,
                      RequestHead head);
};

namespace {

// The answer to a request that cannot be served; the connection closes after it.
std::string ErrorResponse(int status, std::string_view detail = {}) {
    std::string body = fmt::format("{} {}", status, StatusText(status));
    if (!detail.empty()) body += fmt::format(": {}", detail);
    return fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}",
        status, StatusText(status), body);
}

// Reads the request body from the connection, sending "100 Continue" before the first read
// when the client waits for it.
class ConnBody : public BodyReader {
public:
    ConnBody(SocketSink& sink, RequestReader& reader, bool expectContinue)
        : sink_(sink), reader_(reader), expectContinue_(expectContinue) {}

    // Once the answer has begun, "100 Continue" may no longer be sent.
    const bool* headersSent = nullptr;

    Result<size_t> Read(char* buffer, size_t size) override {
        if (expectContinue_ && !continueSent_ && !(headersSent && *headersSent) &&
            !reader_.BodyDone()) {
            continueSent_ = true;
            TRY(sink_.SendAll("HTTP/1.1 100 Continue\r\n\r\n"));
        }
        return reader_.ReadBody(buffer, size);
    }

private:
    SocketSink& sink_;
    RequestReader& reader_;
    bool expectContinue_;
    bool continueSent_ = false;
};

class ConnWriter : public ResponseWriter {
public:
    ConnWriter(SocketSink& sink, Request& request, RequestReader& reader, CancelFunc cancel,
               bool keepAlive)
        : sink_(sink),
          request_(request),
          reader_(reader),
          cancel_(std::move(cancel)),
          keepAlive_(keepAlive) {}

    bool headersSent = false;

    http::Header& Header() override { return header_; }

    void WriteHeader(int status) override {
        if (status_ != 0 || headersSent) return;
        if (status < 100 || status > 999) status = 500;
        status_ = status;
    }

    Result<void> Write(std::string_view data) override {
        if (err_) return Fail(err_);
        if (status_ == 0) WriteHeader(200);
        if (data.empty()) return {};
        if (!BodyAllowedForStatus(status_)) return Fail(ErrBodyNotAllowed);
        if (declared_ >= 0 && headersSent &&
            written_ + static_cast<int64_t>(data.size()) > declared_) {
            return Fail(ErrContentLength);
        }
        if (!headersSent) {
            if (pending_.size() + data.size() <= kResponseBuffer) {
                written_ += static_cast<int64_t>(data.size());
                pending_.append(data);
                return {};
            }
            // Past the buffer the head goes out now and this write straight after it: a whole
            // page is not copied into the buffer first.
            TRY(SendHeaders(false, data));
            return Write(data);
        }
        written_ += static_cast<int64_t>(data.size());
        if (head_) return {};
        if (chunked_) out_ += fmt::format("{:x}\r\n", data.size());
        if (out_.size() + data.size() > kResponseBuffer) {
            // Not copied: what is buffered, the data and its chunk's end go out together.
            const std::string_view pieces[] = {out_, data, chunked_ ? "\r\n" : ""};
            auto sent = Send(pieces);
            out_.clear();
            return sent;
        }
        out_.append(data);
        if (chunked_) out_ += "\r\n";
        if (out_.size() >= kResponseBuffer) return Push();
        return {};
    }

    Result<void> Flush() override {
        if (err_) return Fail(err_);
        if (status_ == 0) WriteHeader(200);
        if (!headersSent) TRY(SendHeaders(false));
        return Push();
    }

    bool HeadersWritten() const override { return status_ != 0; }
    int Status() const override { return status_; }
    bool BodyDiscarded() const override { return request_.method == "HEAD"; }

    // Completes the answer after the handler returned; whether the connection may carry
    // another request.
    bool Finish(bool shuttingDown) {
        shuttingDown_ = shuttingDown;
        if (status_ == 0) WriteHeader(200);
        if (!headersSent) (void)SendHeaders(true);
        if (chunked_ && !err_) out_ += "0\r\n\r\n";
        (void)Push();
        if (err_) return false;
        if (declared_ >= 0 && written_ < declared_ && !head_ && BodyAllowedForStatus(status_)) {
            return false;
        }
        return keepAlive_;
    }

private:
    Result<void> Send(std::span<const std::string_view> pieces) {
        auto sent = sink_.SendAll(pieces);
        if (!sent) {
            err_ = sent.error();
            keepAlive_ = false;
            cancel_();  // the client is gone
        }
        return sent;
    }

    Result<void> Push() {
        if (out_.empty()) return {};
        const std::string_view buffered = out_;
        auto sent = Send(std::span(&buffered, 1));
        out_.clear();
        return sent;
    }

    // `next` is the write about to follow the head, for sniffing a type the buffer is too
    // short to tell.
    Result<void> SendHeaders(bool final, std::string_view next = {}) {
        headersSent = true;
        head_ = request_.method == "HEAD";
        auto& h = header_;
        bool bodyAllowed = BodyAllowedForStatus(status_);
        if ((status_ >= 100 && status_ < 200) || status_ == 204) {
            h.Del("Content-Length");
            h.Del("Transfer-Encoding");
        }
        if (h.Has("Content-Length")) {
            auto length = ParseInt64(h.Get("Content-Length"));
            if (length && *length >= 0)
                declared_ = *length;
            else
                h.Del("Content-Length");
        }
        bool hasTE = h.Has("Transfer-Encoding");
        if (final && declared_ < 0 && !hasTE && bodyAllowed && (!head_ || !pending_.empty())) {
            declared_ = static_cast<int64_t>(pending_.size());
            h.Set("Content-Length", std::to_string(declared_));
        }
        if (!h.Has("Content-Type") && !hasTE && bodyAllowed &&
            (!pending_.empty() || !next.empty()) && h.Get("Content-Encoding").empty()) {
            std::string start = pending_.substr(0, kSniffLength);
            start.append(next.substr(0, kSniffLength - start.size()));
            h.Set("Content-Type", DetectContentType(start));
        }
        if (declared_ >= 0 && written_ > declared_) {
            err_ = ErrContentLength;
            keepAlive_ = false;
        }
        if (bodyAllowed && !head_ && declared_ < 0) {
            if (request_.protoMajor == 1 && request_.protoMinor >= 1) {
                chunked_ = true;
                h.Set("Transfer-Encoding", "chunked");
            } else {
                h.Del("Transfer-Encoding");
                keepAlive_ = false;
            }
        }
        // A body the handler left unread ends the connection, told so with the answer when
        // it goes out whole after the handler.
        if (final && !reader_.BodyDone()) keepAlive_ = false;
        if (shuttingDown_ || request_.BodyLimitHit()) keepAlive_ = false;
        if (EqualFoldASCII(h.Get("Connection"), "close")) keepAlive_ = false;
        if (!keepAlive_)
            h.Set("Connection", "close");
        else if (request_.protoMinor == 0)
            h.Set("Connection", "keep-alive");
        if (!h.Has("Date")) h.Set("Date", DateHeader());

        out_ += fmt::format("HTTP/1.1 {} {}\r\n", status_, StatusText(status_));
        h.Write(out_);
        out_ += "\r\n";
        if (err_) return Fail(err_);
        if (!pending_.empty() && !head_ && bodyAllowed) {
            auto body = std::move(pending_);
            pending_.clear();
            written_ -= static_cast<int64_t>(body.size());
            return Write(body);
        }
        pending_.clear();
        // The write that follows goes out with the head, in one send and one packet.
        if (!next.empty() && !head_ && bodyAllowed) return {};
        return Push();
    }

    SocketSink& sink_;
    Request& request_;
    RequestReader& reader_;
    CancelFunc cancel_;
    bool keepAlive_;
    bool shuttingDown_ = false;
    http::Header header_;
    int status_ = 0;
    bool head_ = false;
    bool chunked_ = false;
    int64_t declared_ = -1;
    int64_t written_ = 0;
    std::string pending_;
    std::string out_;
    vq::Error err_;
};

// Ends a connection whose peer may still be sending: stop writing, let the peer see the
// answer, then close, so the answer is not lost to a reset.
void LingeringClose(int fd) {
    ::shutdown(fd, SHUT_WR);
    char sink[16384];
    size_t total = 0;
    auto deadline = Clock::now() + 500ms;
    while (total < kMaxDrain) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || !WaitReadable(fd, left)) break;
        auto n = ::recv(fd, sink, sizeof sink, 0);
        if (n <= 0) break;
        total += static_cast<size_t>(n);
    }
    ::close(fd);
}

// Ends a connection with a reset, dropping at once what the peer left unread.
void ResetClose(int fd) {
    linger off{.l_onoff = 1, .l_linger = 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    ::close(fd);
}

}  // namespace

void Server::Impl::ServeConn(std::shared_ptr<Conn> c) {
    // One registration for the connection's life: a hang-up ends the request in progress.
    uint64_t watch = watcher->Watch(c->fd, [c] { c->HungUp(); });
    SocketSource source(c->fd, options);
    SocketSink sink(c->fd, options);
    RequestReader reader(source, options.maxHeaderBytes);
    bool first = true;
    bool lingering = false;
    for (;;) {
        if (!reader.HasBuffered()) {
            if (!SetState(*c, ConnState::Idle)) break;
            source.idleWait = first ? options.readHeaderTimeout : options.idleTimeout;
            auto more = reader.ReadMore();
            source.idleWait.reset();
            if (!more || !*more) break;
        }
        if (!SetState(*c, ConnState::Active)) break;
        auto start = first ? c->accepted : Clock::now();
        source.deadline = start + options.readHeaderTimeout;
        auto head = reader.ReadHead();
        source.deadline.reset();
        if (!head) {
            const auto& err = head.error();
            if (Is(err, ErrHeaderTooLarge)) {
                (void)sink.SendAll(ErrorResponse(431));
                lingering = true;
            } else if (err.As<UnsupportedTransferEncoding>()) {
                (void)sink.SendAll(ErrorResponse(501, "unsupported transfer encoding"));
                lingering = true;
            } else if (err.As<MalformedRequest>()) {
                (void)sink.SendAll(ErrorResponse(400));
                lingering = true;
            }
            break;
        }
        first = false;
        if (!ServeRequest(*c, source, sink, reader, std::move(*head))) {
            lingering = true;
            break;
        }
    }
    watcher->Unwatch(watch);
    int fd = c->fd;
    Remove(c);
    if (sink.Stalled())
        ResetClose(fd);
    else if (lingering)
        LingeringClose(fd);
    else
        ::close(fd);
}

bool Server::Impl::ServeRequest(Conn& c, SocketSource& source, SocketSink& sink,
                                RequestReader& reader, RequestHead head) {
    if (head.versionMajor != 1) {
        (void)sink.SendAll(ErrorResponse(505, "unsupported protocol version"));
        return false;
    }
    Request request;
    request.method = std::move(head.method);
    request.target = std::move(head.target);
    request.protoMajor = head.versionMajor;
    request.protoMinor = head.versionMinor;
    request.header = std::move(head.header);
    request.remoteAddr = c.remoteAddr;
    request.contentLength =
        head.chunked ? -1 : static_cast<int64_t>(head.contentLength.value_or(0));

    const size_t hosts = request.header.Count("Host");
    if (request.protoMinor >= 1 && hosts == 0) {
        (void)sink.SendAll(ErrorResponse(400, "missing required Host header"));
        return false;
    }
    if (hosts > 1) {
        (void)sink.SendAll(ErrorResponse(400, "too many Host headers"));
        return false;
    }
    if (hosts == 1) request.host = request.header.View("Host");

    std::string_view target = request.target;
    std::string_view rawPath;
    if (target == "*") {
        rawPath = target;
    } else if (!target.empty() && target.front() == '/') {
        auto question = target.find('?');
        rawPath = target.substr(0, question);
        if (question != std::string_view::npos)
            request.rawQuery = std::string(target.substr(question + 1));
    } else {
        auto uri = boost::urls::parse_absolute_uri(target);
        if (!uri) {
            (void)sink.SendAll(ErrorResponse(400, "malformed request target"));
            return false;
        }
        if (uri->has_authority()) request.host = std::string(uri->encoded_host_and_port());
        auto path = uri->encoded_path();
        auto offset = static_cast<size_t>(path.data() - target.data());
        rawPath = target.substr(offset, path.size());
        if (rawPath.empty()) rawPath = "/";
        if (uri->has_query()) request.rawQuery = std::string(uri->encoded_query());
    }
    auto decoded = UnescapePath(rawPath);
    if (!decoded) {
        (void)sink.SendAll(ErrorResponse(400, "invalid URL escape"));
        return false;
    }
    request.path = std::move(*decoded);
    if (rawPath != "*" && EscapePath(request.path) != rawPath)
        request.rawPath = std::string(rawPath);

    // No parent shared by every request: Close ends each through its connection.
    auto [ctx, cancel] = WithCancel(Context::Background());
    request.SetContext(WithClient(ctx, c.client));
    auto body = std::make_unique<ConnBody>(sink, reader, head.expectContinue);
    auto* bodyPtr = body.get();
    request.SetBody(std::move(body));
    ConnWriter writer(sink, request, reader, cancel, head.keepAlive);
    bodyPtr->headersSent = &writer.headersSent;
    c.BeginRequest(cancel);
    source.BeginBody();

    bool aborted = false;
    try {
        options.handler(writer, request);
    } catch (const AbortHandler&) {
        aborted = true;
    } catch (const std::exception& e) {
        auto trace = boost::stacktrace::to_string(boost::stacktrace::stacktrace());
        std::fprintf(stderr, "http: fault serving %s: %s\n%s", c.remoteAddr.c_str(), e.what(),
                     trace.c_str());
        aborted = true;
    } catch (...) {
        std::fprintf(stderr, "http: fault serving %s: unknown exception\n", c.remoteAddr.c_str());
        aborted = true;
    }
    c.EndRequest();
    // The answer is decided: what the body took of the room is free for others while the
    // answer goes out.
    request.ReleaseBodyRoom();
    if (aborted) {
        cancel();
        return false;
    }
    bool keepAlive = writer.Finish(ShuttingDown());
    cancel();
    // A body the handler left unread ends the connection: skipping it would hold the thread
    // at the client's pace.
    return keepAlive && reader.BodyDone();
}

Server::Server(ServerOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

Server::~Server() {
    Close();
}

Result<void> Server::Listen() {
    auto& addr = impl_->options.addr;
    auto colon = addr.rfind(':');
    if (colon == std::string::npos) return Fail("listen tcp {}: missing port in address", addr);
    std::string host = addr.substr(0, colon);
    std::string port = addr.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    auto fail = [&](std::string_view op, int err) {
        return Fail("listen tcp {}: {}: {}", addr, op, ErrnoText(err));
    };
    // Taken modulo 2^16, a port past the range would bind another one.
    auto number = ParseInt64(port);
    if (port.empty() || !std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; }) ||
        !number || *number > 65535) {
        return Fail("listen tcp: address {}: invalid port", port);
    }
    const auto portNumber = htons(static_cast<uint16_t>(*number));
    int fd = -1;
    if (host.empty()) {
        // One dual-stack socket takes IPv4 and IPv6; without IPv6, IPv4 alone.
        fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0) {
            int off = 0, on = 1;
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_any;
            a.sin6_port = portNumber;
            if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                int err = errno;
                ::close(fd);
                return fail("bind", err);
            }
        } else {
            fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) return fail("socket", errno);
            int on = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_ANY);
            a.sin_port = portNumber;
            if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                int err = errno;
                ::close(fd);
                return fail("bind", err);
            }
        }
    } else {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_PASSIVE;
        addrinfo* found = nullptr;
        if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
            return Fail("listen tcp {}: {}", addr, gai_strerror(rc));
        }
        fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            int err = errno;
            freeaddrinfo(found);
            return fail("socket", err);
        }
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        int rc = ::bind(fd, found->ai_addr, found->ai_addrlen);
        int err = errno;
        freeaddrinfo(found);
        if (rc != 0) {
            ::close(fd);
            return fail("bind", err);
        }
    }
    if (::listen(fd, SOMAXCONN) != 0) {
        int err = errno;
        ::close(fd);
        return fail("listen", err);
    }
    impl_->listenFd = fd;
    return {};
}

int Server::Port() const {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (impl_->listenFd < 0 ||
        getsockname(impl_->listenFd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        return 0;
    }
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
}

vq::Error Server::ListenAndServe() {
    if (impl_->ShuttingDown()) return ErrServerClosed;
    if (auto listened = Listen(); !listened) return listened.error();
    return Serve();
}

vq::Error Server::Serve() {
    auto impl = impl_;
    // Once closed, the port refuses new connections instead of queueing them.
    struct CloseListener {
        Impl& impl;
        ~CloseListener() {
            std::lock_guard lock(impl.mu);
            if (impl.shuttingDown && impl.listenFd >= 0) {
                ::close(impl.listenFd);
                impl.listenFd = -1;
            }
        }
    } closeListener{*impl};
    if (auto started = impl->watcher->Start(); !started) return Wrap(started.error(), "http");
    auto backoff = 5ms;
    for (;;) {
        {
            // At the cap, new connections wait in the listen backlog until one closes.
            std::unique_lock lock(impl->mu);
            impl->cv.wait(lock, [&] { return impl->shuttingDown || !impl->admission.Full(); });
            if (impl->shuttingDown) return ErrServerClosed;
        }
        pollfd fds[2] = {{.fd = impl->listenFd, .events = POLLIN, .revents = 0},
                         {.fd = impl->wakeFd, .events = POLLIN, .revents = 0}};
        int rc = ::poll(fds, 2, -1);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return Errorf("accept: {}", ErrnoText(errno));
        }
        if (fds[1].revents) return ErrServerClosed;
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        int fd = ::accept4(impl->listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            int err = errno;
            if (err == EINTR || err == ECONNABORTED || err == EAGAIN) continue;
            if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
                impl->acceptErrors.Log("http: Accept error: accept tcp: {}; retrying",
                                       ErrnoText(err));
                std::this_thread::sleep_for(backoff);
                backoff = std::min<std::chrono::milliseconds>(backoff * 2, 1s);
                continue;
            }
            return Errorf("accept tcp: {}", ErrnoText(err));
        }
        backoff = 5ms;
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        auto conn = std::make_shared<Conn>();
        conn->fd = fd;
        conn->remoteAddr = PeerAddress(peer);
        conn->client = std::make_shared<const ClientKey>(ClientKeyOf(peer));
        {
            std::lock_guard lock(impl->mu);
            if (impl->shuttingDown) {
                ::close(fd);
                return ErrServerClosed;
            }
            // Past its share a client's new connections are closed at once: left in the
            // backlog they would stand before everyone else's.
            auto place = impl->admission.TryEnter(*conn->client);
            if (!place) {
                ::close(fd);
                continue;
            }
            conn->place = std::move(*place);
            impl->conns.insert(conn);
            ++impl->running;
        }
        auto started = StartDetached([impl, conn] {
            impl->ServeConn(conn);
            impl->ThreadDone();
        });
        if (!started) {
            // Out of threads: this client is turned away, the server goes on.
            impl->refusals.Log("http: serving {}: {}", conn->remoteAddr, started.error());
            impl->Remove(conn);
            impl->ThreadDone();
            ::close(fd);
        }
    }
}

Result<void> Server::Shutdown(const Context& ctx) {
    auto impl = impl_;
    {
        std::lock_guard lock(impl->mu);
        impl->shuttingDown = true;
        impl->cv.notify_all();
    }
    impl->Wake();
    auto wakeup = ctx.OnCancel([impl] {
        std::lock_guard lock(impl->mu);
        impl->cv.notify_all();
    });
    auto interval = 1ms;
    for (;;) {
        if (impl->CloseIdle()) return {};
        if (ctx.Done()) return Fail(ctx.Err());
        std::unique_lock lock(impl->mu);
        impl->cv.wait_for(lock, interval);
        interval = std::min<std::chrono::milliseconds>(interval * 2, 100ms);
    }
}

void Server::Close() {
    auto impl = impl_;
    std::vector<std::shared_ptr<Conn>> open;
    {
        std::lock_guard lock(impl->mu);
        impl->shuttingDown = true;
        impl->cv.notify_all();
        impl->Wake();
        for (const auto& c : impl->conns) {
            open.push_back(c);
            if (c->MarkClosing()) ::shutdown(c->fd, SHUT_RDWR);
        }
    }
    // Outside the server's lock: a request's cancel callbacks may take it.
    for (const auto& c : open) c->HungUp();
    // Every connection thread ends here, so none outlives the server (or the process's static
    // values); a handler that ignores its context is waited for a bounded time only.
    if (int left = impl->WaitThreads(Clock::now() + 5s); left > 0) {
        Log("http: close: {} connection threads still running", left);
    }
}

}  // namespace vq::http
