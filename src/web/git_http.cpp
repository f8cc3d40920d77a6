#include "web/git_http.hpp"

#include <fcntl.h>
#include <poll.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/crashpoint.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "ci/runner.hpp"
#include "config/config.hpp"
#include "db/db.hpp"
#include "gitcmd/capture.hpp"
#include "gitcmd/git.hpp"
#include "http/respond.hpp"
#include "password/password.hpp"
#include "proc/process.hpp"
#include "proc/spool.hpp"
#include "ratelimit/ratelimit.hpp"
#include "web/helpers.hpp"
#include "web/limits.hpp"
#include "web/sync.hpp"

namespace vq::web {
namespace {

constexpr size_t kStreamBuffer = 64 * 1024;
// A larger pipe lets git run ahead of the client by more than the default 64 KiB, so a
// clone costs fewer wake-ups on both sides.
constexpr int kOutputPipeSize = 1 << 20;

using RawRead = std::function<Result<size_t>(char*, size_t)>;

// A gzip decoder over the request body; concatenated members read as one stream, and a
// damaged stream or trailer is an error, so git never sees a silently shortened input. The
// decoded bytes count against `limit` (none when negative) as they are inflated, before anyone
// reads them: a few kilobytes of gzip can hold gigabytes.
class GzipReader {
public:
    GzipReader(RawRead raw, int64_t limit)
        : raw_(std::move(raw)), in_(kStreamBuffer), limit_(limit) {}
    ~GzipReader() {
        if (started_) inflateEnd(&z_);
    }
    GzipReader(const GzipReader&) = delete;
    GzipReader& operator=(const GzipReader&) = delete;

    // Reads the body until the gzip header has been read whole.
    Result<void> ReadHeader() {
        if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) return Fail("gzip: cannot start decoder");
        started_ = true;
        inflateGetHeader(&z_, &header_);
        // No room for output: inflate stops right after the header.
        unsigned char none = 0;
        for (;;) {
            if (z_.avail_in == 0) {
                TRY(fill());
                if (z_.avail_in == 0) return Fail("gzip: unexpected EOF");
            }
            z_.next_out = &none;
            z_.avail_out = 0;
            int rc = inflate(&z_, Z_NO_FLUSH);
            if (rc == Z_STREAM_END) memberEnded_ = true;
            // Damage past the header shows at the first read, as the stream's own failure.
            if (header_.done == 1) break;
            if (rc != Z_OK && rc != Z_BUF_ERROR) return fault();
            if (rc == Z_BUF_ERROR && z_.avail_in > 0) return Fail("gzip: invalid header");
        }
        return {};
    }

    Result<size_t> Read(char* buffer, size_t size) {
        if (size == 0) return 0;
        // One byte past the limit tells a body that ends there from one that goes on.
        if (limit_ >= 0) size = std::min(size, static_cast<size_t>(limit_ - decoded_) + 1);
        const size_t produced = TRY(inflateSome(buffer, size));
        decoded_ += static_cast<int64_t>(produced);
        if (limit_ >= 0 && decoded_ > limit_) return Fail(http::ErrBodyTooLarge);
        return produced;
    }

private:
    Result<size_t> inflateSome(char* buffer, size_t size) {
        for (;;) {
            if (memberEnded_) {
                if (z_.avail_in == 0) TRY(fill());
                if (z_.avail_in == 0) return 0;
                inflateReset(&z_);
                memberEnded_ = false;
            }
            if (z_.avail_in == 0 && !rawEnded_) TRY(fill());
            z_.next_out = reinterpret_cast<Bytef*>(buffer);
            z_.avail_out = static_cast<uInt>(size);
            int rc = inflate(&z_, Z_NO_FLUSH);
            size_t produced = size - z_.avail_out;
            if (rc == Z_STREAM_END) {
                memberEnded_ = true;
                if (produced > 0) return produced;
                continue;
            }
            if (rc != Z_OK && rc != Z_BUF_ERROR) return fault();
            if (produced > 0) return produced;
            if (z_.avail_in == 0 && rawEnded_) return Fail("gzip: unexpected EOF");
        }
    }

