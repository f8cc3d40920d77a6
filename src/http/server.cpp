#include "http/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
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
#include <deque>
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
const vq::Error ErrBodyNotAllowed(
    "http: request method or response status code does not allow body");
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

// How a parked connection is armed again. ThreadSanitizer sees a socket handed from one
// thread to another through an epoll set only when it is added anew, so its builds remove and
// add it rather than re-arm it: a syscall more a request.
#if defined(__SANITIZE_THREAD__)
constexpr int kRearm = EPOLL_CTL_ADD;
#else
constexpr int kRearm = EPOLL_CTL_MOD;
#endif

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
    // Starts the rate floor's count for the body of the request just read.
    void BeginBody() { floor_.Reset(rateGrace_); }

    Result<size_t> ReadSome(char* buffer, size_t size) override {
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
            AboutToBlock();
            const auto start = Clock::now();
            const bool ready = WaitReadable(fd_, left);
            floor_.Spend(Clock::now() - start);
            if (!ready) return Fail(ErrTimeout);
        }
    }

private:
    // How much longer the body may wait for its next bytes.
    std::chrono::milliseconds bodyWaitLeft() const {
        if (!floor_.Enabled()) return stallTimeout_;
        return std::chrono::duration_cast<std::chrono::milliseconds>(floor_.Left());
    }

    int fd_;
    std::chrono::milliseconds stallTimeout_;
    std::chrono::milliseconds rateGrace_;
    ProgressFloor floor_;  // the body's rate floor
};

// What the kernel may hold of a connection's answer beyond what is on its way to the client:
// enough to keep a fast link busy between two writes, while a client that stops reading
// leaves this much, not the megabytes the send buffer grows to, in the server's kernel.
constexpr int kNotSentLowWater = 128 << 10;

// Sends on a connection. The client's reading bounds how long a write waits (the answer floor,
// ServerOptions::sendMinRate), so one that stops taking its answer cannot hold the request and
// what it runs; nothing else limits a write's time. What the kernel holds of the output until
// the client acknowledges it is charged to the client's account, and the floor goes on after
// the answer, while the connection waits for its next request.
class SocketSink {
public:
    SocketSink(int fd, const ServerOptions& options)
        : fd_(fd), floor_(options.sendMinRate, options.sendRateWindow, options.sendRateWindow) {}

    // From now on the output the kernel holds is charged to `room` for `client` (bytes).
    void ChargeTo(Admission& room, ClientKey client) { queue_ = room.Open(std::move(client)); }

    Result<void> SendAll(std::string_view data) { return SendAll(std::span(&data, 1)); }

