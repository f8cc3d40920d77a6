// How the test support waits for a server to start, run as a test of its own in a process of
// its own with the wait factor set, against stand-ins for the binary: one that never listens,
// one that listens late, one that exits at once.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/text.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/server.hpp"
#include "support/wait.hpp"

namespace vq::server_start {
namespace {

using testing::ServerProcess;

// A set-up helper as the tests write them: what follows it runs only on a server that serves.
struct Site {
    void serve() {
        server = std::make_unique<ServerProcess>(std::getenv("VQ_START_BINARY"));
        ASSERT_TRUE(server->Ready());
    }
    std::unique_ptr<ServerProcess> server;
};

// Run only by StartingServer below, in a process of its own.
TEST(StartingServer, DISABLED_ThroughAHelper) {
    Site site;
    site.serve();
    std::printf("served: %d\n", testing::Curl({site.server->URL("/health")}).status);
}

// Whether the process is gone (a zombie counts as gone: it holds nothing).
bool gone(const std::string& pidFile) {
    const std::string pid(TrimSpace(testing::ReadFile(pidFile)));
    if (pid.empty()) return false;
    const std::string stat = testing::ReadFile("/proc/" + pid + "/stat");
    const auto close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
}

TEST(StartingServer, WaitsByTheFactorAndEndsTheTestWithTheServersLogWhenItDoesNotStart) {
    testing::TempDir dir;
    // The server's process writes its pid first, and logs.
    const std::string record =
        fmt::format("echo $$ > '{}/server'; echo starting >&2\n", dir.Path());
    // A child it leaves running.
    const std::string child = fmt::format("sleep 300 & echo $! > '{}/child'\n", dir.Path());
    struct Case {
        const char* name;
        std::string script;
        const char* factor;
        bool serves;
        std::string says;
    } cases[] = {
        // Thirty seconds and sixty, scaled by a tenth.
        {"never listens", record + child + "exec sleep 300\n", "0.1", false,
         "waited 3 s (30 s x wait factor 0.1) for its /health on port "},
        {"listens after 4 s", record + "sleep 4\nexec '" + testing::Binary() + "'\n", "0.6", true,
         "served: 0"},
        {"exits at start", record + "echo 'cannot open the data directory' >&2\nexit 3\n", "100",
         false, "it ended with status 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string binary = dir / "server.sh";
        testing::WriteFile(binary, "#!/bin/sh\n" + c.script);
        ::chmod(binary.c_str(), 0755);
        auto run = testing::RunProcess(
            {std::filesystem::read_symlink("/proc/self/exe"), "--gtest_also_run_disabled_tests",
             "--gtest_filter=StartingServer.DISABLED_ThroughAHelper"},
            {.env = {{"VQ_WAIT_FACTOR", c.factor}, {"VQ_START_BINARY", binary}},
             .dir = "",
             .input = "",
             .timeout = std::chrono::seconds(120)});
        const std::string out = run.out + run.err;
        EXPECT_EQ(run.status, c.serves ? 0 : 1) << out;
        EXPECT_NE(out.find(fmt::format("wait factor {} (VQ_WAIT_FACTOR)", c.factor)),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
        EXPECT_EQ(out.find("runtime error"), std::string::npos) << out;
        EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
        if (c.serves) continue;
        // The test ended there, with the server's log, and left nothing running.
        EXPECT_NE(out.find("the server did not start: "), std::string::npos) << out;
        EXPECT_NE(out.find("its log:\nstarting\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("served:"), std::string::npos) << out;
        // A killed process ends when the kernel next runs it, which on a busy machine may come
        // after the helper's own exit.
        EXPECT_TRUE(testing::WaitUntil("the server's process to end", std::chrono::seconds(10),
                                       [&] { return gone(dir / "server"); }));
        if (std::string(c.name) == "never listens") {
            EXPECT_TRUE(testing::WaitUntil("the server's child to end", std::chrono::seconds(10),
                                           [&] { return gone(dir / "child"); }));
        }
    }
}

}  // namespace
}  // namespace vq::server_start
