// One connection from key exchange to the end of its git command. Everything libssh does for
// the connection happens on its thread; a second thread copies the client's input into git.
#include <libssh/callbacks.h>
#include <libssh/server.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/progress_floor.hpp"
#include "base/thread.hpp"
#include "db/db.hpp"
#include "gitcmd/capture.hpp"
#include "gitcmd/git.hpp"
#include "proc/process.hpp"
#include "proc/spool.hpp"
#include "sshd/internal.hpp"

namespace vq::sshd {

namespace {

using Clock = std::chrono::steady_clock;

// Refused sign-in attempts after which a connection is dropped.
constexpr int kMaxAuthFailures = 20;
// Read size for git's output, and so the most read ahead of what the client has taken.
constexpr size_t kChunk = 64 * 1024;

constexpr std::string_view kUnsupported =
    "error: only git-upload-pack and git-receive-pack are supported\n";

// Bytes read from git that the channel has not taken yet.
struct Pending {
    std::string data;
    size_t offset = 0;
    bool empty() const { return offset == data.size(); }
};

struct GitRun {
    int code = 128;
    std::string captured;
    bool lost = false;  // the connection ended before git did
};

void CopyInput(InputQueue& queue, proc::File input, gitcmd::CapWriter* capture) {
    std::string chunk;
    while (queue.Pop(chunk)) {
        if (capture != nullptr) capture->Write(chunk);
        // git stopped reading; its exit status tells the rest.
        if (!input.WriteAll(chunk)) {
            queue.Abort();
            break;
        }
    }
    // Leaving closes git's input, which is how git learns the client has finished.
}

// git's output on its way into a fetch's spool, and the fetch place of the request git is
// answering: the place goes back as soon as git has written the answer it was taken for,
// however long the client takes to read it. git's answers each end with a flush packet, which
// this counts; a version 0 session's last answer, its pack, ends with git.
class GitAnswers {
public:
    // Holds `place` until the next answer git finishes.
    void Hold(gitcmd::FetchRoom::Place place, proc::Spool& spool) {
        std::lock_guard lock(mu_);
        spool.Charge(std::move(place.spool));
        place_ = std::move(place);
        releaseAt_ = flushes_ + 1;
    }
    bool Holding() const {
        std::lock_guard lock(mu_);
        return place_.has_value();
    }

    // The filler's side: copies git's output into the spool until git closes it.
    void Fill(proc::File out, proc::Spool& spool) {
        std::vector<char> buffer(kSpoolChunk);
        Error failure;
        for (;;) {
            auto n = out.Read(buffer.data(), buffer.size());
            if (!n) failure = n.error();
            if (!n || *n == 0) break;
            const std::string_view chunk(buffer.data(), *n);
            // Counted first: the place goes back before the client can see the answer's end.
            count(chunk, spool);
            if (auto kept = spool.Append(chunk); !kept) {
                failure = kept.error();
                break;
            }
        }
        release(spool);
        spool.Finish(failure);
    }

private:
    // Follows git's pkt-lines while they frame its output; a pack sent without framing ends
    // with git.
    void count(std::string_view bytes, proc::Spool& spool) {
        while (framed_ && !bytes.empty()) {
            if (left_ > 0) {
                const size_t n = std::min(left_, bytes.size());
                left_ -= n;
                bytes.remove_prefix(n);
                continue;
            }
            const size_t n = std::min(4 - digits_.size(), bytes.size());
            digits_.append(bytes.substr(0, n));
            bytes.remove_prefix(n);
            if (digits_.size() < 4) return;
            const int length = gitcmd::PacketLength(digits_);
            digits_.clear();
            if (length < 0 || length == 3) {
                framed_ = false;
                return;
            }
            if (length >= 4) left_ = static_cast<size_t>(length) - 4;
            if (length != 0) continue;
            std::lock_guard lock(mu_);
            if (++flushes_ >= releaseAt_ && place_) releaseLocked(spool);
        }
    }
    void release(proc::Spool& spool) {
        std::lock_guard lock(mu_);
        if (place_) releaseLocked(spool);
    }
    void releaseLocked(proc::Spool& spool) {
        place_->GitEnded();
        place_.reset();
        spool.Settle();
    }