    // The pieces in order, gathered into one write as far as the socket takes them: a chunk's
    // framing goes out with its data, not as small packets of its own around it.
    Result<void> SendAll(std::span<const std::string_view> pieces) {
        std::lock_guard sending(sendMu_);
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
            {
                std::lock_guard lock(mu_);
                sent_ += static_cast<uint64_t>(n);
                settleLocked();
            }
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
    bool Stalled() const {
        std::lock_guard lock(mu_);
        return stalled_;
    }
    // Whether the kernel held output the client had not acknowledged when last looked.
    bool Queued() const { return queued_.load() > 0; }

    // A request's answer begins: nothing of it is sent yet. What the client took of the last
    // answer meanwhile (it asks again once it has read it) is no longer charged.
    void BeginAnswer() {
        std::lock_guard lock(mu_);
        settleLocked();
        answerFrom_ = sent_;
    }
    // From another thread: sends `interim` (an interim answer the client ignores) when nothing
    // of the answer has gone out and nothing is being sent; whether it did.
    bool Probe(std::string_view interim) {
        std::unique_lock sending(sendMu_, std::try_to_lock);
        if (!sending) return false;
        std::lock_guard lock(mu_);
        if (sent_ != answerFrom_) return false;
        const auto n = ::send(fd_, interim.data(), interim.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) sent_ += static_cast<uint64_t>(n);
        return n == static_cast<ssize_t>(interim.size());
    }

    // The answer is out and the connection waits for its next request: its wait for the
    // client to take the rest counts against the floor from now.
    void Parked() {
        std::lock_guard lock(mu_);
        lastLook_ = Clock::now();
    }
    // For a parked connection: the charge follows what the client took, which pays for the
    // time waited since the last look. False when the floor cuts the client (Stalled).
    bool SettleParked() {
        std::lock_guard lock(mu_);
        const uint64_t queued = settleLocked();
        const auto now = Clock::now();
        if (queued > 0 && floor_.Enabled()) floor_.Spend(now - lastLook_);
        lastLook_ = now;
        if (queued == 0 || !floor_.Enabled() || floor_.LeftMillis().count() > 0) return true;
        stalled_ = true;
        return false;
    }
    // Waits, under the floor, until the client has acknowledged all output; false when the
    // floor cut it or it is gone, and the connection is to be reset. Without a floor the kernel
    // is left to deliver it.
    bool Drain() {
        auto step = 1ms;
        for (;;) {
            {
                std::lock_guard lock(mu_);
                if (settleLocked() == 0 || !floor_.Enabled()) return true;
                if (floor_.LeftMillis().count() <= 0) {
                    stalled_ = true;
                    return false;
                }
            }
            // Acknowledgements wake no poll: the queue is looked at again, less often as the
            // client is slow.
            pollfd p{.fd = fd_, .events = 0, .revents = 0};
            AboutToBlock();
            const auto start = Clock::now();
            const int rc = ::poll(&p, 1, static_cast<int>(step.count()));
            if (rc < 0 && errno != EINTR) return false;
            if (rc > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
            {
                std::lock_guard lock(mu_);
                floor_.Spend(Clock::now() - start);
            }
            step = std::min<std::chrono::milliseconds>(step * 2, 250ms);
        }
    }

private:
    // Waits until the socket takes more, counting the wait against the floor. What the client
    // took during a wait is paid for before the wait is spent, as if taken at its start.
    Result<void> awaitRoom() {
        for (;;) {
            int timeout = -1;
            if (floor_.Enabled()) {
                std::lock_guard lock(mu_);
                settleLocked();
                if (floor_.LeftMillis().count() <= 0) {
                    stalled_ = true;
                    // Also ends a read of the request's body waiting on another thread.
                    ::shutdown(fd_, SHUT_RDWR);
                    return Fail(ErrClientStalled);
                }
                timeout = static_cast<int>(floor_.NextWait().count());
            }
            pollfd p{.fd = fd_, .events = POLLOUT, .revents = 0};
            AboutToBlock();
            const auto start = Clock::now();
            int rc = ::poll(&p, 1, timeout);
            if (floor_.Enabled()) {
                std::lock_guard lock(mu_);
                settleLocked();
                floor_.Spend(Clock::now() - start);
            }
            if (rc < 0 && errno != EINTR) return Fail("write tcp: {}", ErrnoText(errno));
            if (rc > 0) return {};
        }
    }

    // Looks at the kernel's queue: pays the floor for the bytes the client has acknowledged
    // since last looked (what it took, not what the kernel accepted to send, which the socket
    // may hold for a long time), and charges the account what is still queued. What is
    // queued; under mu_.
    uint64_t settleLocked() {
        int outq = 0;
        uint64_t queued = 0;
        if (::ioctl(fd_, SIOCOUTQ, &outq) == 0 && outq >= 0 &&
            static_cast<uint64_t>(outq) <= sent_) {
            queued = static_cast<uint64_t>(outq);
        }
        const uint64_t taken = sent_ - queued;
        if (taken > taken_) {
            if (floor_.Enabled()) floor_.Earn(taken - taken_);
            taken_ = taken;
        }
        const auto charge = static_cast<int64_t>(queued);
        // Charged whatever the rule says: the bytes are held already, and the client's next
        // pages wait for them.
        if (charge > queue_.Amount())
            queue_.Charge(charge - queue_.Amount());
        else
            queue_.Shrink(queue_.Amount() - charge);
        queued_ = queued;
        return queued;
    }

    int fd_;
    std::mutex sendMu_;      // one sender at a time: the request's thread, or a probe
    mutable std::mutex mu_;  // the sweep of parked connections looks too
    uint64_t answerFrom_ = 0;
    ProgressFloor floor_;
    Admission::Holding queue_;
    uint64_t sent_ = 0;   // bytes the socket accepted
    uint64_t taken_ = 0;  // of those, acknowledged by the client when last looked
    std::atomic<uint64_t> queued_ = 0;
    Clock::time_point lastLook_ = Clock::now();
    bool stalled_ = false;
};

// Closing is final: the server has shut the socket and the connection must end. Idle and
// New connections are parked: no thread holds them until their next bytes arrive.
enum class ConnState { New, Active, Idle, Closing };

struct Conn : std::enable_shared_from_this<Conn> {
    Conn(int socket, const ServerOptions& options)
        : fd(socket),
          source(socket, options),
          sink(socket, options),
          reader(source, options.maxHeaderBytes) {}

    const int fd;
    std::string remoteAddr;
    std::shared_ptr<const ClientKey> client;
    Admission::Holding place;  // given back when the connection leaves the server's set
    Clock::time_point accepted = Clock::now();
    // Changed without the server's lock, which every request would otherwise take twice.
    std::atomic<ConnState> state = ConnState::New;
    // While parked, when it is closed for sending nothing (a Clock count).
    std::atomic<Clock::rep> parkedUntil = 0;

    // Marks the connection closing; true for the caller that did, which shuts the socket.
    bool MarkClosing() { return state.exchange(ConnState::Closing) != ConnState::Closing; }

    // Between requests no thread holds the connection: whichever serves its next request
    // goes on from here. Only the thread serving it touches these.
    SocketSource source;
    SocketSink sink;
    RequestReader reader;
    bool first = true;                           // no request read yet
    std::optional<Clock::time_point> headSince;  // the next head began arriving then
    uint64_t watch = 0;                          // its hang-up watch

    // The request in progress, ended when the peer hangs up.
    std::mutex requestMu;
    std::optional<CancelFunc> cancelRequest;
    bool hungUp = false;
    // Whether the request in progress may be sent an interim answer (HTTP/1.1), whether its
    // body has been read whole, and whether the peer has ended its sending.
    bool probeable = false;
    bool bodyDone = false;
    bool finSeen = false;
    // The watch of the peer's hang-up, made again after a FIN; none once the connection ends.
    std::mutex watchMu;
    bool ended = false;

    // The peer ended its sending. After a whole request it may only have half-closed, waiting
    // for its answer: the request goes on. One that has closed altogether answers an interim
    // answer with a reset, which ends the request (HungUp), so once the request is whole and
    // its answer not begun, it is sent one.
    void PeerEnded() {
        std::lock_guard lock(requestMu);
        finSeen = true;
        probeLocked();
    }
    // The request's body has been read whole.
    void BodyRead() {
        std::lock_guard lock(requestMu);
        bodyDone = true;
        probeLocked();
    }
    void probeLocked() {
        if (!cancelRequest || !probeable || !bodyDone || !finSeen) return;
        probeable = false;
        (void)sink.Probe("HTTP/1.1 100 Continue\r\n\r\n");
    }

    void HungUp() {
        std::optional<CancelFunc> cancel;
        {
            std::lock_guard lock(requestMu);
            hungUp = true;
            cancel = cancelRequest;
        }
        if (cancel) (*cancel)();
    }
    void BeginRequest(const CancelFunc& cancel, bool mayProbe, bool noBody) {
        bool gone;
        sink.BeginAnswer();
        {
            std::lock_guard lock(requestMu);
            cancelRequest = cancel;
            probeable = mayProbe;
            bodyDone = noBody;
            gone = hungUp;
            probeLocked();
        }
        if (gone) cancel();
    }
    void EndRequest() {
        std::lock_guard lock(requestMu);
        cancelRequest.reset();
        probeable = false;
    }
};

}  // namespace

// Connections between requests are parked in one epoll set, served by a pool of threads: a
// request still runs on one thread from its head to its answer, but an idle keep-alive
// connection holds no thread. About one thread a core runs the set (a runner): done with a
// request, it takes the next ready connection without sleeping, so a busy server serves many
// requests a wake-up. A runner still on one request after kStuck (a git, a slow client, a
// costly page) gives its place up to another thread, so blocking requests never hold up the
// rest, and goes on as a runner afterwards only if a place is free.
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    ServerOptions options;
    int listenFd = -1;
    int wakeFd = -1;   // ends the accept loop
    int epollFd = -1;  // parked connections
    int stopFd = -1;   // in the epoll set: the pool ends
    std::mutex mu;
    std::condition_variable cv;
    std::set<std::shared_ptr<Conn>> conns;
    Admission admission;                     // conns shared out by client and network
    std::atomic<bool> shuttingDown = false;  // written under `mu`, read without it
    int running = 0;                         // pool threads not yet at their end
    const int maxRunning;                    // no more threads than connections can use
    // Where a pool thread stands, for the monitor.
    struct Slot {
        // Serving a connection since then, kReleased once its place went to another thread,
        // 0 while not serving.
        std::atomic<Clock::rep> since = 0;
        bool taken = false;  // under poolMu
    };
    // Longer than a page takes, even on a loaded machine: a runner slowed by others is not
    // replaced, which would only add threads to the load.
    static constexpr auto kStuck = 10ms;
    static constexpr Clock::rep kReleased = -1;  // Slot::since of a runner whose place went
    const int maxRunners;
    std::mutex poolMu;
    std::condition_variable spareCv;  // spare threads sleep on it until a place frees
    std::atomic<int> runners = 0;     // changed under poolMu
    int spares = 0;                   // under poolMu
    std::atomic<int> offered = 0;     // places freed for spares not yet awake; under poolMu
    bool stopped = false;             // under poolMu
    std::deque<Slot> slots;           // under poolMu; never shrinks
    std::atomic<int> waiting = 0;     // runners asleep on the epoll set
    std::condition_variable monitorCv;
    std::atomic<bool> monitorAsleep = false;  // no runner held a place when it last looked
    std::unique_ptr<HangupWatcher> watcher = std::make_unique<HangupWatcher>();
    // Threads the system refused and accept failures come in floods: one line per burst.
    BurstLog refusals;
    BurstLog acceptErrors;

