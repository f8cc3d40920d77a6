// Start-up as a whole through the built binary: the required commands, the reconciliation of
// repositories on disk with the database, and the end of the process.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/paths.hpp"
#include "support/server.hpp"

namespace vq {
namespace {

using testing::RunProcess;
using testing::ServeOptions;
using testing::ServerProcess;
using testing::TempDir;

// Reads the database file itself through the sqlite3 command line tool, so it shows what was
// stored rather than what a server reports. Rows come one to a line with "|" between columns; a
// failing query is recorded, and the output so far still comes back.
std::string sql(const std::string& dataDir, const std::string& query) {
    auto r = RunProcess({"sqlite3", dataDir + "/vellumquire.db", query});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// The assertion returns from this helper alone, so a failed git init is recorded while the calling
// test goes on.
void bareRepo(const std::string& path) {
    auto r = RunProcess({"git", "init", "-q", "--bare", "--initial-branch=main", path});
    ASSERT_EQ(r.status, 0) << r.err;
}

// Two runs over one data directory, so the second has to reconcile the rows the first one left
// behind.
TEST(Serve, RepositoriesOnDiskAreRegisteredAndMissingOnesReported) {
    TempDir dir;
    const std::string data = dir / "data";
    std::filesystem::create_directories(data + "/repos");
    bareRepo(data + "/repos/hand.git");
    // The blank in the name keeps this one out: the query after the first run expects a row for
    // "hand" alone.
    bareRepo(data + "/repos/not valid.git");
    {
        ServerProcess server(testing::Binary(), {.env = {{"DATA_DIR", data}}});
        ASSERT_TRUE(server.Ready()) << server.Err();
        // Stopping comes before the log is searched, because "shutting down" is written on the way
        // out.
        EXPECT_EQ(server.Stop(), 0) << server.Err();
        EXPECT_NE(server.Err().find("registered scanned repo \"hand\""), std::string::npos) << server.Err();
        EXPECT_NE(server.Err().find("shutting down"), std::string::npos);
    }
    // Without SCANNED_REPO_PRIVATE a scanned repository is registered as private, hence the 1.
    EXPECT_EQ(sql(data, "SELECT name, is_private, default_branch FROM repositories"), "hand|1|main\n");
    EXPECT_TRUE(std::filesystem::exists(data + "/allowed_signers")) << "signing is set up at start";

    std::filesystem::remove_all(data + "/repos/hand.git");
    bareRepo(data + "/repos/public.git");
    {
        ServerProcess server(testing::Binary(),
                             {.env = {{"DATA_DIR", data}, {"SCANNED_REPO_PRIVATE", "false"}}});
        ASSERT_TRUE(server.Ready()) << server.Err();
        EXPECT_EQ(server.Stop(), 0);
        EXPECT_NE(server.Err().find("repo \"hand\" missing on disk, keeping its data"), std::string::npos)
            << server.Err();
    }
    // The setting reaches newly registered repositories only: "hand" keeps its 1 although this run
    // said false.
    EXPECT_EQ(sql(data, "SELECT name, is_private FROM repositories ORDER BY name"), "hand|1\npublic|0\n");
}

TEST(Serve, AMissingRequiredCommandEndsBeforeAnyRepositoryIsTouched) {
    TempDir dir;
    const std::string data = dir / "data";
    std::filesystem::create_directories(data + "/repos");
    bareRepo(data + "/repos/hand.git");
    // A search path with git but without ssh-keygen.
    std::filesystem::create_directories(dir / "bin");
    std::filesystem::create_symlink("/usr/bin/git", dir / "bin/git");
    testing::ProcessOptions options;
    // SSH_DISABLED is set and ssh-keygen is demanded all the same.
    options.env = {{"DATA_DIR", data}, {"PATH", dir / "bin"}, {"SSH_DISABLED", "1"},
                   {"PORT", std::to_string(testing::FreePort())}};
    auto r = RunProcess({testing::Binary()}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("missing required command: ssh-keygen"), std::string::npos) << r.err;
    // The query succeeds, so the table already exists when the check ends the process; the zero
    // shows that hand.git was not scanned.
    EXPECT_EQ(sql(data, "SELECT COUNT(*) FROM repositories"), "0\n");
}

}  // namespace
}  // namespace vq