    Result<void> fill() {
        if (rawEnded_) return {};
        size_t n = TRY(raw_(in_.data(), in_.size()));
        if (n == 0) rawEnded_ = true;
        z_.next_in = reinterpret_cast<Bytef*>(in_.data());
        z_.avail_in = static_cast<uInt>(n);
        return {};
    }

    std::unexpected<Error> fault() const {
        return Fail("gzip: {}", z_.msg != nullptr ? z_.msg : "invalid data");
    }

    RawRead raw_;
    std::vector<char> in_;
    const int64_t limit_;
    int64_t decoded_ = 0;
    z_stream z_{};
    // Only the first member's header is watched; inflateReset forgets it.
    gz_header header_{};
    bool started_ = false;
    bool rawEnded_ = false;
    bool memberEnded_ = false;
};

// The request body as git reads it. In the HTTP layer the body's reads and the answer's
// writes share the connection's state, so while the body streams into git on one thread
// and git's output streams out on another, the two take turns through `turn`.
class RequestBody {
public:
    explicit RequestBody(http::Request& r) : r_(r) {}

    std::mutex turn;

    Result<void> StartGzip(int64_t limit) {
        gzip_ = std::make_unique<GzipReader>(
            [this](char* buffer, size_t size) { return readRaw(buffer, size); }, limit);
        return gzip_->ReadHeader();
    }

    Result<size_t> Read(char* buffer, size_t size) {
        if (held_) return readHeld(buffer, size);
        if (gzip_) return gzip_->Read(buffer, size);
        return readRaw(buffer, size);
    }

    // Reads the whole body into memory now, decoded, every byte held charged to the request's
    // body room; later reads give it back, and the memory and the room go once it is read.
    Result<void> Hold() {
        std::string whole;
        std::vector<char> buffer(kStreamBuffer);
        for (;;) {
            auto n = Read(buffer.data(), buffer.size());
            if (!n) return Fail(n.error());
            if (*n == 0) break;
            whole.append(buffer.data(), *n);
            // A gzip body decodes to more than was sent and charged.
            const auto over = static_cast<int64_t>(whole.size()) - raw_ - extra_;
            if (over > 0) {
                TRY(r_.ChargeBodyRoom(static_cast<size_t>(over)));
                extra_ += over;
            }
        }
        gzip_.reset();
        held_ = std::move(whole);
        return {};
    }

    // The body Hold read, for a caller that hands it to git itself.
    std::string_view Held() const { return held_ ? std::string_view(*held_) : std::string_view(); }
    // Drops what Hold read and gives its room back.
    void DropHeld() {
        if (!held_ || released_) return;
        *held_ = std::string();
        released_ = true;
        std::lock_guard lock(turn);
        r_.ReleaseBodyRoom();
    }

private:
    Result<size_t> readRaw(char* buffer, size_t size) {
        std::lock_guard lock(turn);
        auto n = r_.Read(buffer, size);
        if (n) raw_ += static_cast<int64_t>(*n);
        return n;
    }

    Result<size_t> readHeld(char* buffer, size_t size) {
        const size_t n = std::min(size, held_->size() - heldAt_);
        std::copy_n(held_->data() + heldAt_, n, buffer);
        heldAt_ += n;
        if (heldAt_ == held_->size() && !released_) {
            *held_ = std::string();
            heldAt_ = 0;
            released_ = true;
            std::lock_guard lock(turn);
            r_.ReleaseBodyRoom();
        }
        return n;
    }