    explicit Impl(ServerOptions o)
        : options(std::move(o)),
          admission(PlacesRule(options)),
          maxRunning(static_cast<int>(std::min<int64_t>(admission.Rule().capacity, INT32_MAX - 1)) +
                     1),
          maxRunners(std::max(2, UsableCores())) {
        wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        epollFd = epoll_create1(EPOLL_CLOEXEC);
        epoll_event stop{.events = EPOLLIN, .data = {.ptr = nullptr}};
        epoll_ctl(epollFd, EPOLL_CTL_ADD, stopFd, &stop);
    }
    ~Impl() {
        if (listenFd >= 0) ::close(listenFd);
        ::close(wakeFd);
        ::close(stopFd);
        ::close(epollFd);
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

    // Waits until no pool thread runs or `deadline` passes; those still serving a connection.
    int WaitThreads(Clock::time_point deadline) {
        std::unique_lock lock(mu);
        cv.wait_until(lock, deadline, [&] { return running == 0; });
        if (running == 0) return 0;
        std::lock_guard pool(poolMu);
        int serving = 0;
        for (const auto& slot : slots) serving += slot.since.load() != 0 ? 1 : 0;
        return std::max(1, serving);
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
            // Lost to the connection turning active: it is left to finish its request. A
            // parked connection's thread-to-be sees the shut socket and ends it.
            if (!idle || !c->state.compare_exchange_strong(held, ConnState::Closing)) continue;
            ::shutdown(c->fd, SHUT_RDWR);
        }
        return conns.empty() && running == 0;
    }

