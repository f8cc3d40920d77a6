// Clones, fetches and pushes through the server with the real git, the after-push hand-offs,
// many sessions at once, and connections that end early.
#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "proc/process.hpp"
#include "sshd/fixture.hpp"
#include "support/git.hpp"

namespace vq::sshd::testing {
namespace {

class TransferTest : public SshdTest {
protected:
    void SetUp() override {
        SshdTest::SetUp();
        AddRepo("public", false);
        AddRepo("secret", true);
        admin = AddUser("admin");
        alice = AddUser("alice");
    }

    // A new commit on main of a clone, pushed by the administrator; its id.
    std::string PushCommit(const std::string& clone, const std::string& file) {
        vq::testing::WriteFile(clone + "/" + file, file + "\n");
        Git({"-C", clone, "add", file});
        Git({"-C", clone, "commit", "-q", "-m", "add " + file});
        Git({"-C", clone, "push", "-q", "origin", "main"}, admin);
        return Head(clone);
    }

    std::string Head(const std::string& clone, const std::string& ref = "HEAD") {
        auto out = Git({"-C", clone, "rev-parse", ref}).out;
        return out.substr(0, out.find('\n'));
    }

    std::string admin, alice;
};

TEST_F(TransferTest, CloneAndFetchWithEitherProtocol) {
    std::string work = tmp / "work";
    Git({"clone", "-q", Url("public"), work}, admin);
    for (std::string version : {"0", "2"}) {
        std::string clone = tmp / ("v" + version);
        auto cloned =
            Git({"-c", "protocol.version=" + version, "clone", Url("public"), clone}, alice);
        EXPECT_EQ(vq::testing::ReadFile(clone + "/README.md"), "# public\n");
        std::string id = PushCommit(work, "v" + version + ".txt");
        auto fetched =
            Git({"-c", "protocol.version=" + version, "-C", clone, "fetch", "-q", "origin"}, alice);
        EXPECT_EQ(Head(clone, "origin/main"), id);
    }
    // The client's protocol request reaches git: a version 2 listing says so.
    ProcessOptions traced;
    traced.env = {{"GIT_CONFIG_GLOBAL", "/dev/null"},
                  {"GIT_TRACE_PACKET", "1"},
                  {"GIT_SSH_COMMAND", SshCommand(alice)},
                  {"SSH_AUTH_SOCK", std::nullopt}};
    auto listing =
        RunProcess({"git", "-c", "protocol.version=2", "ls-remote", Url("public")}, traced);
    EXPECT_EQ(listing.status, 0) << listing.err;
    EXPECT_NE(listing.err.find("< version 2"), std::string::npos) << listing.err;
    EXPECT_NE(listing.out.find("refs/heads/main"), std::string::npos);
}

TEST_F(TransferTest, AdministratorPushInvalidatesAndTriggers) {
    std::string work = tmp / "work";
    // The scp-like address sends the name without a slash.
    Git({"clone", "-q", "git@127.0.0.1:secret", work}, admin);
    std::string old = Head(work);
    std::string id = PushCommit(work, "a.txt");
    EXPECT_EQ(Pushes(), std::vector<std::string>{"secret"});
    auto triggers = WaitForTriggers(1);
    ASSERT_EQ(triggers.size(), 1u);
    EXPECT_EQ(triggers[0].repo, "secret");
    // The captured input opens with the command pkt-line of the update.
    std::string command = old + " " + id + " refs/heads/main";
    EXPECT_EQ(triggers[0].captured.substr(4, command.size()), command);
    EXPECT_EQ(Head(git->RepoPath("secret"), "refs/heads/main"), id);
}

TEST_F(TransferTest, PushCaptureKeepsTheWholeCommandListAndNoPack) {
    std::string work = tmp / "work";
    Git({"clone", "-q", Url("public"), work}, admin);
    // 100 new branches: a command list far longer than 4096 bytes.
    std::vector<std::string> args = {"-C", work, "push", "-q", "origin"};
    for (int i = 0; i < 100; ++i)
        args.push_back("main:refs/heads/branch-with-a-long-name-" + std::to_string(i));
    Git(args, admin);
    auto triggers = WaitForTriggers(1);
    ASSERT_EQ(triggers.size(), 1u);
    const std::string& captured = triggers[0].captured;
    EXPECT_GT(captured.size(), 4096u);
    EXPECT_TRUE(captured.ends_with("0000")) << captured.substr(captured.size() - 20);
    EXPECT_EQ(captured.find("PACK"), std::string::npos);
    int commands = 0;
    for (size_t at = 0;
         (at = captured.find("refs/heads/branch-with-a-long-name-", at)) != std::string::npos;
         ++at) {
        ++commands;
    }
    EXPECT_EQ(commands, 100);
}

TEST_F(TransferTest, MissingDirectoryGivesGitsOwnErrorAndNoTrigger) {
    std::string work = tmp / "work";
    Git({"clone", "-q", Url("public"), work}, admin);
    std::filesystem::rename(git->RepoPath("public"), tmp / "moved.git");
    auto fetch = Ssh(alice, "git-upload-pack 'public'");
    EXPECT_EQ(fetch.status, 128);
    EXPECT_NE(fetch.err.find("does not appear to be a git repository"), std::string::npos)
        << fetch.err;
    vq::testing::WriteFile(work + "/b.txt", "b\n");
    Git({"-C", work, "add", "b.txt"});
    Git({"-C", work, "commit", "-q", "-m", "b"});
    auto push = Git({"-C", work, "push", "origin", "main"}, admin, false);
    EXPECT_NE(push.status, 0);
    EXPECT_EQ(Pushes(), std::vector<std::string>{"public"});
    // A later push that git accepts is the only one handed on.
    std::filesystem::rename(tmp / "moved.git", git->RepoPath("public"));
    Git({"-C", work, "push", "-q", "origin", "main"}, admin);
    EXPECT_EQ(Pushes(), (std::vector<std::string>{"public", "public"}));
    auto triggers = WaitForTriggers(1);
    EXPECT_EQ(triggers.size(), 1u);
}

TEST_F(TransferTest, TwentyParallelClones) {
    std::vector<std::thread> clients;
    std::vector<int> status(20, -1);
    for (int i = 0; i < 20; ++i) {
        clients.emplace_back([&, i] {
            auto r = Git(
                {"clone", "-q", Url(i % 2 ? "public" : "secret"), tmp / ("c" + std::to_string(i))},
                i % 2 ? alice : admin, false);
            status[i] = r.status;
        });
    }
    for (auto& t : clients) t.join();
    for (int i = 0; i < 20; ++i) EXPECT_EQ(status[i], 0) << "clone " << i;
}

struct ProcessEntry {
    pid_t pid = 0;
    std::string name;
    char state = 0;
    pid_t parent = 0;
    pid_t group = 0;
};

std::vector<ProcessEntry> Processes() {
    std::vector<ProcessEntry> all;
    DIR* dir = opendir("/proc");
    while (dirent* entry = readdir(dir)) {
        if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        ProcessEntry p;
        p.pid = std::stoi(entry->d_name);
        p.name = line.substr(open + 1, close - open - 1);
        std::istringstream rest(line.substr(close + 2));
        rest >> p.state >> p.parent >> p.group;
        all.push_back(p);
    }
    closedir(dir);
    return all;
}

// Whether a process of the group still runs; zombies nobody reaps do not count.
bool ProcessGroupAlive(pid_t group) {
    for (const auto& p : Processes()) {
        if (p.group == group && p.state != 'Z') return true;
    }
    return false;
}

// Waits, within a generous bound, for a group the server killed to be gone: a killed process
// still shows for a moment while the kernel ends it, longer on a loaded machine.
bool GroupEnds(pid_t group) {
    for (int i = 0; i < 600 && ProcessGroupAlive(group); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return !ProcessGroupAlive(group);
}

// Waits, within a generous bound, for the server to have no open session.
bool SessionsEnd(Server& server) {
    for (int i = 0; i < 600 && server.OpenSessions() != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return server.OpenSessions() == 0;
}

TEST_F(TransferTest, ClientKilledMidTransferFreesItsSession) {
    // 8 MiB that do not compress: far more than the SSH window and the pipes hold.
    std::string work = tmp / "work";
    Git({"clone", "-q", Url("public"), work}, admin);
    {
        std::mt19937_64 random(7);
        std::ofstream big(work + "/big.bin", std::ios::binary);
        for (int i = 0; i < (8 << 20) / 8; ++i) {
            uint64_t word = random();
            big.write(reinterpret_cast<const char*>(&word), sizeof word);
        }
    }
    Git({"-C", work, "add", "big.bin"});
    Git({"-C", work, "commit", "-q", "-m", "big"});
    Git({"-C", work, "push", "-q", "origin", "main"}, admin);
    std::string id = Head(work);

    proc::Process client = StartSsh(alice, "git-upload-pack 'public'");
    // Read the advertisement up to its flush packet, then ask for the pack and stop reading.
    ASSERT_TRUE(vq::testing::ReadAdvertisement(client.Stdout().Fd()))
        << "the advertisement ended early";
    char buffer[4096];
    ASSERT_TRUE(client.Stdin().WriteAll("0032want " + id + "\n00000009done\n"));
    std::string received;
    while (received.size() < 64 * 1024) {
        auto n = client.Stdout().Read(buffer, sizeof buffer);
        ASSERT_TRUE(n && *n > 0);
        received.append(buffer, *n);
    }
    ASSERT_EQ(server->OpenSessions(), 1);
    pid_t group = 0;
    for (const auto& p : Processes()) {
        if (p.parent == getpid() && p.name == "git-upload-pack") group = p.pid;
    }
    ASSERT_NE(group, 0) << "git-upload-pack is not running";

    client.Kill();
    (void)client.Wait();
    EXPECT_TRUE(SessionsEnd(*server));
    EXPECT_TRUE(GroupEnds(group)) << "git is still running";
}

TEST_F(TransferTest, CloseEndsOpenSessions) {
    proc::Command ssh;
    ssh.program = "ssh";
    ssh.args = SshOptions(admin);
    ssh.args.insert(ssh.args.end(), {"git@127.0.0.1", "git-receive-pack 'public'"});
    auto started = proc::Process::Start(Context::Background(), ssh,
                                        {proc::Stdio::Pipe, proc::Stdio::Pipe, proc::Stdio::Null});
    ASSERT_TRUE(started);
    proc::Process& client = *started;
    char buffer[4096];
    auto n = client.Stdout().Read(buffer, sizeof buffer);
    ASSERT_TRUE(n && *n > 0);
    ASSERT_EQ(server->OpenSessions(), 1);

    ASSERT_TRUE(server->Close());
    EXPECT_EQ(server->OpenSessions(), 0);
    serving.join();
    ASSERT_FALSE(served);
    EXPECT_TRUE(Is(served.error(), ErrServerClosed));
    // The client sees its connection end.
    auto rest = client.Stdout().ReadAll();
    EXPECT_TRUE(rest);
    EXPECT_FALSE(client.Wait());
    // Nothing listens any more, and an interrupted push still drops the cached references.
    EXPECT_EQ(Ssh(admin, "git-upload-pack 'public'").status, 255);
    EXPECT_EQ(Pushes(), std::vector<std::string>{"public"});
}

}  // namespace
}  // namespace vq::sshd::testing