    http::Request& r_;
    std::unique_ptr<GzipReader> gzip_;
    std::optional<std::string> held_;
    size_t heldAt_ = 0;
    bool released_ = false;
    int64_t raw_ = 0;
    int64_t extra_ = 0;
};

// The body, gzip-decoded when the client says it is compressed; at most `limit` bytes once
// decoded (none when negative), as the frame bounds an uncompressed one.
Result<std::unique_ptr<RequestBody>> gitRequestBody(http::Request& r, int64_t limit) {
    auto body = std::make_unique<RequestBody>(r);
    if (EqualFoldASCII(r.header.Get("Content-Encoding"), "gzip")) TRY(body->StartGzip(limit));
    return body;
}

// Copies the body into git's standard input on a thread of its own, offering every byte to
// the capture first. Joined before git is reaped, since reaping closes that input. A push's
// body that fails is left for git to see end, lest it die halfway through updating
// references; a fetch's was read whole before git started.
class InputCopy {
public:
    InputCopy(RequestBody& body, proc::File& input, gitcmd::CapWriter* capture) {
        auto started = StartThread([this, &body, &input, capture] { run(body, input, capture); });
        if (started) {
            thread_ = std::move(*started);
        } else {
            startError_ = started.error();
        }
    }
    ~InputCopy() {
        if (thread_.joinable()) thread_.join();
    }
    InputCopy(const InputCopy&) = delete;
    InputCopy& operator=(const InputCopy&) = delete;

    // Why the copy could not start (the system refused a thread), if it could not.
    const Error& StartError() const { return startError_; }

    // The failure to read the body, if any, once the copy has ended.
    Error Join() {
        if (thread_.joinable()) thread_.join();
        return readError_;
    }

private:
    void run(RequestBody& body, proc::File& input, gitcmd::CapWriter* capture) {
        std::vector<char> buffer(kStreamBuffer);
        size_t copied = 0;
        for (;;) {
            // Past its first MiB, more than a pipe holds, a push's pack is in git's hands.
            if (capture != nullptr && copied > (1 << 20)) CrashPoint("push-pack");
            auto n = body.Read(buffer.data(), buffer.size());
            if (!n) {
                readError_ = n.error();
                break;
            }
            if (*n == 0) break;
            std::string_view chunk(buffer.data(), *n);
            if (capture != nullptr) capture->Write(chunk);
            // Git stopping to read is its own business; its exit status tells.
            if (!input.WriteAll(chunk)) break;
            copied += chunk.size();
        }
        input.Close();
    }

