/*
 * Runs a server in the background for the life of a ServerProcess and opens loopback connections
 * to it. The constructor picks a port, fills in the environment, spawns the binary and polls until
 * the health check answers from a socket this process holds; a start that lost a port chosen here
 * is repeated, up to three attempts. After that pid_ and status_ carry the state: status_ stays
 * empty until the process is reaped, by exited() or kill(). Stop, Wait and the destructor go
 * through these two, so a reaped pid is not signalled again.
 */
#include "support/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/wait.hpp"
#include "support/watch.hpp"

namespace vq::testing {
namespace {

using namespace std::chrono_literals;

// One GET /health over a fresh connection; true on a 200 answer.
bool healthy(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A server that accepts but does not answer fails the read after five seconds instead of
    // holding up the start's polling for good.
    timeval timeout{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        std::string_view request =
            "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            char buffer[512];
            ssize_t n;
            // Twelve bytes are the length of "HTTP/1.1 200", all the check below needs; the answer
            // may arrive in smaller pieces.
            while (answer.size() < 12 && (n = ::read(fd, buffer, sizeof buffer)) > 0) {
                answer.append(buffer, static_cast<size_t>(n));
            }
        }
    }
    ::close(fd);
    return answer.starts_with("HTTP/1.1 200");
}

// Whether process `pid` holds the socket listening on TCP `port`. Two tests may be handed the
// same free port; the one whose server binds second must not take the other's answers for its
// own server's while that server is still starting (it fails to bind and exits soon after).
bool listensOn(pid_t pid, int port) {
    // The tables map a port to socket inodes, and the process's descriptors name inodes, so the
    // two are joined on the inode. IPv6 comes first but both are read, as the server may listen on
    // either.
    std::set<std::string> inodes;
    for (const char* table : {"/proc/net/tcp6", "/proc/net/tcp"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            const auto colon = local.rfind(':');
            if (state != "0A" || colon == std::string::npos) continue;  // 0A: listening
            // The port is in hexadecimal: "00000000:1F90" is port 8080.
            if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) inodes.insert(inode);
        }
    }
    // With an error code, a process that has already gone gives no descriptors, and one closed
    // during the walk gives an empty target, rather than an exception.
    std::error_code failed;
    for (const auto& fd :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", failed)) {
        const std::string target = std::filesystem::read_symlink(fd.path(), failed).string();
        // The link reads like "socket:[12345]", 14 characters: 8 are skipped and 14 - 9 = 5 are
        // kept, which leaves "12345".
        if (target.starts_with("socket:[") &&
            inodes.contains(target.substr(8, target.size() - 9))) {
            return true;
        }
    }
    return false;
}

// The same mapping as RunProcess: exit 3 gives 3, an end by signal 15 gives 143.
int statusOf(int waitStatus) {
    return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

}  // namespace

int ConnectFrom(const std::string& source, int port, int receiveBuffer, int segment) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Before connecting: the window and segment size the connection offers are fixed then.
    if (receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (segment > 0) ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    // The port stays 0, so the kernel picks one; only the source address is fixed.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int FreePort() {
    // A dual-stack socket, so the port is free for IPv4 and IPv6 alike.
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    // Binding to port 0 makes the kernel choose, and getsockname reads the choice back into the
    // same structure.
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("bind");
    }
    ::close(fd);
    // Nothing reserves the port once the socket is closed, which is why the constructor is ready
    // to try again.
    return ntohs(a.sin6_port);
}

