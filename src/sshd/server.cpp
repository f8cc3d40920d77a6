/*
 * Listens for SSH connections, hands each admitted one to a detached thread, and ends them all on
 * request. Listen loads the host key and publishes its descriptors in Impl, Serve accepts until
 * Close wakes it, and Close waits for the connection threads. The mutex in Impl guards the state
 * these share, and its condition variable tells both Serve, waiting for a free place, and Close,
 * waiting for the count to reach zero, that a connection has ended. Sessions come back here to
 * match an offered key to an account and to parse their command.
 */
#include "sshd/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <poll.h>
#include <re2/re2.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/base64.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "db/db.hpp"
#include "sshd/internal.hpp"

namespace vq::sshd {

const Error ErrServerClosed("ssh: server closed");

namespace {

// An empty file gives an empty string, not an error: copying nothing marks the output stream as
// failed, while the check below looks at the input stream.
Result<std::string> ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Fail(PathError("open", path, errno));
    std::ostringstream data;
    data << in.rdbuf();
    if (in.bad()) return Fail(PathError("read", path, errno));
    return data.str();
}

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The views point into the caller's text, which must outlive them. Runs of spaces count as one
// separator, so " a  b " gives "a" and "b"; trailing space leaves an empty last word, which the
// length check drops.
std::vector<std::string_view> Fields(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && IsSpace(line[i])) ++i;
        size_t start = i;
        while (i < line.size() && !IsSpace(line[i])) ++i;
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

// The wire encoding of a public key; empty when libssh cannot give it.
std::string KeyBlob(ssh_key key) {
    char* text = nullptr;
    if (ssh_pki_export_pubkey_base64(key, &text) != SSH_OK || text == nullptr) return {};
    auto blob = base64::Decode(text);
    ssh_string_free_char(text);
    // Text that does not decode also ends up empty, which keyOwner treats as no match.
    return blob.value_or(std::string());
}

// "SHA256:" and the unpadded base64 of the digest of the key's wire encoding, the form
// `ssh-keygen -l` prints and the ssh_keys table stores.
std::optional<std::string> Fingerprint(ssh_key key) {
    unsigned char* hash = nullptr;
    size_t length = 0;
    if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &length) != SSH_OK) {
        return std::nullopt;
    }
    // Copied out before libssh frees its buffer on the next line.
    std::string digest(reinterpret_cast<const char*>(hash), length);
    ssh_clean_pubkey_hash(&hash);
    return "SHA256:" + base64::Encode(digest, base64::Alphabet::Standard, base64::Padding::Raw);
}

void InitLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { ssh_init(); });
}

}  // namespace

// The name is matched lazily, so a trailing ".git" falls to the optional suffix: "git-upload-pack
// '/demo.git'" gives the program git-upload-pack and the repository "demo". A slash inside the
// name matches nothing. The pattern limits the characters alone; the session still checks the name
// with ValidRepoName.
std::optional<GitCommand> ParseGitCommand(std::string_view command) {
    static const RE2 pattern(
        R"(^(git-upload-pack|git-receive-pack)\s+'?/?([a-zA-Z0-9_.-]+?)(?:\.git)?'?$)");
    size_t begin = 0, end = command.size();
    while (begin < end && IsSpace(command[begin])) ++begin;
    while (end > begin && IsSpace(command[end - 1])) --end;
    GitCommand parsed;
    if (!RE2::FullMatch(command.substr(begin, end - begin), pattern, &parsed.program,
                        &parsed.repo)) {
        return std::nullopt;
    }
    return parsed;
}

