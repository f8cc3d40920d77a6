// Connections that do not sign in: each is closed once its time to sign in is over, a signed-in
// one is not, and one client's connections are shared out so that others still get in.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/client_key.hpp"
#include "proc/process.hpp"
#include "sshd/fixture.hpp"
#include "support/git.hpp"
#include "support/server.hpp"
#include "support/wait.hpp"

namespace vq::sshd::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the server sends until it closes the connection or, when `until` is given, until that
// text has arrived; nullopt when neither happens within a minute.
std::optional<std::string> ReadFrom(int fd, std::string_view until = {}) {
    std::string got;
    const auto deadline = vq::testing::Deadline(60s).At();
    for (;;) {
        if (!until.empty() && got.find(until) != std::string::npos) return got;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd ready{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
            return std::nullopt;
        }
        char buffer[4096];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return until.empty() ? std::optional(got) : std::nullopt;
        got.append(buffer, static_cast<size_t>(n));
    }
}

class SignInTest : public SshdTest {
protected:
    void Configure(Server& s) override { s.SignInTimeout = 3s; }
};

TEST_F(SignInTest, ConnectionsThatDoNotSignInInTimeAreClosedAndSignedInOnesAreNot) {
    AddRepo("public", false);
    const std::string alice = AddUser("alice");
    proc::Process client = StartSsh(alice, "git-upload-pack 'public'");
    ASSERT_TRUE(vq::testing::ReadAdvertisement(client.Stdout().Fd()))
        << "the advertisement ended early";

    // Accepted after the signed-in client, so their time is over after its would have been.
    int silent = vq::testing::ConnectFrom("127.0.0.2", server->Port());
    int stalled = vq::testing::ConnectFrom("127.0.0.3", server->Port());
    ASSERT_GE(silent, 0);
    ASSERT_GE(stalled, 0);
    const std::string banner = "SSH-2.0-stalled\r\n";
    ASSERT_EQ(::write(stalled, banner.data(), banner.size()), static_cast<ssize_t>(banner.size()));
    auto silentGot = ReadFrom(silent);
    auto stalledGot = ReadFrom(stalled);
    ::close(silent);
    ::close(stalled);
    ASSERT_TRUE(silentGot) << "a connection that sent nothing was kept";
    ASSERT_TRUE(stalledGot) << "a connection stalled in the key exchange was kept";
    EXPECT_TRUE(silentGot->starts_with("SSH-2.0-")) << *silentGot;

    // The signed-in session is still there and ends as git ends it.
    ASSERT_TRUE(client.Stdin().WriteAll("0000"));
    client.Stdin().Close();
    EXPECT_TRUE(client.Wait()) << "the signed-in session was cut";
}

class PlacesTest : public SshdTest {
protected:
    void Configure(Server& s) override { s.SetPlaces(5, 4); }
};

TEST_F(PlacesTest, OneClientHoldingConnectionsLeavesRoomForOthers) {
    AddRepo("public", false);
    const std::string alice = AddUser("alice");
    std::vector<int> flood;
    for (int i = 0; i < 6; ++i) {
        flood.push_back(vq::testing::ConnectFrom("127.0.1.2", server->Port()));
        ASSERT_GE(flood.back(), 0);
    }
    // Past its share the client's connections are closed unanswered; the others are served.
    for (int i = 4; i < 6; ++i) EXPECT_EQ(ReadFrom(flood[i]), "") << i;
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(ReadFrom(flood[i], "SSH-2.0-")) << i;
    // Another client (of another network: the first holds its network's share) still gets
    // in, and at the cap a newcomer waits for a free place.
    Git({"ls-remote", Url("public")}, alice);
    int last = vq::testing::ConnectFrom("127.0.2.3", server->Port());
    ASSERT_TRUE(ReadFrom(last, "SSH-2.0-"));
    int waiting = vq::testing::ConnectFrom("127.0.3.4", server->Port());
    ::close(flood[0]);
    EXPECT_TRUE(ReadFrom(waiting, "SSH-2.0-"));
    for (size_t i = 1; i < flood.size(); ++i) ::close(flood[i]);
    ::close(last);
    ::close(waiting);
}