    static constexpr size_t kSpoolChunk = 1 << 20;
    mutable std::mutex mu_;
    std::optional<gitcmd::FetchRoom::Place> place_;
    int64_t flushes_ = 0;
    int64_t releaseAt_ = 0;
    std::string digits_;
    size_t left_ = 0;
    bool framed_ = true;
};

class Connection {
public:
    Connection(Server::Impl& server, ssh_session session, Context ctx, CancelFunc cancel)
        : server_(server),
          session_(session),
          ctx_(std::move(ctx)),
          cancel_(std::move(cancel)),
          floor_(server.owner.Floor.minRate, server.owner.Floor.window, server.owner.Floor.window) {
    }
    ~Connection() {
        endSignInDeadline();
        if (event_ != nullptr) {
            ssh_event_remove_session(event_, session_);
            ssh_event_free(event_);
        }
    }

    void Run();

private:
    static int onPublicKey(ssh_session, const char* user, ssh_key key, char state, void* data);
    static ssh_channel onChannelOpen(ssh_session session, void* data);
    static int onPty(ssh_session, ssh_channel, const char*, int, int, int, int, void*) { return 0; }
    static int onShell(ssh_session, ssh_channel, void* data);
    static int onExec(ssh_session, ssh_channel, const char* command, void* data);
    static int onEnv(ssh_session, ssh_channel, const char* name, const char* value, void* data);
    static void onClose(ssh_session, ssh_channel, void* data) {
        static_cast<Connection*>(data)->remoteClosed_ = true;
    }

    void startSignInDeadline();
    void endSignInDeadline();
    bool dead() const;
    bool idle();
    int millisUntilIdle() const;
    bool awaitRequest();
    void handle();
    void fail(std::string_view message);
    void finish(int code);
    GitRun runGit(const std::string& program, const std::string& dir, bool receive);
    std::optional<gitcmd::FetchRoom::Place> awaitFetchPlace();
    // After a wait for a place: whether the repository is still there and still the client's
    // to read; told to the client when not.
    bool stillReadable();
    bool pump(proc::Process& git, InputQueue& queue, FetchGate* gate);
    bool readSpool(Pending& pending);
    bool send(Pending& pending, bool toStderr, bool& moved);
    void noteTaken();
    bool pullInput(InputQueue& queue, FetchGate* gate, char* buffer, size_t size, bool& moved);
    bool passInput(InputQueue& queue, FetchGate& gate, bool& moved);

    Server::Impl& server_;
    ssh_session session_;
    ssh_event event_ = nullptr;
    Context ctx_;
    CancelFunc cancel_;
    ssh_server_callbacks_struct serverCallbacks_{};
    ssh_channel_callbacks_struct channelCallbacks_{};
    // Shuts the socket when the client has not signed in by the server's SignInTimeout: the
    // key exchange blocks in libssh, which a shut socket ends at once.
    std::optional<CancelFunc> signInRelease_;
    CancelRegistration signInWatch_;
    ssh_counter_struct traffic_{};
    uint64_t lastTraffic_ = 0;
    Clock::time_point lastActive_ = Clock::now();
    // What the client must keep taking of git's output (Server::Floor).
    ProgressFloor floor_;
    uint64_t channelSent_ = 0;  // bytes of git's output the channel took
    uint64_t taken_ = 0;        // of those, paid for: the client has taken them

