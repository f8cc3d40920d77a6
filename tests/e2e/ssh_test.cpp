// Git over SSH through the running binary, as a person uses it: sign in, add a key on the
// settings page, push and clone with OpenSSH and git; the server then shuts down cleanly.
#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/passwords.hpp"
#include "support/paths.hpp"
#include "support/server.hpp"

namespace vq {
namespace {

using testing::CookieClient;
using testing::ProcessOptions;
using testing::RunProcess;
using testing::ServerProcess;
using testing::TempDir;

TEST(SSH, AKeyAddedInSettingsPushesAndClones) {
    TempDir dir;
    const std::string data = dir / "data";
    ASSERT_EQ(testing::InitDataDir(data, "pw").status, 0);
    ASSERT_EQ(
        RunProcess({"git", "init", "-q", "--bare", "--initial-branch=main", data + "/repos/p.git"})
            .status,
        0);
    ServerProcess server(testing::Binary(), {.env = {{"DATA_DIR", data},
                                                     {"SSH_DISABLED", std::nullopt},
                                                     {"SSH_PORT", "{free}"},
                                                     {"RATE_LIMIT_DISABLED", "1"}}});
    ASSERT_TRUE(server.Ready()) << server.Err();
    const int sshPort = std::stoi(server.Env("SSH_PORT"));

    const std::string key = dir / "id";
    ASSERT_EQ(RunProcess({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key}).status, 0);
    CookieClient browser("http://127.0.0.1:" + std::to_string(server.Port()));
    ASSERT_EQ(browser.Post("/login", {{"username", "admin"}, {"password", "pw"}}).status, 302);
    auto added =
        browser.Post("/settings/ssh-keys",
                     {{"name", "laptop"}, {"public_key", testing::ReadFile(key + ".pub")}});
    ASSERT_EQ(added.status, 302);
    ASSERT_EQ(added.Target(), "/settings?success=ssh_key_added");

    ProcessOptions git;
    git.env = {{"GIT_SSH_COMMAND", "ssh -i " + key +
                                       " -o IdentitiesOnly=yes -o StrictHostKeyChecking=no "
                                       "-o UserKnownHostsFile=/dev/null -o LogLevel=ERROR"},
               {"GIT_CONFIG_GLOBAL", "/dev/null"},
               {"GIT_AUTHOR_NAME", "A"},
               {"GIT_AUTHOR_EMAIL", "a@x"},
               {"GIT_COMMITTER_NAME", "A"},
               {"GIT_COMMITTER_EMAIL", "a@x"}};
    // The branch list, read before the push, shows the pushed branch at once.
    EXPECT_NE(browser.Get("/p/branches").body.find("No branches yet."), std::string::npos);
    const std::string remote = "ssh://git@127.0.0.1:" + std::to_string(sshPort) + "/p.git";
    const std::string work = dir / "work";
    ASSERT_EQ(RunProcess({"git", "init", "-q", "--initial-branch=main", work}, git).status, 0);
    testing::WriteFile(work + "/f.txt", "over ssh\n");
    git.dir = work;
    ASSERT_EQ(RunProcess({"git", "add", "."}, git).status, 0);
    ASSERT_EQ(RunProcess({"git", "commit", "-q", "-m", "c"}, git).status, 0);
    auto pushed = RunProcess({"git", "push", "-q", remote, "main"}, git);
    ASSERT_EQ(pushed.status, 0) << pushed.err << server.Err();
    EXPECT_NE(
        browser.Get("/p/branches").body.find(R"(<a class="ref-name" href="/p/tree/main">main</a>)"),
        std::string::npos);
    git.dir = "";
    auto cloned = RunProcess({"git", "clone", "-q", remote, dir / "clone"}, git);
    ASSERT_EQ(cloned.status, 0) << cloned.err;
    EXPECT_EQ(testing::ReadFile(dir / "clone/f.txt"), "over ssh\n");

    EXPECT_EQ(server.Stop(), 0) << server.Err();
    EXPECT_NE(server.Err().find("SSH server listening on port " + std::to_string(sshPort)),
              std::string::npos)
        << server.Err();
}

}  // namespace
}  // namespace vq