// `size` bytes from `fd` into `into`; false when the stream ends first.
bool ReadExactly(int fd, std::string& into, size_t size) {
    into.resize(size);
    for (size_t at = 0; at < size;) {
        ssize_t n = ::read(fd, into.data() + at, size - at);
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

// pkt-lines read from `fd` up to a flush packet (not included); nothing when the stream ends
// first.
std::optional<std::vector<std::string>> ReadAnswer(int fd) {
    std::vector<std::string> lines;
    for (std::string digits, payload;;) {
        if (!ReadExactly(fd, digits, 4)) return std::nullopt;
        const size_t length = std::stoul(digits, nullptr, 16);
        if (length == 0) return lines;
        if (length < 4) continue;
        if (!ReadExactly(fd, payload, length - 4)) return std::nullopt;
        lines.push_back(payload);
    }
}

class FetchPlacesTest : public SshdTest {
protected:
    void SetUp() override {
        SshdTest::SetUp();
        AddRepo("public", false);
        alice = AddUser("alice");
        head = Git({"-C", git->RepoPath("public"), "rev-parse", "main"}).out.substr(0, 40);
    }

    // An ssh client of the fetch from `address`, speaking version 2 when asked to.
    proc::Process StartFetch(const std::string& address, bool v2 = false,
                             const std::vector<std::string>& options = {}) {
        proc::Command ssh;
        ssh.program = "ssh";
        ssh.args = SshOptions(alice);
        ssh.args.insert(ssh.args.end(), {"-o", "BindAddress=" + address});
        ssh.args.insert(ssh.args.end(), options.begin(), options.end());
        if (v2) ssh.args.insert(ssh.args.end(), {"-o", "SetEnv=GIT_PROTOCOL=version=2"});
        ssh.args.insert(ssh.args.end(), {"git@127.0.0.1", "git-upload-pack 'public'"});
        auto started = proc::Process::Start(
            Context::Background(), ssh, {proc::Stdio::Pipe, proc::Stdio::Pipe, proc::Stdio::Null});
        if (!started) throw std::runtime_error("ssh: " + started.error().Message());
        return std::move(*started);
    }

    // A clone from `address` through git; its exit status.
    int CloneFrom(const std::string& address, const std::string& into) {
        ProcessOptions options;
        options.env = {{"GIT_CONFIG_GLOBAL", "/dev/null"},
                       {"SSH_AUTH_SOCK", std::nullopt},
                       {"GIT_SSH_COMMAND", SshCommand(alice) + " -o BindAddress=" + address}};
        auto cloned = RunProcess({"git", "clone", "-q", Url("public"), tmp / into}, options);
        EXPECT_EQ(cloned.status, 0) << cloned.err;
        return cloned.status;
    }

    std::string alice, head;
};

// Sessions that never finish asking, or keep a version 2 session open after their fetch, from
// more addresses and networks than there are places: none holds a place, another client's
// clone runs meanwhile, and a session that asks at last still gets its pack.
TEST_F(FetchPlacesTest, SessionsWaitingOnTheirClientsHoldNoPlace) {
    Admission& places = git->FetchRoom().Memory();
    enum class Shape { Silent, Negotiating, Trickling, FetchedAndKeptOpen };
    const Shape shapes[] = {Shape::Silent, Shape::Negotiating, Shape::Trickling,
                            Shape::FetchedAndKeptOpen};
    std::vector<proc::Process> sessions;
    for (int i = 0; i < 10; ++i) {
        const Shape shape = shapes[i % 4];
        const bool v2 = shape == Shape::FetchedAndKeptOpen;
        sessions.push_back(StartFetch(fmt::format("127.0.{}.{}", 10 + i / 2, 2 + i % 2), v2));
        proc::Process& client = sessions.back();
        const int out = client.Stdout().Fd();
        ASSERT_TRUE(vq::testing::ReadAdvertisement(out)) << i;
        // git runs for the session and waits on its client, with no place taken for it.
        ASSERT_EQ(places.Held(), 0) << i;
        const std::string want = vq::testing::PktLine("want " + head + "\n");
        const std::string have = vq::testing::PktLine("have " + std::string(40, 'e') + "\n");
        switch (shape) {
            case Shape::Silent:
                break;
            case Shape::Negotiating: {
                // Wants and a round of haves, answered: git has all of it, and waits for more.
                ASSERT_TRUE(client.Stdin().WriteAll(want + "0000" + have + "0000"));
                std::string nak;
                ASSERT_TRUE(ReadExactly(out, nak, 8)) << i;
                EXPECT_EQ(nak, "0008NAK\n");
                break;
            }
            case Shape::Trickling:
                ASSERT_TRUE(client.Stdin().WriteAll(want + "0000" + "0032ha"));
                break;
            case Shape::FetchedAndKeptOpen: {
                const std::string fetch = vq::testing::PktLine("command=fetch\n") + "0001" + want +
                                          vq::testing::PktLine("done\n") + "0000";
                ASSERT_TRUE(client.Stdin().WriteAll(fetch));
                auto answer = ReadAnswer(out);
                ASSERT_TRUE(answer) << i;
                EXPECT_EQ(answer->front(), "packfile\n");
                break;
            }
        }
    }
    // What the server read of them all is answered or passed to git; none took a place.
    EXPECT_EQ(places.Held(), 0);
    EXPECT_EQ(CloneFrom("127.0.30.2", "other"), 0);
    EXPECT_EQ(vq::testing::ReadFile(tmp / "other/README.md"), "# public\n");
    // The negotiating session finishes its request and gets its pack.
    proc::Process& late = sessions[1];
    ASSERT_TRUE(late.Stdin().WriteAll(vq::testing::PktLine("done\n")));
    late.Stdin().Close();
    auto rest = late.Stdout().ReadAll();
    ASSERT_TRUE(rest);
    EXPECT_NE(rest->find("PACK"), std::string::npos);
    EXPECT_TRUE(late.Wait());
    EXPECT_EQ(places.Held(), 0);
    for (auto& session : sessions) session.Kill();
}

// Fetches share the runner's places with those over HTTP: past its client's share a fetch
// waits, once its request is complete, before git builds its pack, while another client's
// runs, and one whose client leaves gives up its place in the queue.
TEST_F(FetchPlacesTest, AClientsExtraFetchesWaitAndAnotherClientsRun) {
    Admission& places = git->FetchRoom().Memory();
    const auto awaitWaiting = [&](size_t count) {
        for (auto until = vq::testing::Deadline(60s).At(); places.Waiting() != count && Clock::now() < until;) {
            std::this_thread::sleep_for(10ms);
        }
        return places.Waiting();
    };
    // The client's share of the room, as fetches of its over HTTP hold it.
    auto held = places.TryEnter(*ParseClientKey("127.0.0.1"), places.Rule().perClient);
    ASSERT_TRUE(held);
    proc::Process leaving = StartFetch("127.0.0.1");
    ASSERT_TRUE(vq::testing::ReadAdvertisement(leaving.Stdout().Fd()));
    ASSERT_TRUE(leaving.Stdin().WriteAll(vq::testing::PktLine("want " + head + "\n") + "0000" +
                                         vq::testing::PktLine("done\n")));
    ASSERT_EQ(awaitWaiting(1), 1u);
    // Another client's clone runs meanwhile.
    EXPECT_EQ(CloneFrom("127.0.1.1", "other"), 0);
    EXPECT_EQ(places.Waiting(), 1u);
    // The waiting client leaves, and its wait ends with it.
    leaving.Kill();
    (void)leaving.Wait();
    EXPECT_EQ(awaitWaiting(0), 0u);
    // A client that sends keep-alives has them answered while it waits: two left unanswered
    // would drop its connection. It waits through four, then gets its pack.
    proc::Process patient =
        StartFetch("127.0.0.1", false, {"-o", "ServerAliveInterval=1", "-o", "ServerAliveCountMax=2"});
    ASSERT_TRUE(vq::testing::ReadAdvertisement(patient.Stdout().Fd()));
    ASSERT_TRUE(patient.Stdin().WriteAll(vq::testing::PktLine("want " + head + "\n") + "0000" +
                                         vq::testing::PktLine("done\n")));
    ASSERT_EQ(awaitWaiting(1), 1u);
    std::this_thread::sleep_for(4s);
    held->Release();
    auto answer = patient.Stdout().ReadAll();
    EXPECT_TRUE(patient.Wait());
    EXPECT_NE(answer.value_or("").find("PACK"), std::string::npos);
    EXPECT_EQ(awaitWaiting(0), 0u);
    EXPECT_EQ(CloneFrom("127.0.0.1", "mine"), 0);
    EXPECT_EQ(places.Held(), 0);
}

}  // namespace
}  // namespace vq::sshd::testing