    Error startError_;
    Error readError_;
    std::thread thread_;
};

void setResultHeaders(http::ResponseWriter& w, std::string_view program) {
    w.Header().Set("Content-Type", fmt::format("application/x-git-{}-result", program));
    w.Header().Set("Cache-Control", "no-cache");
}

// Runs `git <program> --stateless-rpc <path>` with the body as input and its output
// streamed into the answer; whether git and the input copy succeeded. For what builds no pack
// (a push, a reference listing): a fetch's pack goes through spooledFetch.
bool runGitRPC(http::ResponseWriter& w, http::Request& r, const gitcmd::Git& git,
               std::string_view program, std::string_view repoName, const std::string& path,
               RequestBody& body, gitcmd::CapWriter* capture) {
    setResultHeaders(w, program);
    proc::Command command{.program = "git",
                          .args = {std::string(program), "--stateless-rpc", path},
                          .env = git.EnvWithProtocol(r.header.Get("Git-Protocol")),
                          .dir = {}};
    const bool fetch = program == "upload-pack";
    auto started =
        proc::Process::Start(r.Context(), command,
                             {.input = proc::Stdio::Pipe,
                              .output = proc::Stdio::Pipe,
                              .errors = proc::Stdio::Pipe,
                              .maxDataBytes = fetch ? gitcmd::UploadPackDataBytes() : 0,
                              // A push cut short removes its own quarantine, and only its own.
                              .stopGently = !fetch});
    if (!started) {
        // Nothing has been written yet, so the client can still be told plainly.
        serverError(w, "Git backend error",
                    Wrap(started.error(), fmt::format("git {} for {}", program, repoName)));
        return false;
    }
    proc::Process& process = *started;
    proc::File& output = process.Stdout();
    proc::File& errors = process.Stderr();
    (void)fcntl(output.Fd(), F_SETPIPE_SZ, kOutputPipeSize);

    std::string errorText;
    Error inputError;
    {
        InputCopy copy(body, process.Stdin(), capture);
        if (copy.StartError()) {
            // Nothing has been written yet, so the client can still be told plainly.
            process.Kill();
            serverError(w, "Git backend error",
                        Wrap(copy.StartError(), fmt::format("git {} for {}", program, repoName)));
            return false;
        }
        std::vector<char> buffer(kOutputPipeSize);
        bool clientGone = false;
        while (output.IsOpen() || errors.IsOpen()) {
            pollfd fds[2];
            nfds_t count = 0;
            if (output.IsOpen()) fds[count++] = {output.Fd(), POLLIN, 0};
            if (errors.IsOpen()) fds[count++] = {errors.Fd(), POLLIN, 0};
            AboutToBlock();
            if (poll(fds, count, -1) < 0) {
                if (errno == EINTR) continue;
                process.Kill();
                break;
            }
            for (nfds_t i = 0; i < count; ++i) {
                if (fds[i].revents == 0) continue;
                proc::File& source = fds[i].fd == output.Fd() ? output : errors;
                auto n = source.Read(buffer.data(), buffer.size());
                if (!n || *n == 0) {
                    source.Close();
                    continue;
                }
                std::string_view chunk(buffer.data(), *n);
                if (&source == &errors) {
                    proc::AppendErrorText(errorText, chunk);
                    continue;
                }
                // Once the client is gone its context ends, which kills git; what git still
                // wrote is read and dropped until then.
                if (clientGone) continue;
                std::lock_guard lock(body.turn);
                auto sent = w.Write(chunk);
                if (sent) sent = w.Flush();
                if (!sent) clientGone = true;
            }
        }
        inputError = copy.Join();
    }
    auto waited = process.Wait();
    Error failure = !waited ? waited.error() : inputError;
    if (!failure) return true;
    Log("git {} failed for {}: {}: {}", program, repoName, failure, TrimSpace(errorText));
    return false;
}

// Runs upload-pack on the held request on a thread of its own, its output kept in a spool,
// while this thread serves the answer from the spool at the client's pace: git runs as fast as
// it can and gives its place back when it ends, however slowly the pack is read. A client that
// leaves ends git, if it still runs, and the spool with it.
void spooledFetch(http::ResponseWriter& w, http::Request& r, const gitcmd::Git& git,
                  std::string_view repoName, const std::string& path, RequestBody& body,
                  gitcmd::FetchRoom::Place place) {
    auto made = git.FetchRoom().NewSpool();
    if (!made) return serverError(w, "Git backend error", made.error());
    std::shared_ptr<proc::Spool> spool = std::move(*made);
    spool->Charge(std::move(place.spool));
    proc::Command command{.program = "git",
                          .args = {"upload-pack", "--stateless-rpc", path},
                          .env = git.EnvWithProtocol(r.header.Get("Git-Protocol")),
                          .dir = {}};
    command.env->insert(command.env->end(), place.gitEnv.begin(), place.gitEnv.end());
    auto [runCtx, stop] = WithCancel(r.Context());
    auto filler = StartThread([&, spool, runCtx = runCtx] {
        auto result = proc::Run(
            runCtx, command,
            {.input = body.Held(), .maxDataBytes = place.dataLimit, .spool = spool.get()});
        place.GitEnded();
        git.FetchRoom().Measured(path, result.peakBytes);
        if (result.error && !runCtx.Done()) {
            Log("git upload-pack failed for {}: {}: {}", repoName, result.error,
                TrimSpace(result.err));
        }
        spool->Finish(result.error);
    });
    if (!filler) return serverError(w, "Git backend error", filler.error());
    setResultHeaders(w, "upload-pack");
    std::vector<char> buffer(kOutputPipeSize);
    for (int64_t offset = 0;;) {
        // git's failure ends the answer where its output ended, as a direct run's would.
        auto n = spool->Read(r.Context(), offset, buffer.data(), buffer.size());
        if (!n || *n == 0) break;
        auto sent = w.Write({buffer.data(), *n});
        if (sent) sent = w.Flush();
        if (!sent) break;
        offset += static_cast<int64_t>(*n);
        spool->Discard(offset);
    }
    stop();
    filler->join();
    body.DropHeld();
}

}  // namespace

