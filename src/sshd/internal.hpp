// The pieces of the SSH server shared between its files; libssh stays out of server.hpp.
#pragma once

#include <libssh/libssh.h>
#include <libssh/server.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/admission.hpp"
#include "base/context.hpp"
#include "base/log.hpp"
#include "config/config.hpp"
#include "gitcmd/fetch.hpp"
#include "sshd/server.hpp"

namespace vq::sshd {

// A connection with no traffic for this long is closed.
inline constexpr int kIdleTimeoutSeconds = 300;

struct Server::Impl {
    Impl(Server& owner, const config::Config& cfg, db::DB& db, const gitcmd::Git& git)
        : owner(owner),
          cfg(cfg),
          db(db),
          git(git),
          admission(std::make_unique<Admission>(
              ConnectionRule(SSHPlaces(ConnectionPlaces(ReadProcessLimits()))))) {}

    Server& owner;
    config::Config cfg;
    db::DB& db;
    const gitcmd::Git& git;

    mutable std::mutex mu;
    std::condition_variable finished;  // a connection thread ended
    ssh_bind bind = nullptr;
    int listenFd = -1;
    int wakeFd = -1;  // an eventfd that wakes the accept loop for Close
    int port = 0;
    bool closed = false;
    // The socket, client and place of every live connection by id, so Close can end them; a
    // connection leaves before its socket is closed, so Close never touches a reused
    // descriptor.
    struct Live {
        int fd;
        std::shared_ptr<const ClientKey> client;
        Admission::Holding place;
    };
    std::unordered_map<uint64_t, Live> live;
    uint64_t nextID = 0;
    int64_t open = 0;
    // The live connections shared out by client and network; replaced only before serving.
    std::unique_ptr<Admission> admission;
    // Threads the system refused and accept failures come in floods: one line per burst.
    BurstLog refusals;
    BurstLog acceptErrors;

    // Runs one connection on the calling thread: key exchange, sign-in, one command.
    void serveConnection(ssh_session session, uint64_t id);
    // The account name of the owner of `key` when `user` is "git" and the key is registered
    // to an approved account.
    std::optional<std::string> keyOwner(const Context& ctx, std::string_view user, ssh_key key);
};

// The program and repository name of an SSH command, when it is one of the two git commands.
struct GitCommand {
    std::string program;
    std::string repo;
};
std::optional<GitCommand> ParseGitCommand(std::string_view command);

// The wire encoding of the key in an authorized-keys text ("TYPE BASE64 [COMMENT]", options
// before it allowed), when one parses.
std::optional<std::string> AuthorizedKeyBlob(std::string_view text);

// Follows the pkt-lines of a fetch both ways and holds back, of the client's input to
// git-upload-pack, what would set git to build a pack until the session has a fetch place:
// a place bounds what pack-objects holds, and a session still negotiating, or waiting for its
// client, must not keep one from others. Version 0 (and 1) builds its one pack after "done";
// a version 2 fetch request with wants may answer with a pack once it ends, so its closing
// flush waits for a place, kept until git's answer ends. Version 2 requests go to git one at
// a time, so that the answer that ends is known to be that request's.
class FetchGate {
public:
    // The most of the client's input held back: two of the longest pkt-lines.
    static constexpr size_t kMaxHeld = 2 * 65524;

    // The client's bytes, held until they may go to git.
    void FromClient(std::string_view bytes);
    // The client's input has ended.
    void ClientEnded() { ended_ = true; }
    // What git wrote to its output, read as it goes to the client.
    void FromGit(std::string_view bytes);

    // Takes what may go to git now, a pkt-line at a time.
    std::string Take();
    // Whether more of the client's input may be read now.
    bool Hungry() const { return !ended_ && held_.size() < kMaxHeld; }
    // The client's input has ended and all of it has gone to git (or was refused): git's input
    // is to be closed. What was held of an unfinished line goes to git once the input ends: it
    // cannot start a pack, and git, finding its input cut short, ends with its own status.
    bool InputEnded() const { return ended_ && held_.empty(); }
    // The input waits for a place; Granted once the session holds one.
    bool WantsPlace() const { return wantsPlace_; }
    void Granted();
    // Whether the place is still needed: until the end of the session in version 0, until the
    // end of the answer it was taken for in version 2.
    bool NeedsPlace() const { return placeHeld_; }

private:
    enum class Mode { Unknown, V0, V2, Raw, Closed };
    bool passes(std::string_view payload, int length);
    size_t handOverIfEnded(std::string& out, size_t at);

    Mode mode_ = Mode::Unknown;
    std::string held_;
    bool ended_ = false;
    bool wantsPlace_ = false;
    bool placeHeld_ = false;
    // The request being read (gitcmd's one rule of what builds a pack), and in version 2
    // whether git's answer to the last is still due (its capability advertisement first).
    gitcmd::PackRequest request_;
    bool answerDue_ = true;
    // git's output: the length digits read of the next pkt-line, the bytes of the current one
    // still to come, and the start of the first one (which names the version).
    std::string outDigits_;
    size_t outLeft_ = 0;
    std::string first_;
    bool outFollowed_ = true;
};

// The client's input on its way to git: the session thread pushes what the channel holds,
// the input-copy thread pops it into git. Bounded, so a client faster than git waits on its
// SSH window instead of filling memory.
class InputQueue {
public:
    static constexpr size_t kCapacity = 1 << 20;

    InputQueue();
    ~InputQueue();
    InputQueue(const InputQueue&) = delete;
    InputQueue& operator=(const InputQueue&) = delete;

    // Session side. Room is how many bytes may be pushed now; when it is short, the eventfd
    // WakeFd becomes readable once the copy thread has made room.
    size_t Room();
    void Push(const char* data, size_t size);
    // The client's input has ended: the copy thread closes git's input after the rest.
    void Finish();
    bool Finished() const;
    // Drops what is queued and ends the copy thread; later pushes are dropped too.
    void Abort();
    int WakeFd() const { return wakeFd_; }
    void DrainWake();

    // Copy side: the next chunk, or false at the end of the input or after Abort.
    bool Pop(std::string& chunk);

private:
    mutable std::mutex mu_;
    std::condition_variable ready_;
    std::deque<std::string> chunks_;
    size_t bytes_ = 0;
    bool finished_ = false;
    bool aborted_ = false;
    bool wantRoom_ = false;
    int wakeFd_ = -1;
};

}  // namespace vq::sshd