    // Shuts parked connections that have waited past their limit: the first request's head
    // time from the connection's start, then the idle time. Under the server's lock.
    void SweepLocked(Clock::time_point now) {
        const auto count = now.time_since_epoch().count();
        for (const auto& c : conns) {
            auto held = c->state.load();
            if (held != ConnState::Idle && held != ConnState::New) continue;
            // An answer still queued is charged as the client takes it, under the floor.
            const bool cut = c->sink.Queued() && !c->sink.SettleParked();
            if (!cut && c->parkedUntil.load() > count) continue;
            if (c->state.compare_exchange_strong(held, ConnState::Closing))
                ::shutdown(c->fd, SHUT_RDWR);
        }
    }

    // Once the server is shutting down and every connection has ended, the pool ends.
    void StopIfDoneLocked() {
        if (!shuttingDown || !conns.empty()) return;
        uint64_t one = 1;
        (void)!::write(stopFd, &one, sizeof one);
        std::lock_guard pool(poolMu);
        stopped = true;
        spareCv.notify_all();
        monitorCv.notify_all();
    }

    void Remove(const std::shared_ptr<Conn>& c) {
        std::lock_guard lock(mu);
        if (conns.erase(c) > 0) c->place.Release();
        StopIfDoneLocked();
        cv.notify_all();
    }

    void Wake() {
        uint64_t one = 1;
        (void)!::write(wakeFd, &one, sizeof one);
    }

