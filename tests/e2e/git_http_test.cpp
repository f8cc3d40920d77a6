// The real git client against the running binary over smart HTTP: the steps of an owner who
// creates the admin account, drops a repository on disk, starts the server, pushes and clones.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "support/git.hpp"
#include "support/passwords.hpp"
#include "support/paths.hpp"
#include "support/server.hpp"

namespace vq {
namespace {

using testing::Git;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::RunProcess;
using testing::ServerProcess;
using testing::TempDir;

class GitOverHTTP : public ::testing::Test {
protected:
    void SetUp() override {
        data = dir / "data";
        auto init = testing::InitDataDir(data);
        ASSERT_EQ(init.status, 0) << init.err;
        ASSERT_EQ(
            Git({"init", "-q", "--bare", "--initial-branch=main", data + "/repos/project.git"})
                .status,
            0);
    }

    std::string url(const ServerProcess& server, const std::string& userinfo,
                    const std::string& path) {
        return "http://" + userinfo + "127.0.0.1:" + std::to_string(server.Port()) + path;
    }

    TempDir dir;
    std::string data;
};

TEST_F(GitOverHTTP, AdminPushesAndOthersCloneOnlyWhatTheyMaySee) {
    // Every authenticated request spends one unit of a ten-a-minute budget; this test makes more.
    ServerProcess server(
        testing::Binary(),
        {.env = {{"DATA_DIR", data}, {"MAX_UPLOAD_BYTES", "65536"}, {"RATE_LIMIT_DISABLED", "1"}}});
    ASSERT_TRUE(server.Ready()) << server.Err();

    // A commit larger than the body limit, pushed in chunks.
    const std::string work = dir / "work";
    ASSERT_EQ(Git({"init", "-q", "--initial-branch=main", work}).status, 0);
    std::string big;
    for (int i = 0; i < 40000; ++i) big += std::to_string(i * 7919) + "\n";
    testing::WriteFile(work + "/big.txt", big);
    ASSERT_EQ(Git({"add", "."}, work).status, 0);
    ASSERT_EQ(Git({"commit", "-q", "-m", "first"}, work).status, 0);

    auto anonymous = Git({"push", url(server, "", "/project.git"), "main"}, work);
    EXPECT_NE(anonymous.status, 0);
    auto wrong = Git({"push", url(server, "admin:nope@", "/project"), "main"}, work);
    EXPECT_NE(wrong.status, 0);
    auto pushed = Git({"-c", "http.postBuffer=16384", "push",
                       url(server, "admin:s3cret%20pass@", "/project"), "main"},
                      work);
    ASSERT_EQ(pushed.status, 0) << pushed.err;

    // Scanned repositories are private: the admin clones, nobody else sees it.
    auto theirs = Git({"clone", "-q", url(server, "", "/project.git"), dir / "anon"});
    EXPECT_NE(theirs.status, 0);
    for (const char* version : {"0", "2"}) {
        std::string target = dir / ("clone-v" + std::string(version));
        auto cloned = Git({"-c", std::string("protocol.version=") + version, "clone", "-q",
                           url(server, "admin:s3cret%20pass@", "/project"), target});
        ASSERT_EQ(cloned.status, 0) << cloned.err << server.Err();
        EXPECT_EQ(testing::ReadFile(target + "/big.txt"), big);
    }
    EXPECT_EQ(server.Stop(), 0) << server.Err();
}

TEST_F(GitOverHTTP, ATerminateSignalDuringACloneEndsCleanly) {
    auto made = RunProcess(
        {"sqlite3", data + "/vellumquire.db",
         "INSERT INTO repositories (name, is_private, created_at) VALUES ('project', 0, 'x')"});
    ASSERT_EQ(made.status, 0) << made.err;
    // Enough history that the clone is still running when the signal arrives.
    const std::string work = dir / "work";
    ASSERT_EQ(Git({"init", "-q", "--initial-branch=main", work}).status, 0);
    std::string blob(8 << 20, 'x');
    for (size_t i = 0; i < blob.size(); i += 7) blob[i] = static_cast<char>('a' + (i * 31 % 26));
    testing::WriteFile(work + "/data.bin", blob);
    ASSERT_EQ(Git({"add", "."}, work).status, 0);
    ASSERT_EQ(Git({"commit", "-q", "-m", "data"}, work).status, 0);
    ASSERT_EQ(Git({"push", "-q", data + "/repos/project.git", "main"}, work).status, 0);

    ServerProcess server(testing::Binary(), {.env = {{"DATA_DIR", data}}});
    ASSERT_TRUE(server.Ready()) << server.Err();
    std::thread cloner([&] { Git({"clone", "-q", url(server, "", "/project"), dir / "clone"}); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto started = std::chrono::steady_clock::now();
    int status = server.Stop(SIGTERM);
    cloner.join();
    EXPECT_EQ(status, 0) << server.Err();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(12));
}

}  // namespace
}  // namespace vq
