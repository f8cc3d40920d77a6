// The built binary serving on a free port, for end-to-end tests: started in the background on
// a fresh data directory, ready once /health answers, stopped with a signal.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.hpp"
#include "support/wait.hpp"

namespace vq::testing {

// The administrator's password tests give `init`.
inline const std::string kAdminPassword = "s3cret pass";

// A TCP port nothing listens on right now (IPv4 and IPv6).
int FreePort();

// A socket from the loopback address `source` (127.0.0.x) connected to `port` on 127.0.0.1, or
// -1: each address is a client of its own to the server. A `receiveBuffer` above 0 sets the
// socket's receive buffer, so a client that reads slowly or not at all holds back the sender;
// a `segment` above 0 sets the largest segment it takes, which keeps the sender's socket buffer
// small too (the kernel sizes it by segments, and loopback's are 64 KiB).
int ConnectFrom(const std::string& source, int port, int receiveBuffer = 0, int segment = 0);

// curl with the given arguments, silent but showing errors; the output is the response body
// unless the arguments ask for more. Common requests are made in the test's own process with
// the program's library and the same output (tests/support/curl.cpp).
ProcessResult Curl(const std::vector<std::string>& args);

struct ServeOptions {
    // Set on top of the defaults: DATA_DIR inside the helper's directory, PORT free,
    // SSH_DISABLED on and CI_DOCKER_SOCKET a missing path (the start-up sweep would remove the
    // CI containers of any engine it reached). A nullopt value removes the variable. In a
    // value, "{port}" stands for the HTTP port and a value of "{free}" for another free port;
    // both are chosen anew when another process took a port first.
    std::map<std::string, std::optional<std::string>> env;
    // Waiting for /health ends with a fatal test failure after this times the wait factor.
    std::chrono::seconds startTimeout{30};
};

// What a server that does not start throws: the test ends there, wherever it started the
// server (its body, its fixture or a helper), with this message as its failure, and nothing
// after it runs against a server that is not there.
class ServerDidNotStart : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ServerProcess {
public:
    // Starts `binary` (tests pass Binary()) and waits until it serves. A server that does not
    // is ended, with every process under it, and ServerDidNotStart says how long it was waited
    // for, at what factor, or how it ended, and what it logged.
    explicit ServerProcess(std::string binary, ServeOptions options = {});
    // Kills the process, and every process under it, if it still runs.
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Whether /health answered 200 before the process ended or the start timed out.
    bool Ready() const { return ready_; }
    int Port() const { return port_; }
    pid_t Pid() const { return pid_; }
    const std::string& DataDir() const { return dataDir_; }
    // The value the server got for an environment variable, after substitution.
    std::string Env(const std::string& name) const;
    // "http://127.0.0.1:<port>" followed by the path.
    std::string URL(std::string_view path = "/") const;

    // Sends the signal and waits for the process to end (killing it after a minute times the
    // wait factor); the exit status, or 128 + the signal that ended it.
    int Stop(int signal = 15);
    // Waits for the process to end on its own, as long as `timeout` times the wait factor
    // allows (then kills it).
    int Wait(std::chrono::seconds timeout = std::chrono::seconds(60));
    // What the process wrote so far.
    std::string Out() const;
    std::string Err() const;

private:
    void start(std::string& binary, const std::map<std::string, std::optional<std::string>>& env);
    bool waitUntilServing(const Deadline& deadline);
    bool exited();
    void kill();

    TempDir dir_;
    std::string dataDir_;
    std::map<std::string, std::optional<std::string>> env_;
    int port_ = 0;
    pid_t pid_ = -1;
    std::optional<int> status_;
    bool ready_ = false;
};

}  // namespace vq::testing