    // Starts a pool thread unless enough run; false only when none runs and none could start.
    bool AddWorker();
    void Work();
    // Takes a runner's place when one is free; otherwise sleeps as a spare until one frees, or
    // lingers out. False when the thread is to end.
    bool TakeRunnerPlace();
    // Frees the places of runners stuck on one request; started by Serve.
    void Monitor();
    // Gives the place of a runner about to wait on something outside to another thread.
    void Release(Slot& slot);
    // Serves what the connection sent, then parks it or ends it.
    void Turn(const std::shared_ptr<Conn>& c);
    // Serves requests while bytes are there; true when the connection waits for its next.
    bool ServeReady(Conn& c, bool& lingering);
    // Waits for the connection's next request without a thread; false when it must end.
    bool Park(Conn& c);
    void End(const std::shared_ptr<Conn>& c, bool lingering);
    bool ServeRequest(Conn& c, RequestHead head);
    // Answers a head too large, or without room to be held; whether it did.
    bool RefuseHead(Conn& c, const vq::Error& err);
    // Watches the connection's peer: a reset ends the request in progress. A FIN does not:
    // after a whole request the client may have only ended its sending, and is owed its
    // answers (Conn::PeerEnded); inside a body it ends the request as its read meets the end.
    void WatchHangup(const std::shared_ptr<Conn>& c, bool halfClose);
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
    ConnBody(SocketSink& sink, RequestReader& reader, bool expectContinue, CancelFunc cancel,
             std::function<void()> done)
        : sink_(sink),
          reader_(reader),
          expectContinue_(expectContinue),
          cancel_(std::move(cancel)),
          done_(std::move(done)) {}

    // Once the answer has begun, "100 Continue" may no longer be sent.
    const bool* headersSent = nullptr;

    Result<size_t> Read(char* buffer, size_t size) override {
        if (expectContinue_ && !continueSent_ && !(headersSent && *headersSent) &&
            !reader_.BodyDone()) {
            continueSent_ = true;
            TRY(sink_.SendAll("HTTP/1.1 100 Continue\r\n\r\n"));
        }
        auto read = reader_.ReadBody(buffer, size);
        // A client that ends its stream before its body has hung up on the request; one that
        // ends it after a whole request only waits for its answer.
        if (!read && Is(read.error(), ErrBodyCutShort)) {
            cutShort = true;
            cancel_();
        }
        if (read && !doneTold_ && reader_.BodyDone()) {
            doneTold_ = true;
            done_();
        }
        return read;
    }

    bool cutShort = false;  // the client hung up inside the body: it is owed no answer

private:
    SocketSink& sink_;
    RequestReader& reader_;
    bool expectContinue_;
    CancelFunc cancel_;
    std::function<void()> done_;
    bool doneTold_ = false;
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