void GitHTTP::Register(http::Router& group) const {
    auto self = std::make_shared<const GitHTTP>(*this);
    group.Get("/{repo}/info/refs",
              [self](http::ResponseWriter& w, http::Request& r) { self->gitInfoRefs(w, r); });
    group.Post("/{repo}/git-upload-pack",
               [self](http::ResponseWriter& w, http::Request& r) { self->gitUploadPack(w, r); });
    group.Post("/{repo}/git-receive-pack",
               [self](http::ResponseWriter& w, http::Request& r) { self->gitReceivePack(w, r); });
}

namespace {

std::optional<GitHTTP::RepoOnDisk> onDisk(const gitcmd::Git& git,
                                          Result<std::optional<db::Repo>> row,
                                          std::string_view asked) {
    if (!row) {
        Log("git repo lookup failed for {}: {}", asked, row.error());
        return std::nullopt;
    }
    if (!*row) return std::nullopt;
    std::string path = git.RepoPath((*row)->Name);
    std::error_code ec;
    if (!std::filesystem::is_directory(path, ec)) return std::nullopt;
    return GitHTTP::RepoOnDisk{std::move(**row), std::move(path)};
}

}  // namespace

std::optional<GitHTTP::RepoOnDisk> GitHTTP::gitRepo(http::Request& r) const {
    std::string name = r.Param("repo");
    if (name.ends_with(".git")) name.resize(name.size() - 4);
    if (!gitcmd::ValidRepoName(name)) return std::nullopt;
    return onDisk(Git, DB.RepoByName(r.Context(), name), Quote(name));
}

std::optional<GitHTTP::RepoOnDisk> GitHTTP::gitRepoByID(http::Request& r, int64_t id) const {
    return onDisk(Git, DB.RepoByID(r.Context(), id), fmt::format("id {}", id));
}

Credentials GitHTTP::gitAuthOK(const http::Request& r) const {
    auto credentials = r.BasicAuth();
    if (!credentials || credentials->first != "admin") return Credentials::invalid;
    auto hash = DB.ActivePasswordHash(r.Context(), "admin");
    if (!hash || !*hash) return Credentials::invalid;
    // A push asks twice and a clone of a private repository more often: the derivation (64 MiB,
    // tens of ms) runs once, and the registry's checks count too.
    const auto& [name, password] = *credentials;
    if (knownCredentials(name, password, **hash)) return Credentials::valid;
    return verifyCredentials(Cfg, r, name, password, **hash);
}

bool GitHTTP::gitRequireAuth(http::ResponseWriter& w, const http::Request& r) const {
    if (!Cfg.RateLimitDisabled && !AuthLimiter.Allow(clientIP(Cfg, r))) {
        tooManyRequests(w);
        return false;
    }
    const auto verdict = gitAuthOK(r);
    if (verdict == Credentials::valid) return true;
    if (verdict == Credentials::refused) {
        tooManyRequests(w);
        return false;
    }
    w.Header().Set("WWW-Authenticate", "Basic realm=\"Vellumquire\"");
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(401);
    (void)w.Write("Unauthorized");
    return false;
}

void GitHTTP::gitInfoRefs(http::ResponseWriter& w, http::Request& r) const {
    const auto& values = r.Query();
    auto it = values.find("service");
    std::string service = it == values.end() || it->second.empty() ? "" : it->second.front();
    if (service != "git-upload-pack" && service != "git-receive-pack") {
        return http::Error(w, "Bad Request", 400);
    }
    auto repo = gitRepo(r);
    if (!repo) return http::Error(w, "Not Found", 404);
    if ((service == "git-receive-pack" || repo->Row.IsPrivate) && !gitRequireAuth(w, r)) return;

    std::string program = service.substr(4);
    proc::Command command{.program = "git",
                          .args = {program, "--stateless-rpc", "--advertise-refs", repo->Path},
                          .env = Git.EnvWithProtocol(r.header.Get("Git-Protocol")),
                          .dir = {}};
    auto result =
        proc::Run(r.Context(), command,
                  {.discardErrors = true,
                   .maxDataBytes = program == "upload-pack" ? gitcmd::UploadPackDataBytes() : 0});
    if (result.error) {
        return serverError(w, "Git backend error",
                           Wrap(result.error, fmt::format("git {} --advertise-refs for {}", program,
                                                          repo->Row.Name)));
    }
    std::string line = fmt::format("# service={}\n", service);
    w.Header().Set("Content-Type", fmt::format("application/x-git-{}-advertisement", program));
    w.Header().Set("Cache-Control", "no-cache");
    w.WriteHeader(200);
    (void)w.Write(fmt::format("{:04x}{}0000", line.size() + 4, line));
    (void)w.Write(result.out);
}

