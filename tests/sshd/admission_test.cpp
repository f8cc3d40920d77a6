// Connections that do not sign in: each is closed once its time to sign in is over, a signed-in
// one is not, and one client's connections are shared out so that others still get in.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/client_key.hpp"
#include "proc/process.hpp"
#include "sshd/fixture.hpp"
#include "support/git.hpp"
#include "support/server.hpp"

namespace vq::sshd::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the server sends until it closes the connection or, when `until` is given, until that
// text has arrived; nullopt when neither happens within a minute.
std::optional<std::string> ReadFrom(int fd, std::string_view until = {}) {
    std::string got;
    const auto deadline = Clock::now() + 60s;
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

// Fetches share the runner's places with those over HTTP: past its client's share a fetch
// waits before git starts, while another client's runs, and one whose client leaves gives up
// its place in the queue.
TEST_F(SshdTest, AClientsExtraFetchesWaitAndAnotherClientsRun) {
    AddRepo("public", false);
    const std::string alice = AddUser("alice");
    Admission& places = git->FetchPlaces();
    const auto awaitWaiting = [&](size_t count) {
        for (auto until = Clock::now() + 60s; places.Waiting() != count && Clock::now() < until;) {
            std::this_thread::sleep_for(10ms);
        }
        return places.Waiting();
    };
    // The client's one place, as a fetch of its over HTTP holds it.
    auto held = places.TryEnter(*ParseClientKey("127.0.0.1"));
    ASSERT_TRUE(held);
    proc::Process leaving = StartSsh(alice, "git-upload-pack 'public'");
    ASSERT_EQ(awaitWaiting(1), 1u);
    // Another client's fetch runs meanwhile.
    ProcessOptions other;
    other.env = {{"GIT_CONFIG_GLOBAL", "/dev/null"},
                 {"GIT_SSH_COMMAND", SshCommand(alice) + " -o BindAddress=127.0.1.1"}};
    auto listed = RunProcess({"git", "ls-remote", Url("public")}, other);
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(places.Waiting(), 1u);
    // The waiting client leaves, and its wait ends with it.
    leaving.Kill();
    (void)leaving.Wait();
    EXPECT_EQ(awaitWaiting(0), 0u);
    held->Release();
    Git({"ls-remote", Url("public")}, alice);
    EXPECT_EQ(places.Held(), 0);
}

}  // namespace
}  // namespace vq::sshd::testing