    std::string account_;  // set by a signed sign-in only
    int authFailures_ = 0;
    ssh_channel channel_ = nullptr;
    bool remoteClosed_ = false;
    enum class Request { None, Exec, Shell } request_ = Request::None;
    std::string command_;
    std::string gitProtocol_;
    // A fetch's repository, as found before git started.
    int64_t repoID_ = 0;
    std::string repoDir_;
    // git's output as it comes, read by the client at its pace from `spoolRead_` on; and the
    // place of the request git answers, held until git has written its answer (FetchGate).
    std::shared_ptr<proc::Spool> spool_;
    int64_t spoolRead_ = 0;
    GitAnswers answers_;
    // The client may no longer read the repository it asked for: git goes, and 128 is said.
    bool refused_ = false;
};

int Connection::onPublicKey(ssh_session, const char* user, ssh_key key, char state, void* data) {
    auto& c = *static_cast<Connection*>(data);
    // A probe only asks whether a key would do. Only a signature libssh has checked proves
    // that the client holds the private half, so only that attempt names the account.
    if (state != SSH_PUBLICKEY_STATE_NONE && state != SSH_PUBLICKEY_STATE_VALID) {
        ++c.authFailures_;
        return SSH_AUTH_DENIED;
    }
    auto owner = c.server_.keyOwner(c.ctx_, user != nullptr ? user : "", key);
    if (!owner) {
        ++c.authFailures_;
        return SSH_AUTH_DENIED;
    }
    if (state == SSH_PUBLICKEY_STATE_VALID) c.account_ = std::move(*owner);
    return SSH_AUTH_SUCCESS;
}

ssh_channel Connection::onChannelOpen(ssh_session session, void* data) {
    auto& c = *static_cast<Connection*>(data);
    // One session channel per connection, which is all a git client opens.
    if (c.account_.empty() || c.channel_ != nullptr) return nullptr;
    c.channel_ = ssh_channel_new(session);
    if (c.channel_ == nullptr) return nullptr;
    c.channelCallbacks_ = {};
    ssh_callbacks_init(&c.channelCallbacks_);
    c.channelCallbacks_.userdata = &c;
    c.channelCallbacks_.channel_close_function = onClose;
    c.channelCallbacks_.channel_pty_request_function = onPty;
    c.channelCallbacks_.channel_shell_request_function = onShell;
    c.channelCallbacks_.channel_exec_request_function = onExec;
    c.channelCallbacks_.channel_env_request_function = onEnv;
    ssh_set_channel_callbacks(c.channel_, &c.channelCallbacks_);
    return c.channel_;
}

int Connection::onShell(ssh_session, ssh_channel, void* data) {
    auto& c = *static_cast<Connection*>(data);
    if (c.request_ != Request::None) return 1;
    c.request_ = Request::Shell;
    return 0;
}

int Connection::onExec(ssh_session, ssh_channel, const char* command, void* data) {
    auto& c = *static_cast<Connection*>(data);
    if (c.request_ != Request::None) return 1;
    c.request_ = Request::Exec;
    c.command_ = command != nullptr ? command : "";
    return 0;
}

int Connection::onEnv(ssh_session, ssh_channel, const char* name, const char* value, void* data) {
    auto& c = *static_cast<Connection*>(data);
    if (c.request_ != Request::None) return 1;
    // The protocol request is the only variable git is given; the last one sent counts.
    if (name != nullptr && std::strcmp(name, "GIT_PROTOCOL") == 0) {
        c.gitProtocol_ = value != nullptr ? value : "";
    }
    return 0;
}

bool Connection::dead() const {
    return (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0;
}

// True once the socket has carried nothing for the idle timeout.
bool Connection::idle() {
    uint64_t total = traffic_.in_bytes + traffic_.out_bytes;
    auto now = Clock::now();
    if (total != lastTraffic_) {
        lastTraffic_ = total;
        lastActive_ = now;
        return false;
    }
    return now - lastActive_ >= std::chrono::seconds(kIdleTimeoutSeconds);
}

int Connection::millisUntilIdle() const {
    auto left = lastActive_ + std::chrono::seconds(kIdleTimeoutSeconds) - Clock::now();
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::clamp<int64_t>(millis, 0, 1000 * kIdleTimeoutSeconds) + 1);
}

void Connection::startSignInDeadline() {
    auto [deadline, release] = WithTimeout(Context::Background(), server_.owner.SignInTimeout);
    signInRelease_ = release;
    signInWatch_ = deadline.OnCancel([fd = ssh_get_fd(session_)] { ::shutdown(fd, SHUT_RDWR); });
}

// Called before the socket closes: Reset waits out a shutdown in progress, so none can reach
// a descriptor number given to another connection.
void Connection::endSignInDeadline() {
    signInWatch_.Reset();
    if (signInRelease_) (*signInRelease_)();
    signInRelease_.reset();
}

void Connection::Run() {
    startSignInDeadline();
    long timeout = static_cast<long>(server_.owner.SignInTimeout.count());
    ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &timeout);
    ssh_set_counters(session_, &traffic_, nullptr);
    ssh_callbacks_init(&serverCallbacks_);
    serverCallbacks_.userdata = this;
    serverCallbacks_.auth_pubkey_function = onPublicKey;
    serverCallbacks_.channel_open_request_session_function = onChannelOpen;
    ssh_set_server_callbacks(session_, &serverCallbacks_);
    if (ssh_handle_key_exchange(session_) != SSH_OK) return;
    ssh_set_auth_methods(session_, SSH_AUTH_METHOD_PUBLICKEY);
    // From here every libssh call returns at once; poll decides when to call again.
    ssh_set_blocking(session_, 0);
    event_ = ssh_event_new();
    if (event_ == nullptr || ssh_event_add_session(event_, session_) != SSH_OK) return;
    if (!awaitRequest()) return;
    handle();
}

// Sign-in, the channel, its environment and the command: until exec or shell arrives.
bool Connection::awaitRequest() {
    while (request_ == Request::None) {
        if (!account_.empty()) endSignInDeadline();
        if (dead() || remoteClosed_ || authFailures_ > kMaxAuthFailures || idle()) return false;
        if (ssh_event_dopoll(event_, std::min(millisUntilIdle(), 1000)) == SSH_ERROR) {
            return false;
        }
    }
    return true;
}

void Connection::handle() {
    if (request_ == Request::Shell) return fail(kUnsupported);
    auto parsed = ParseGitCommand(command_);
    if (!parsed) return fail(kUnsupported);
    if (!gitcmd::ValidRepoName(parsed->repo)) return fail("error: invalid repository name\n");
    auto repo = server_.db.RepoByName(ctx_, parsed->repo);
    if (!repo) {
        Log("ssh repo lookup failed: {}", repo.error());
        return fail("error: internal error\n");
    }
    if (!*repo) return fail("error: repository not found\n");
    bool admin = account_ == "admin";
    bool receive = parsed->program == "git-receive-pack";
    if (receive && !admin) return fail("error: push access denied\n");
    if ((*repo)->IsPrivate && !admin) return fail("error: repository access denied\n");

    if (!receive) {
        repoID_ = (*repo)->ID;
        GitRun run = runGit(parsed->program, server_.git.RepoPath((*repo)->Name), false);
        if (!run.lost) finish(run.code);
        return;
    }
    // Held for the whole push: git makes its quarantine at the path it was given, so a
    // directory moved meanwhile would get it back at the old path. A push that waited through
    // a rename goes on under the new name; one that waited through a deletion finds nothing.
    const int64_t id = (*repo)->ID;
    auto hold = server_.git.Holds().Use(ctx_, id);
    if (!hold) return;  // the connection is ending
    auto current = server_.db.RepoByID(ctx_, id);
    if (!current) {
        Log("ssh repo lookup failed: {}", current.error());
        return fail("error: internal error\n");
    }
    if (!*current) return fail("error: repository not found\n");
    const std::string name = (*current)->Name;
    GitRun run = runGit(parsed->program, server_.git.RepoPath(name), true);
    const Server& owner = server_.owner;
    if (owner.OnPush) owner.OnPush(id, name, run.captured);
    hold->Release();
    if (run.code == 0 && owner.TriggerForPush) {
        owner.TriggerForPush(id, name, std::move(run.captured));
    }
    if (!run.lost) finish(run.code);
}

void Connection::fail(std::string_view message) {
    ssh_channel_write_stderr(channel_, message.data(), static_cast<uint32_t>(message.size()));
    finish(128);
}

// Sends the exit status and closes the channel, then stays until the client has closed its
// side, so what is still buffered reaches it.
void Connection::finish(int code) {
    ssh_channel_request_send_exit_status(channel_, code);
    ssh_channel_send_eof(channel_);
    ssh_channel_close(channel_);
    while (!remoteClosed_ && !dead() && !idle()) {
        if (ssh_event_dopoll(event_, std::min(millisUntilIdle(), 1000)) == SSH_ERROR) break;
    }
}

// A place among the fetches running; none when the client left while it waited.
std::optional<gitcmd::FetchRoom::Place> Connection::awaitFetchPlace() {
    gitcmd::FetchRoom& room = server_.git.FetchRoom();
    // The wait runs on a thread of its own while this one goes on serving the session: a
    // client's keep-alives are answered (one left unanswered long enough drops the
    // connection), and its hang-up or closed channel ends the wait.
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return std::nullopt;
    auto [waitCtx, stop] = WithCancel(ctx_);
    std::optional<Result<gitcmd::FetchRoom::Place>> entered;
    auto waiter = StartThread([&, waitCtx = waitCtx] {
        entered = room.Enter(waitCtx, repoDir_, room.ThreadShare());
        const uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
    });
    if (!waiter) {
        stop();
        ::close(wake);
        return std::nullopt;
    }
    for (bool woken = false; !woken;) {
        if (dead() || remoteClosed_) break;
        short socketEvents = POLLIN;
        if ((ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) != 0) socketEvents |= POLLOUT;
        pollfd fds[2] = {{ssh_get_fd(session_), socketEvents, 0}, {wake, POLLIN, 0}};
        if (poll(fds, 2, 1000) < 0 && errno != EINTR) break;
        woken = fds[1].revents != 0;
        if (fds[0].revents != 0 && ssh_event_dopoll(event_, 0) == SSH_ERROR) break;
    }
    // Ends the wait when the loop left it early; after a place is given, it does nothing.
    stop();
    waiter->join();
    ::close(wake);
    if (!entered || !*entered || dead() || remoteClosed_) return std::nullopt;
    return std::move(**entered);
}

bool Connection::stillReadable() {
    auto current = server_.db.RepoByID(ctx_, repoID_);
    std::string_view refusal;
    if (!current) {
        Log("ssh repo lookup failed: {}", current.error());
        refusal = "error: internal error\n";
    } else if (!*current) {
        refusal = "error: repository not found\n";
    } else if ((*current)->IsPrivate && account_ != "admin") {
        refusal = "error: repository access denied\n";
    }
    if (refusal.empty()) return true;
    ssh_channel_write_stderr(channel_, refusal.data(), static_cast<uint32_t>(refusal.size()));
    return false;
}

GitRun Connection::runGit(const std::string& program, const std::string& dir, bool receive) {
    proc::Command command;
    command.program = program;
    command.args = {dir};
    command.env = server_.git.EnvWithProtocol(gitProtocol_);
    gitcmd::FetchRoom& room = server_.git.FetchRoom();
    int64_t dataLimit = 0;
    if (!receive) {
        // git starts before its request is known, with the bounds of a fetch of the repository.
        repoDir_ = dir;
        const auto settings = room.GitEnv(room.ThreadShare());
        command.env->insert(command.env->end(), settings.begin(), settings.end());
        dataLimit = std::max(gitcmd::UploadPackDataBytes(), room.Cost(dir).dataLimit);
        auto spool = room.NewSpool();
        if (!spool) {
            Log("{} failed to start for {}: {}", program, dir, spool.error());
            return {};
        }
        spool_ = std::move(*spool);
    }
    auto started = proc::Process::Start(ctx_, command,
                                        {.input = proc::Stdio::Pipe,
                                         .output = proc::Stdio::Pipe,
                                         .errors = proc::Stdio::Pipe,
                                         .maxDataBytes = dataLimit,
                                         // A push cut short removes its own quarantine, and
                                         // only its own.
                                         .stopGently = receive});
    if (!started) {
        Log("{} failed to start for {}: {}", program, dir, started.error());
        return {};
    }
    proc::Process& git = *started;
    std::optional<gitcmd::CapWriter> capture;
    if (receive) capture.emplace();
    InputQueue queue;
    auto copier = StartThread([&queue, input = std::move(git.Stdin()),
                               capture = capture ? &*capture : nullptr]() mutable {
        CopyInput(queue, std::move(input), capture);
    });
    if (!copier) {
        // Git goes with its input closed; the client hears 128 as for any failed start.
        Log("{} failed to start for {}: {}", program, dir, copier.error());
        return {};
    }
    // A fetch's output goes into its spool as fast as git writes it.
    std::optional<std::thread> filler;
    if (spool_) {
        auto fill = StartThread(
            [this, out = std::move(git.Stdout())]() mutable { answers_.Fill(std::move(out), *spool_); });
        if (!fill) {
            Log("{} failed to start for {}: {}", program, dir, fill.error());
            queue.Abort();
            git.Kill();
            (void)git.Wait();
            copier->join();
            return {};
        }
        filler = std::move(*fill);
    }

    // A fetch takes its place once its request is complete (FetchGate), and waits for it there.
    std::optional<FetchGate> gate;
    if (!receive) gate.emplace();
    GitRun run;
    run.lost = !pump(git, queue, gate ? &*gate : nullptr) && !refused_;
    // A client that went away takes its git with it.
    if (run.lost) cancel_();
    if (refused_) git.Kill();
    auto waited = git.Wait();
    queue.Abort();
    copier->join();
    if (filler) {
        filler->join();
        room.Measured(dir, git.PeakBytes());
    }
    run.code = 0;
    if (!waited) {
        if (auto status = waited.error().As<proc::ExitStatus>()) {
            run.code = status->code;
        } else {
            Log("{} failed for {}: {}", program, dir, waited.error());
            run.code = 128;
        }
    }
    if (capture) run.captured = capture->Take();
    if (refused_) run.code = 128;
    return run;
}

// Moves git's output to the client and the client's input towards git until git has closed
// its output; false when the connection ended first or the client took too little of it.
bool Connection::pump(proc::Process& git, InputQueue& queue, FetchGate* gate) {
    proc::File& out = git.Stdout();
    proc::File& err = git.Stderr();
    Pending outPending, errPending;
    std::vector<char> buffer(kChunk);
    for (;;) {
        // Every libssh call here may read packets off the socket: input the next poll would
        // never see again, or a window that lets pending output go. So these go round until
        // nothing moves before the thread sleeps.
        for (bool moved = true; moved;) {
            moved = false;
            if (!pullInput(queue, gate, buffer.data(), buffer.size(), moved)) return false;
            if (spool_ && outPending.empty()) {
                // Drained before the read, so bytes that come after it wake the poll below.
                spool_->DrainWake();
                if (!readSpool(outPending)) return false;
                if (!outPending.empty()) {
                    if (gate != nullptr) gate->FromGit(outPending.data);
                    moved = true;
                }
            }
            if (!send(outPending, false, moved) || !send(errPending, true, moved)) return false;
        }
        if (dead() || remoteClosed_) return false;
        const bool outOpen = spool_ ? !spool_->Ended() || spoolRead_ < spool_->Written()
                                    : out.IsOpen();
        if (!outOpen && !err.IsOpen() && outPending.empty() && errPending.empty()) {
            return true;
        }

        // Output the client does not take: the wait counts against the floor. Only this wait:
        // git working out what to send (counting objects, say) costs the client nothing. What
        // the client took during a wait is paid for before the wait is spent.
        const bool waiting = floor_.Enabled() && (!outPending.empty() || !errPending.empty());
        int timeout = millisUntilIdle();
        if (waiting) {
            noteTaken();
            if (floor_.LeftMillis().count() <= 0) return false;
            timeout = static_cast<int>(std::min<int64_t>(timeout, floor_.NextWait().count()));
        }

        // The client's output is read a chunk at a time, the next once the last has gone: from
        // the spool, which git fills at its own pace, or (a push's answer) from git itself.
        pollfd fds[4];
        nfds_t count = 0;
        short socketEvents = POLLIN;
        if ((ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) != 0) socketEvents |= POLLOUT;
        fds[count++] = {ssh_get_fd(session_), socketEvents, 0};
        int outIndex = -1, errIndex = -1;
        if (outOpen && outPending.empty()) {
            outIndex = static_cast<int>(count);
            fds[count++] = {spool_ ? spool_->WakeFd() : out.Fd(), POLLIN, 0};
        }
        if (err.IsOpen() && errPending.empty()) {
            errIndex = static_cast<int>(count);
            fds[count++] = {err.Fd(), POLLIN, 0};
        }
        int wakeIndex = static_cast<int>(count);
        fds[count++] = {queue.WakeFd(), POLLIN, 0};

        const auto start = Clock::now();
        int ready = poll(fds, count, timeout);
        if (waiting) {
            noteTaken();
            floor_.Spend(Clock::now() - start);
        }
        if (ready < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (fds[0].revents != 0 && ssh_event_dopoll(event_, 0) == SSH_ERROR) return false;
        if (idle()) return false;
        auto take = [&](int index, proc::File& source, Pending& pending) {
            if (index < 0 || fds[index].revents == 0) return;
            auto n = source.Read(buffer.data(), buffer.size());
            if (!n || *n == 0) {
                source.Close();
                return;
            }
            pending.data.assign(buffer.data(), *n);
            pending.offset = 0;
        };
        if (!spool_) take(outIndex, out, outPending);
        take(errIndex, err, errPending);
        if (fds[wakeIndex].revents != 0) queue.DrainWake();
    }
}

// The next chunk of the spool, if any is there; false when the spool failed.
bool Connection::readSpool(Pending& pending) {
    pending.data.resize(kChunk);
    pending.offset = 0;
    auto n = spool_->ReadNow(spoolRead_, pending.data.data(), pending.data.size());
    pending.data.resize(n ? *n : 0);
    if (!n) return false;
    spoolRead_ += static_cast<int64_t>(*n);
    spool_->Discard(spoolRead_);
    return true;
}

// Pays for the output the client has taken: what its window let the channel send and the
// socket has seen acknowledged. Neither alone will do: replies to keep-alives are acknowledged
// bytes too, and what the window took may still wait in the socket's buffer.
void Connection::noteTaken() {
    uint64_t acknowledged = traffic_.out_bytes;
    int queued = 0;
    if (ioctl(ssh_get_fd(session_), SIOCOUTQ, &queued) == 0 && queued >= 0 &&
        static_cast<uint64_t>(queued) <= acknowledged) {
        acknowledged -= static_cast<uint64_t>(queued);
    }
    uint64_t taken = std::min(channelSent_, acknowledged);
    if (taken <= taken_) return;
    floor_.Earn(taken - taken_);
    taken_ = taken;
}

// Hands pending bytes to the channel as far as its window allows; false when the channel
// cannot take data any more.
bool Connection::send(Pending& pending, bool toStderr, bool& moved) {
    while (!pending.empty()) {
        // What the socket has not taken stays in libssh's memory: no more is handed over until
        // it has, so a client that does not read holds no more than one chunk there.
        if ((ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) != 0) return true;
        uint32_t window = ssh_channel_window_size(channel_);
        if (window == 0) return true;
        size_t size = std::min<size_t>(pending.data.size() - pending.offset, window);
        const char* data = pending.data.data() + pending.offset;
        int n = toStderr ? ssh_channel_write_stderr(channel_, data, static_cast<uint32_t>(size))
                         : ssh_channel_write(channel_, data, static_cast<uint32_t>(size));
        if (n < 0) return false;
        // Nothing taken while keys are re-exchanged: try again after the next packets.
        if (n == 0) return true;
        pending.offset += static_cast<size_t>(n);
        channelSent_ += static_cast<uint64_t>(n);
        moved = true;
    }
    return true;
}

// Takes what the channel holds for git, as far as the queue (and a fetch's gate) has room;
// false when the connection failed or the client left while its fetch waited for a place.
bool Connection::pullInput(InputQueue& queue, FetchGate* gate, char* buffer, size_t size,
                           bool& moved) {
    // Nothing reads what a client sends as standard error; dropping it keeps its window open.
    // First, so packets it reads are taken below.
    while (ssh_channel_read_nonblocking(channel_, buffer, static_cast<uint32_t>(size), 1) > 0) {
    }
    while (!queue.Finished()) {
        size_t room = queue.Room();
        if (room == 0 || (gate != nullptr && !gate->Hungry())) break;
        int n = ssh_channel_read_nonblocking(channel_, buffer,
                                             static_cast<uint32_t>(std::min(room, size)), 0);
        if (n == SSH_EOF) {
            if (gate != nullptr) {
                gate->ClientEnded();
            } else {
                queue.Finish();
            }
            moved = true;
            break;
        }
        if (n == SSH_AGAIN || n == 0) break;
        if (n < 0) return false;
        moved = true;
        if (gate != nullptr) {
            gate->FromClient({buffer, static_cast<size_t>(n)});
        } else {
            queue.Push(buffer, static_cast<size_t>(n));
        }
    }
    return gate == nullptr || passInput(queue, *gate, moved);
}

// Hands git what the gate lets through, waiting first for a fetch place where it asks for one;
// false when the client left during the wait.
bool Connection::passInput(InputQueue& queue, FetchGate& gate, bool& moved) {
    for (;;) {
        std::string ready = gate.Take();
        if (!ready.empty()) {
            queue.Push(ready.data(), ready.size());
            moved = true;
        }
        if (!gate.WantsPlace()) break;
        auto place = awaitFetchPlace();
        if (!place) return false;
        // The wait may have outlasted a deletion or a change of visibility; git goes on in
        // the directory it has open, which follows a rename.
        if (!stillReadable()) {
            refused_ = true;
            return false;
        }
        answers_.Hold(std::move(*place), *spool_);
        gate.Granted();
        // Nothing read the socket while the thread waited: that time is not the client's silence.
        lastActive_ = Clock::now();
    }
    if (gate.InputEnded() && !queue.Finished()) {
        queue.Finish();
        moved = true;
    }
    return true;
}

}  // namespace

void Server::Impl::serveConnection(ssh_session session, uint64_t id) {
    {
        std::shared_ptr<const ClientKey> client;
        {
            std::lock_guard lock(mu);
            if (auto it = live.find(id); it != live.end()) client = it->second.client;
        }
        auto [ctx, cancel] = WithCancel(Context::Background());
        Connection connection(*this, session, WithClient(ctx, client), cancel);
        connection.Run();
        cancel();
    }
    {
        // Out of the live set before the socket closes, so Close never shuts a reused number.
        std::lock_guard lock(mu);
        live.erase(id);
    }
    ssh_disconnect(session);
    ssh_free(session);
    // Notified under the lock: once Close sees the count drop, this thread touches nothing
    // of the server any more, so the server may go right away.
    std::lock_guard lock(mu);
    --open;
    finished.notify_all();
}

}  // namespace vq::sshd