ServerProcess::ServerProcess(std::string binary, ServeOptions options) {
    dataDir_ = dir_ / "data";
    const bool portGiven = options.env.contains("PORT") && options.env.at("PORT");
    // Another process may take the free port before the server binds it; then try another.
    for (int attempt = 0; attempt < 3; ++attempt) {
        port_ = portGiven ? std::stoi(*options.env.at("PORT")) : FreePort();
        // Defaults first: the caller's variables are laid over them below and win.
        std::map<std::string, std::optional<std::string>> env = {
            {"DATA_DIR", dataDir_},
            {"PORT", std::to_string(port_)},
            {"SSH_DISABLED", "1"},
            {"CI_DOCKER_SOCKET", dir_ / "no-engine.sock"}};
        bool portsChosen = !portGiven;
        // Each pair is copied, so the options keep their placeholders and a later attempt fills
        // them with new ports.
        for (auto [name, value] : options.env) {
            if (value == "{free}") {
                value = std::to_string(FreePort());
                // Even with a fixed PORT, a port picked here can be lost to another process, so a
                // retry may help.
                portsChosen = true;
            } else if (value && name != "PORT") {
                for (size_t at; (at = value->find("{port}")) != std::string::npos;) {
                    value->replace(at, 6, std::to_string(port_));
                }
            }
            env[name] = value;
        }
        if (env["DATA_DIR"]) dataDir_ = *env["DATA_DIR"];
        env_ = env;
        start(binary, env);
        const Deadline deadline(options.startTimeout);
        if (waitUntilServing(deadline)) return;
        // The missing first letter lets the search match both "Already" and "already". Only a
        // server that has ended counts as having lost its port.
        const bool lostPort = exited() && Err().find("lready in use") != std::string::npos;
        if (!portsChosen || !lostPort || attempt == 2) {
            // Worded before kill(), which sets status_ itself: afterwards a server that ran out of
            // time would look like one that ended on its own.
            const std::string why =
                status_ ? "it ended with status " + std::to_string(*status_)
                        : deadline.RanOut(fmt::format("its /health on port {}", port_));
            // A constructor that throws gets no destructor call, so the process has to be ended
            // here. The log is read afterwards, while dir_ still exists.
            kill();
            throw ServerDidNotStart("the server did not start: " + why + "; its log:\n" + Err());
        }
        // Otherwise exited() would report the next process as ended by the status of this one.
        status_.reset();
    }
}

std::string ServerProcess::Env(const std::string& name) const {
    auto it = env_.find(name);
    return it != env_.end() && it->second ? *it->second : "";
}

void ServerProcess::start(std::string& binary,
                          const std::map<std::string, std::optional<std::string>>& env) {
    // The strings behind envp must outlive the spawn call.
    auto entries = Environment(env);
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    char* argv[] = {binary.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Truncating gives each attempt an empty log, so the search for a lost port sees only the
    // latest start.
    posix_spawn_file_actions_addopen(&actions, 1, (dir_ / "stdout").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A signal blocked in the test would stay blocked in the server, and Stop's signal would then
    // not end it.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    int rc = posix_spawn(&pid_, binary.c_str(), &actions, &attributes, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) {
        pid_ = -1;
        throw ServerDidNotStart("cannot start " + binary + ": " + std::strerror(rc));
    }
}

bool ServerProcess::waitUntilServing(const Deadline& deadline) {
    while (!deadline.Passed()) {
        // A server that lost its port to another exits; an answer on the port counts only when
        // this server's process holds the listening socket.
        if (exited()) return false;
        if (healthy(port_) && listensOn(pid_, port_)) {
            ready_ = true;
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

ServerProcess::~ServerProcess() {
    kill();
}

void ServerProcess::kill() {
    // exited() goes first because a process that has ended must not be signalled: once reaped, its
    // pid may belong to another.
    if (pid_ <= 0 || exited()) return;
    KillTree(pid_);
    int status;
    ::waitpid(pid_, &status, 0);
    status_ = statusOf(status);
}

std::string ServerProcess::URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

bool ServerProcess::exited() {
    // The status can be collected from the kernel only once, so it is kept and later calls answer
    // from it.
    if (status_) return true;
    if (pid_ <= 0) return false;
    int status;
    // WNOHANG gives 0 while the process runs, which differs from its pid.
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    status_ = statusOf(status);
    return true;
}

int ServerProcess::Stop(int signal) {
    if (pid_ > 0 && !exited()) ::kill(pid_, signal);
    return Wait();
}

int ServerProcess::Wait(std::chrono::seconds timeout) {
    if (pid_ <= 0) return -1;
    const Deadline deadline(timeout);
    while (!exited()) {
        if (deadline.Passed()) {
            // Records a failure without leaving the function, so the caller still gets a status,
            // that of the killed process.
            ADD_FAILURE() << deadline.RanOut("the server to end");
            kill();
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    // Set on both ways out of the loop: by exited() when it gave true, or by kill().
    return *status_;
}

std::string ServerProcess::Out() const {
    return ReadFile(dir_ / "stdout");
}
std::string ServerProcess::Err() const {
    return ReadFile(dir_ / "stderr");
}

}  // namespace vq::testing