    // The connection ends after this answer, told so when its head is still to go out.
    void CloseAfter() { keepAlive_ = false; }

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

bool Server::Impl::AddWorker() {
    {
        std::lock_guard lock(mu);
        if (running >= maxRunning || (shuttingDown && conns.empty())) return running > 0;
        ++running;
    }
    auto self = shared_from_this();
    auto started = StartDetached([self] {
        self->Work();
        self->ThreadDone();
    });
    if (started) return true;
    refusals.Log("http: serving: {}", started.error());
    std::lock_guard lock(mu);
    --running;
    cv.notify_all();
    return running > 0;
}

bool Server::Impl::TakeRunnerPlace() {
    // A spare left asleep this long ends.
    constexpr auto kLinger = 10s;
    std::unique_lock lock(poolMu);
    // A place offered to a spare is its own: others take only one nobody was offered.
    if (!stopped && runners + offered < maxRunners) {
        ++runners;
        return true;
    }
    ++spares;
    const bool got = spareCv.wait_for(lock, kLinger, [&] { return stopped || offered > 0; });
    --spares;
    if (stopped || !got) return false;
    --offered;
    ++runners;
    return true;
}

void Server::Impl::Work() {
    // A runner left asleep this long ends, unless it is the last one asleep.
    constexpr int kLingerMillis = 10'000;
    Slot* slot = nullptr;
    {
        std::lock_guard lock(poolMu);
        for (auto& s : slots) {
            if (!s.taken) {
                slot = &s;
                break;
            }
        }
        if (!slot) slot = &slots.emplace_back();
        slot->taken = true;
    }
    struct Hook {
        Impl* impl;
        Slot* slot;
    } hook{this, slot};
    SetBlockingHook(
        [](void* h) { static_cast<Hook*>(h)->impl->Release(*static_cast<Hook*>(h)->slot); }, &hook);
    struct Unhook {
        ~Unhook() { SetBlockingHook(nullptr, nullptr); }
    } unhook;
    bool placed = TakeRunnerPlace();
    while (placed) {
        epoll_event event{};
        waiting.fetch_add(1);
        const int n = epoll_wait(epollFd, &event, 1, kLingerMillis);
        const int others = waiting.fetch_sub(1) - 1;
        if (n < 0) {
            if (errno == EINTR) continue;
            Log("http: serving: epoll_wait: {}", ErrnoText(errno));
            break;
        }
        if (n == 0) {
            if (others > 0) break;
            continue;
        }
        if (event.data.ptr == nullptr) break;  // stopped: no connection is left
        auto* conn = static_cast<Conn*>(event.data.ptr);
        if constexpr (kRearm == EPOLL_CTL_ADD) epoll_ctl(epollFd, EPOLL_CTL_DEL, conn->fd, nullptr);
        // Under load the runners grow to their number, so one is left to take the next
        // connection while this one is served.
        if (others == 0 && runners.load() + offered.load() < maxRunners) AddWorker();
        slot->since = Clock::now().time_since_epoch().count();
        if (monitorAsleep.exchange(false)) monitorCv.notify_one();
        Turn(conn->shared_from_this());
        // Stuck long on that one, it gave its place to another thread meanwhile.
        if (slot->since.exchange(0) == kReleased) placed = TakeRunnerPlace();
    }
    std::lock_guard lock(poolMu);
    if (placed) --runners;
    slot->taken = false;
}

void Server::Impl::Release(Slot& slot) {
    auto since = slot.since.load();
    if (since <= 0 || !slot.since.compare_exchange_strong(since, kReleased)) return;
    {
        std::lock_guard lock(poolMu);
        --runners;
        if (spares > offered) {
            ++offered;
            spareCv.notify_one();
            return;
        }
    }
    // A new runner only when none is idle: one asleep on the set takes what comes.
    if (waiting.load() == 0) AddWorker();
}

void Server::Impl::Monitor() {
    // Sleeps until the earliest runner still holding its place could pass kStuck; with none,
    // longer and longer, until the next runner to start serves wakes it. Places already handed
    // on are nobody's to free.
    constexpr auto kIdleTick = 256ms;
    constexpr auto kLeast = 1ms;
    Clock::duration tick = kStuck;
    std::vector<Slot*> stuck;
    std::unique_lock lock(poolMu);
    while (!stopped) {
        monitorCv.wait_for(lock, tick);
        if (stopped) break;
        const auto now = Clock::now().time_since_epoch().count();
        const auto limit = std::chrono::duration_cast<Clock::duration>(kStuck).count();
        std::optional<Clock::rep> earliest;
        stuck.clear();
        for (auto& slot : slots) {
            const auto since = slot.since.load();
            if (since == 0 || since == kReleased) continue;
            if (now - since >= limit) {
                stuck.push_back(&slot);
            } else if (!earliest || since < *earliest) {
                earliest = since;
            }
        }
        if (earliest) {
            tick = std::max<Clock::duration>(Clock::duration(*earliest + limit - now), kLeast);
        } else {
            tick = std::min<Clock::duration>(std::max<Clock::duration>(tick * 2, kStuck),
                                             kIdleTick);
            monitorAsleep = true;
        }
        if (stuck.empty()) continue;
        // Slots are never removed, so the pointers stay good without the lock.
        lock.unlock();
        for (auto* slot : stuck) Release(*slot);
        lock.lock();
    }
}

void Server::Impl::Turn(const std::shared_ptr<Conn>& c) {
    bool lingering = false;
    if (ServeReady(*c, lingering) && Park(*c)) return;
    End(c, lingering);
}

bool Server::Impl::ServeReady(Conn& c, bool& lingering) {
    // Woken by the socket: its bytes (or its end) are there to read.
    bool woken = true;
    for (;;) {
        if (!c.reader.HeadBuffered()) {
            // A head still on its way waits parked, holding no thread, until its time is up.
            if (!woken) {
                if (c.reader.HeadStarted() && !c.headSince) c.headSince = Clock::now();
                return true;
            }
            woken = false;
            if (!SetState(c, ConnState::Active)) return false;
            // What the socket holds, without waiting for more.
            c.source.deadline = Clock::now();
            bool ended = false;
            while (!ended && !c.reader.HeadBuffered()) {
                auto more = c.reader.ReadMore();
                if (!more && Is(more.error(), ErrTimeout)) break;
                if (!more) {
                    lingering = RefuseHead(c, more.error());
                    return false;
                }
                ended = !*more;
            }
            c.source.deadline.reset();
            if (!c.reader.HeadBuffered()) {
                if (!c.reader.HeadStarted()) return !ended;
                if (!c.headSince) c.headSince = c.first ? c.accepted : Clock::now();
                // Cut short by the peer's end, the head is answered as it stands.
                if (!ended) return true;
            }
        } else if (!SetState(c, ConnState::Active)) {
            return false;
        }
        woken = false;
        // Arrived whole: the head is read without waiting, its deadline only a bound.
        if (!c.headSince) c.headSince = c.first ? c.accepted : Clock::now();
        c.source.deadline = *c.headSince + options.readHeaderTimeout;
        c.headSince.reset();
        auto head = c.reader.ReadHead();
        c.source.deadline.reset();
        if (!head) {
            const auto& err = head.error();
            if (RefuseHead(c, err)) {
                lingering = true;
            } else if (err.As<UnsupportedTransferEncoding>()) {
                (void)c.sink.SendAll(ErrorResponse(501, "unsupported transfer encoding"));
                lingering = true;
            } else if (err.As<MalformedRequest>()) {
                (void)c.sink.SendAll(ErrorResponse(400));
                lingering = true;
            }
            return false;
        }
        c.first = false;
        if (!ServeRequest(c, std::move(*head))) {
            lingering = true;
            return false;
        }
    }
}

void Server::Impl::WatchHangup(const std::shared_ptr<Conn>& c, bool halfClose) {
    std::lock_guard lock(c->watchMu);
    if (c->ended) return;
    HangupWatcher* hangups = watcher.get();
    c->watch = hangups->Watch(
        c->fd,
        [this, c](bool reset) {
            if (reset) {
                c->HungUp();
                return;
            }
            c->PeerEnded();
            // What the probe draws, or any later reset, still ends the request.
            WatchHangup(c, false);
        },
        halfClose);
}

bool Server::Impl::RefuseHead(Conn& c, const vq::Error& err) {
    if (Is(err, ErrHeaderTooLarge)) {
        (void)c.sink.SendAll(ErrorResponse(431));
        return true;
    }
    if (Is(err, ErrHeadRoom)) {
        (void)c.sink.SendAll(ErrorResponse(503, "no room for the request head"));
        return true;
    }
    return false;
}

bool Server::Impl::Park(Conn& c) {
    // A head on its way has the head's time from its first byte (the connection's start for
    // the first); otherwise the idle time, from now.
    const auto until = c.headSince ? *c.headSince + options.readHeaderTimeout
                       : c.first   ? c.accepted + options.readHeaderTimeout
                                   : Clock::now() + options.idleTimeout;
    c.parkedUntil = until.time_since_epoch().count();
    c.sink.Parked();
    if (!SetState(c, ConnState::Idle)) return false;
    // One-shot: the thread that takes the connection owns it until it parks it again.
    epoll_event event{.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT, .data = {.ptr = &c}};
    return epoll_ctl(epollFd, kRearm, c.fd, &event) == 0;
}

void Server::Impl::End(const std::shared_ptr<Conn>& c, bool lingering) {
    uint64_t watch;
    {
        std::lock_guard lock(c->watchMu);
        c->ended = true;
        watch = c->watch;
    }
    watcher->Unwatch(watch);
    epoll_ctl(epollFd, EPOLL_CTL_DEL, c->fd, nullptr);
    const int fd = c->fd;
    // What the client has not taken is waited for under the floor, and a connection closed
    // with output left unacknowledged is reset: its queue would otherwise outlive it in the
    // kernel. A closing server waits for none.
    const bool drained =
        !c->sink.Stalled() && (!c->sink.Queued() || (!ShuttingDown() && c->sink.Drain()));
    Remove(c);
    if (!drained)
        ResetClose(fd);
    else if (lingering)
        LingeringClose(fd);
    else
        ::close(fd);
}

bool Server::Impl::ServeRequest(Conn& c, RequestHead head) {
    auto& sink = c.sink;
    auto& reader = c.reader;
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
    if (options.requestClient) {
        auto named = std::make_shared<const ClientKey>(options.requestClient(request));
        if (!c.place.TryMove(*named)) {
            (void)sink.SendAll(ErrorResponse(429));
            return false;
        }
        request.SetContext(WithClient(ctx, std::move(named)));
    } else {
        request.SetContext(WithClient(ctx, c.client));
    }
    auto body = std::make_unique<ConnBody>(sink, reader, head.expectContinue, cancel,
                                           [&c] { c.BodyRead(); });
    auto* bodyPtr = body.get();
    request.SetBody(std::move(body));
    ConnWriter writer(sink, request, reader, cancel, head.keepAlive);
    bodyPtr->headersSent = &writer.headersSent;
    c.BeginRequest(cancel, request.protoMinor >= 1, request.contentLength == 0);
    c.source.BeginBody();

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
    if (bodyPtr->cutShort) aborted = true;
    // The answer is decided: what the body took of the room is free for others while the
    // answer goes out.
    request.ReleaseBodyRoom();
    request.header = {};
    reader.ReleaseHead();
    if (aborted) {
        cancel();
        return false;
    }
    // Between requests a named client's connection is the peer's pool's, which the reserve
    // is not for.
    if (options.requestClient && !c.place.TryMove({})) writer.CloseAfter();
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
    {
        std::lock_guard lock(impl->mu);
        ++impl->running;
    }
    auto monitor = StartDetached([impl] {
        impl->Monitor();
        impl->ThreadDone();
    });
    if (!monitor) {
        impl->ThreadDone();
        return Wrap(monitor.error(), "http");
    }
    // How often parked connections are checked for having waited too long: a connection
    // closes at most this much past its limit.
    const auto sweepEvery = std::clamp<std::chrono::milliseconds>(
        std::min(impl->options.readHeaderTimeout, impl->options.idleTimeout) / 8, 10ms, 1s);
    auto nextSweep = Clock::now();
    auto backoff = 5ms;
    for (;;) {
        {
            // At the cap, new connections wait in the listen backlog until one closes.
            std::unique_lock lock(impl->mu);
            for (;;) {
                if (impl->shuttingDown) return ErrServerClosed;
                if (auto now = Clock::now(); now >= nextSweep) {
                    impl->SweepLocked(now);
                    nextSweep = now + sweepEvery;
                }
                if (!impl->admission.Full()) break;
                impl->cv.wait_until(lock, nextSweep);
            }
        }
        pollfd fds[2] = {{.fd = impl->listenFd, .events = POLLIN, .revents = 0},
                         {.fd = impl->wakeFd, .events = POLLIN, .revents = 0}};
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(nextSweep - Clock::now());
        int rc = ::poll(fds, 2, static_cast<int>(std::max<int64_t>(wait.count(), 0)));
        if (rc < 0) {
            if (errno == EINTR) continue;
            return Errorf("accept: {}", ErrnoText(errno));
        }
        if (rc == 0) continue;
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
        setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kNotSentLowWater, sizeof kNotSentLowWater);
        auto conn = std::make_shared<Conn>(fd, impl->options);
        conn->remoteAddr = PeerAddress(peer);
        conn->client = std::make_shared<const ClientKey>(ClientKeyOf(peer));
        if (impl->options.account) {
            conn->reader.ChargeTo(*impl->options.account, *conn->client);
            conn->sink.ChargeTo(*impl->options.account, *conn->client);
        }
        conn->parkedUntil =
            (conn->accepted + impl->options.readHeaderTimeout).time_since_epoch().count();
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
        }
        impl->WatchHangup(conn, true);
        const bool served = impl->runners.load() > 0 || impl->AddWorker();
        epoll_event event{.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT,
                          .data = {.ptr = conn.get()}};
        if (!served || epoll_ctl(impl->epollFd, EPOLL_CTL_ADD, fd, &event) != 0) {
            // No thread to serve it: this client is turned away, the server goes on.
            if (served)
                impl->refusals.Log("http: serving {}: epoll: {}", conn->remoteAddr,
                                   ErrnoText(errno));
            {
                std::lock_guard lock(conn->watchMu);
                conn->ended = true;
            }
            impl->watcher->Unwatch(conn->watch);
            impl->Remove(conn);
            ::close(fd);
        }
    }
}

Result<void> Server::Shutdown(const Context& ctx) {
    auto impl = impl_;
    {
        std::lock_guard lock(impl->mu);
        impl->shuttingDown = true;
        impl->StopIfDoneLocked();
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
        impl->StopIfDoneLocked();
        impl->cv.notify_all();
        impl->Wake();
        for (const auto& c : impl->conns) {
            open.push_back(c);
            if (c->MarkClosing()) ::shutdown(c->fd, SHUT_RDWR);
        }
    }
    // Outside the server's lock: a request's cancel callbacks may take it.
    for (const auto& c : open) c->HungUp();
    // Every pool thread ends here, so none outlives the server (or the process's static
    // values); a handler that ignores its context is waited for a bounded time only.
    if (int left = impl->WaitThreads(Clock::now() + 5s); left > 0) {
        Log("http: close: {} connection threads still running", left);
    }
}

}  // namespace vq::http
