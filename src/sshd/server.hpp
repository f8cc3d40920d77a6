// Git over SSH: accounts sign in as "git" with a registered public key, and each session runs
// exactly one git-upload-pack or git-receive-pack on a hosted repository, wired straight to
// the client. Only the administrator pushes and reads private repositories.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "base/progress_floor.hpp"
#include "config/config.hpp"

namespace vq::db {
class DB;
}
namespace vq::gitcmd {
class Git;
}

namespace vq::sshd {

// What ListenAndServe returns once Close has ended it: the normal end, not a failure.
extern const Error ErrServerClosed;  // "ssh: server closed"

class Server {
public:
    // The database and the git runner outlive the server.
    Server(const config::Config& cfg, db::DB& db, const gitcmd::Git& git);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Set both before serving. Called after every push, whatever git's verdict (references may
    // have moved even when it failed), with the repository's row id and name and the command
    // list the client sent, while the push still holds the repository's directory in place.
    // May be empty.
    std::function<void(int64_t repoID, const std::string& repo, std::string_view captured)>
        OnPush;
    // Called after a push git accepted, with the repository's row id and name and the command
    // list the client sent (gitcmd::CapWriter), before the client hears the exit status: must
    // hand the work off rather than do it. May be empty.
    std::function<void(int64_t repoID, const std::string& repo, std::string captured)>
        TriggerForPush;

    // A connection not signed in this long after it was accepted is closed: until then it is
    // nobody's, and a flood of them would hold every place for the idle timeout. Long enough
    // for a passphrase typed or a security key touched.
    std::chrono::seconds SignInTimeout{30};
    // What a client must take of git's output: while output waits on its window or its socket,
    // each byte it takes pays for 1/minRate s of waiting, no more than the window ahead, so a
    // client that stops reading is cut, and its git ended, whatever keep-alives it sends.
    SendFloor Floor;
    // Connections at most, shared out among clients and their networks by
    // vq::ConnectionRule (`perClient` in place of its own when above 0); more wait in the
    // listen backlog, and a client's past its share are closed at once. By default the SSH
    // share (vq::SSHPlaces) of what the process can hold. Set before serving.
    void SetPlaces(int places, int perClient = 0);

    // Reads the host key at SSHHostKeyPath and listens on every IPv4 address at SSHPort.
    Result<void> Listen();
    // Accepts connections until Close, then returns ErrServerClosed.
    Result<void> Serve();
    Result<void> ListenAndServe();
    // Stops accepting, ends every open connection (killing the git processes they run) and
    // returns once their threads have finished. Push triggers already started go on.
    Result<void> Close();

    // The port Listen bound (the chosen one when SSHPort is 0); 0 before.
    int Port() const;
    // Connections accepted and not yet finished.
    int64_t OpenSessions() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace vq::sshd