// The first line that is neither blank nor a comment decides the result, and lines after it are
// not read. The bytes returned are the decoded field itself; the import into libssh serves to
// check that they form a key of the named type.
std::optional<std::string> AuthorizedKeyBlob(std::string_view text) {
    while (!text.empty()) {
        size_t newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        // Without the npos case, adding one would wrap to zero and the same last line would be
        // read forever.
        text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
        auto fields = Fields(line);
        if (fields.empty() || fields[0].front() == '#') continue;
        // Options may come before the key type; the key is the field after the first type name.
        for (size_t i = 0; i + 1 < fields.size(); ++i) {
            auto type = ssh_key_type_from_name(std::string(fields[i]).c_str());
            if (type == SSH_KEYTYPE_UNKNOWN) continue;
            auto blob = base64::Decode(fields[i + 1]);
            if (!blob) return std::nullopt;
            ssh_key key = nullptr;
            if (ssh_pki_import_pubkey_base64(std::string(fields[i + 1]).c_str(), type, &key) !=
                SSH_OK) {
                return std::nullopt;
            }
            ssh_key_free(key);
            return blob;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// Looks the key up by fingerprint, then compares the full encodings, so the account comes from an
// exact match with the stored key. It runs for unsigned probes as well as signed attempts, so a
// name returned here does not by itself sign anyone in.
std::optional<std::string> Server::Impl::keyOwner(const Context& ctx, std::string_view user,
                                                  ssh_key key) {
    if (user != "git") return std::nullopt;
    auto fingerprint = Fingerprint(key);
    if (!fingerprint) return std::nullopt;
    auto row = db.SSHKeyByFingerprint(ctx, *fingerprint);
    if (!row) {
        Log("ssh key lookup failed: {}", row.error());
        return std::nullopt;
    }
    if (!*row) return std::nullopt;
    auto stored = AuthorizedKeyBlob((*row)->PublicKey);
    if (!stored) return std::nullopt;
    std::string offered = KeyBlob(key);
    // The empty test keeps a failed export from being compared as if it were a key.
    if (offered.empty() || offered != *stored) return std::nullopt;
    return (*row)->Username;
}

Server::Server(const config::Config& cfg, db::DB& db, const gitcmd::Git& git)
    : impl_(std::make_unique<Impl>(*this, cfg, db, git)) {}

// Close waits for connection threads, not for Serve, which must have returned before the server is
// destroyed. The bind is still set here when Serve never ran, since Serve frees it on its way out.
Server::~Server() {
    (void)Close();
    if (impl_->bind != nullptr) ssh_bind_free(impl_->bind);
    if (impl_->wakeFd >= 0) close(impl_->wakeFd);
}

Result<void> Server::Listen() {
    auto& s = *impl_;
    {
        std::lock_guard lock(s.mu);
        if (s.closed) return Fail(ErrServerClosed);
        if (s.bind != nullptr) return Fail("ssh: already listening");
    }
    // Taken modulo 2^16, a port past the range would bind another one.
    if (s.cfg.SSHPort < 0 || s.cfg.SSHPort > 65535) {
        return Fail("listen tcp: address {}: invalid port", s.cfg.SSHPort);
    }
    InitLibrary();
    std::string keyText = TRY(ReadWholeFile(s.cfg.SSHHostKeyPath));
    ssh_key key = nullptr;
    if (ssh_pki_import_privkey_base64(keyText.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK) {
        return Fail(Wrap(Error("no private key found"), "parse ssh host key"));
    }

    ssh_bind bind = ssh_bind_new();
    if (bind == nullptr) {
        ssh_key_free(key);
        return Fail("ssh: cannot make the server");
    }
    int port = static_cast<int>(s.cfg.SSHPort);
    bool processConfig = false;
    // Set before listening, so libssh does not read the system-wide server configuration on top of
    // these options.
    ssh_bind_options_set(bind, SSH_BIND_OPTIONS_PROCESS_CONFIG, &processConfig);
    ssh_bind_options_set(bind, SSH_BIND_OPTIONS_BINDADDR, "0.0.0.0");
    ssh_bind_options_set(bind, SSH_BIND_OPTIONS_BINDPORT, &port);
    // The server takes the key over.
    if (ssh_bind_options_set(bind, SSH_BIND_OPTIONS_IMPORT_KEY, key) != SSH_OK) {
        // Formatted before the bind is freed, because the error text belongs to it. The key is
        // freed here too, since a failed import leaves it with the caller.
        Error err = Errorf("parse ssh host key: {}", ssh_get_error(bind));
        ssh_key_free(key);
        ssh_bind_free(bind);
        return Fail(err);
    }
    if (ssh_bind_listen(bind) != SSH_OK) {
        Error err = Errorf("listen tcp 0.0.0.0:{}: {}", port, ssh_get_error(bind));
        ssh_bind_free(bind);
        return Fail(err);
    }
    int fd = ssh_bind_get_fd(bind);
    // The library's backlog of ten drops the handshakes of everyone else while a flood waits
    // there to be accepted and closed.
    ::listen(fd, SOMAXCONN);
    // Readiness comes from poll; a connection reset before accept must not block the loop.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    // Keeps the git processes started later from inheriting the listening socket.
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    sockaddr_in address{};
    socklen_t length = sizeof address;
    // With SSHPort 0 the system picks the port, and this is where the real number is learned.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        int saved = errno;
        ssh_bind_free(bind);
        return Fail(Errorf("eventfd: {}", ErrnoText(saved)));
    }
    {
        // If Close ran while this was setting up, the descriptors are still stored: Serve then
        // refuses to start, and the destructor frees them.
        std::lock_guard lock(s.mu);
        s.bind = bind;
        s.listenFd = fd;
        s.wakeFd = wake;
        s.port = port;
    }
    Log("SSH server listening on port {}", port);
    return {};
}

Result<void> Server::Serve() {
    auto& s = *impl_;
    int listenFd, wakeFd;
    {
        std::lock_guard lock(s.mu);
        if (s.closed || s.bind == nullptr) return Fail(ErrServerClosed);
        listenFd = s.listenFd;
        wakeFd = s.wakeFd;
    }
    Error failure;
    auto backoff = std::chrono::milliseconds(5);
    for (;;) {
        {
            // At the cap, new connections wait in the listen backlog until one ends.
            std::unique_lock lock(s.mu);
            s.finished.wait(lock, [&] { return s.closed || !s.admission->Full(); });
            if (s.closed) break;
        }
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            failure = Errorf("poll: {}", ErrnoText(errno));
            break;
        }
        // The eventfd is never read, so it stays readable and a Close that came before the poll
        // still ends the loop. It is checked ahead of the listener, so nothing more is accepted
        // once both are ready.
        if (fds[1].revents != 0) break;
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        // Close-on-exec is set in the accept itself, so a git started by another thread at that
        // moment cannot inherit the socket and hold it open.
        int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
        if (fd < 0) {
            int err = errno;
            if (err == EAGAIN || err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
            if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
                // Out of descriptors or memory for now: wait for a connection to end, or for
                // longer each time when the others are not ours.
                s.acceptErrors.Log("ssh: accept error: {}; retrying", ErrnoText(err));
                std::unique_lock lock(s.mu);
                const int64_t before = s.open;
                s.finished.wait_for(lock, backoff, [&] { return s.closed || s.open < before; });
                // Waits grow 5, 10, 20 and so on to 640 ms, then stay at 1 s; the next successful
                // accept resets them.
                backoff = std::min<std::chrono::milliseconds>(backoff * 2, std::chrono::seconds(1));
                continue;
            }
            failure = Errorf("accept tcp 0.0.0.0:{}: {}", s.port, ErrnoText(err));
            break;
        }
        backoff = std::chrono::milliseconds(5);
        auto client = std::make_shared<const ClientKey>(ClientKeyOf(peer));
        uint64_t id;
        {
            std::lock_guard lock(s.mu);
            // Checked again under the lock that adds the connection: either Close finds it in the
            // live set and shuts it down, or it is closed here.
            if (s.closed) {
                close(fd);
                break;
            }
            // Past its share a client's new connections are closed at once: left in the
            // backlog they would stand before everyone else's.
            auto place = s.admission->TryEnter(*client);
            if (!place) {
                close(fd);
                continue;
            }
            id = s.nextID++;
            s.live[id] = {fd, client, std::move(*place)};
            // Counted apart from the live set: an entry leaves before its socket closes, while the
            // count drops last, and that is what Close waits on.
            ++s.open;
        }
        // Closes a connection that never got its thread; the server goes on.
        auto refuse = [&](ssh_session session) {
            {
                std::lock_guard lock(s.mu);
                s.live.erase(id);
            }
            // The descriptor is closed exactly once: by ssh_free when the session has taken it
            // over, otherwise here.
            if (session == nullptr || ssh_get_fd(session) != fd) close(fd);
            if (session != nullptr) ssh_free(session);
            std::lock_guard lock(s.mu);
            --s.open;
            s.finished.notify_all();
        };
        ssh_session session = ssh_new();
        if (session == nullptr) {
            refuse(nullptr);
            continue;
        }
        if (ssh_bind_accept_fd(s.bind, session, fd) != SSH_OK) {
            refuse(session);
            continue;
        }
        auto started = StartDetached([&s, session, id] { s.serveConnection(session, id); });
        if (!started) {
            s.refusals.Log("ssh: serving {}: {}", client->client, started.error());
            refuse(session);
        }
    }
    {
        std::lock_guard lock(s.mu);
        // Cleared so that the destructor does not free it again and a second Serve is refused. The
        // eventfd stays open, as Close may still write to it.
        if (s.bind != nullptr) ssh_bind_free(s.bind);
        s.bind = nullptr;
        s.listenFd = -1;
        if (failure) return Fail(failure);
    }
    return Fail(ErrServerClosed);
}

Result<void> Server::ListenAndServe() {
    TRY(Listen());
    return Serve();
}

// Repeated calls skip the signalling but wait all the same. It must not be called from OnPush or
// TriggerForPush: those run on a connection's thread, whose own count would then never drop.
Result<void> Server::Close() {
    auto& s = *impl_;
    std::unique_lock lock(s.mu);
    if (!s.closed) {
        s.closed = true;
        if (s.wakeFd >= 0) {
            uint64_t one = 1;
            (void)!write(s.wakeFd, &one, sizeof one);
        }
        // A shut-down socket wakes its connection's thread, which ends the session and kills
        // its git.
        for (const auto& [id, connection] : s.live) shutdown(connection.fd, SHUT_RDWR);
        s.finished.notify_all();
    }
    s.finished.wait(lock, [&] { return s.open == 0; });
    return {};
}

// The number goes to the rule as given, without the SSH share the constructor takes by default. A
// perClient of zero or less keeps the rule's own limit.
void Server::SetPlaces(int places, int perClient) {
    std::lock_guard lock(impl_->mu);
    auto rule = ConnectionRule(places);
    if (perClient > 0) rule.perClient = perClient;
    impl_->admission = std::make_unique<Admission>(rule);
}

int Server::Port() const {
    std::lock_guard lock(impl_->mu);
    return impl_->port;
}

// Includes connections already out of the live set whose sessions are still being closed.
int64_t Server::OpenSessions() const {
    std::lock_guard lock(impl_->mu);
    return impl_->open;
}

}  // namespace vq::sshd