void GitHTTP::gitUploadPack(http::ResponseWriter& w, http::Request& r) const {
    auto repo = gitRepo(r);
    if (!repo) return http::Error(w, "Not Found", 404);
    if (repo->Row.IsPrivate && !gitRequireAuth(w, r)) return;
    const int64_t limit = Cfg.MaxUploadBytes > 0 ? Cfg.MaxUploadBytes : kBodyRoomPerClient;
    r.SetBodyLimit(limit);
    auto body = gitRequestBody(r, limit);
    if (!body) return http::Error(w, "Bad Request", 400);
    // The negotiation is read whole before a fetch place is taken: a client trickling it
    // would otherwise hold a place, and a git, for as long as its body lasts.
    if (auto held = (*body)->Hold(); !held) {
        if (Is(held.error(), http::ErrBodyTooLarge)) {
            w.Header().Set("Connection", "close");
            return http::Error(w, "Request Entity Too Large", 413);
        }
        if (!serverBodyFailure(w, held.error())) http::Error(w, "Bad Request", 400);
        return;
    }
    // A reference listing, or a fetch without wants, is answered from the references: it
    // takes no place and waits behind no clone.
    if (!gitcmd::BuildsPack((*body)->Held())) {
        runGitRPC(w, r, Git, "upload-pack", repo->Row.Name, repo->Path, **body, nullptr);
        return;
    }
    // A fetch past its client's share waits here rather than in a git of its own; a client
    // that leaves gives its place up.
    auto place = Git.FetchRoom().Enter(r.Context(), repo->Path);
    if (!place) return;
    // The wait may have outlasted a rename, a deletion or a change of visibility: the
    // repository is looked up again by its id and the requester checked against it as it is.
    auto current = gitRepoByID(r, repo->Row.ID);
    if (!current) return http::Error(w, "Not Found", 404);
    if (current->Row.IsPrivate && !gitRequireAuth(w, r)) return;
    spooledFetch(w, r, Git, current->Row.Name, current->Path, **body, std::move(*place));
}

void GitHTTP::gitReceivePack(http::ResponseWriter& w, http::Request& r) const {
    if (!gitRequireAuth(w, r)) return;
    auto found = gitRepo(r);
    if (!found) return http::Error(w, "Not Found", 404);
    // Pushes are exempt from the body limit, decoded or not.
    auto body = gitRequestBody(r, -1);
    if (!body) return http::Error(w, "Bad Request", 400);

    // Held for the whole push: git makes its quarantine at the path it was given, so a
    // directory moved meanwhile would get it back at the old path. A push that waited through
    // a rename goes on under the new name; one that waited through a deletion finds nothing.
    auto hold = Git.Holds().Use(r.Context(), found->Row.ID);
    if (!hold) return;  // the client left while it waited
    auto repo = gitRepoByID(r, found->Row.ID);
    if (!repo) return http::Error(w, "Not Found", 404);
    gitcmd::CapWriter capture;
    bool ok = runGitRPC(w, r, Git, "receive-pack", repo->Row.Name, repo->Path, **body, &capture);
    Git.InvalidateRefCache(repo->Row.Name);
    SettleFirstPush(WithoutCancel(r.Context()), DB, Git, repo->Row.ID, capture.Bytes());
    // Given back before the trigger, which takes its own: a rename waiting between the two
    // would keep the second from coming while this thread held the first.
    hold->Release();
    if (!ok) return;
    // The trigger outlives the request and is not cancelled by it.
    CI.TriggerInBackground(repo->Row.ID, capture.Take());
}

}  // namespace vq::web
