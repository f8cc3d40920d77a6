// The command line through the built binary: exit statuses and exact standard-error texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/paths.hpp"
#include "support/process.hpp"

namespace vq {
namespace {

using testing::ProcessOptions;
using testing::RunProcess;
using testing::TempDir;

const std::string kUsage =
    "Usage: vellumquire [command]\n\nCommands:\n  (none)  start the HTTP and SSH servers\n"
    "  init    create the admin account (password from ADMIN_PASSWORD, else random and printed "
    "once)\n\nConfiguration comes from environment variables. See README.md.\n";

TEST(CommandLine, OptionsAndArguments) {
    TempDir dir;
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"-h"}, 0, kUsage},
        {{"--h"}, 0, kUsage},
        {{"-help"}, 0, kUsage},
        {{"--help"}, 0, kUsage},
        {{"-help=1"}, 0, kUsage},
        {{"-x"}, 2, "flag provided but not defined: -x\n" + kUsage},
        {{"--verbose=3"}, 2, "flag provided but not defined: -verbose\n" + kUsage},
        {{"---x"}, 2, "bad flag syntax: ---x\n" + kUsage},
        {{"-=x"}, 2, "bad flag syntax: -=x\n" + kUsage},
        {{"-h", "-x"}, 0, kUsage},
        {{"serve"}, 2, "unknown arguments: serve\n\n" + kUsage},
        {{"init", "extra"}, 2, "unknown arguments: init extra\n\n" + kUsage},
        {{"init", "-h"}, 2, "unknown arguments: init -h\n\n" + kUsage},
        {{"-"}, 2, "unknown arguments: -\n\n" + kUsage},
        {{"--", "-h"}, 2, "unknown arguments: -h\n\n" + kUsage},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{testing::Binary()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ProcessOptions opts;
        opts.env["DATA_DIR"] = dir / "data";
        auto r = RunProcess(argv, opts);
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        EXPECT_EQ(r.status, c.status) << joined;
        EXPECT_EQ(r.err, c.err) << joined;
        EXPECT_EQ(r.out, "") << joined;
    }
}

TEST(CommandLine, ConfigurationErrorEndsWithStatusOneAndALogLine) {
    TempDir dir;
    ProcessOptions opts;
    opts.env["DATA_DIR"] = dir / "data";
    opts.env["REGISTRATION_TYPE"] = "Queue";
    auto r = RunProcess({testing::Binary(), "init"}, opts);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, ::testing::MatchesRegex(R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} )"
                                               R"(REGISTRATION_TYPE "Queue" must be enabled, disabled or queue)" "\n"));
    struct stat st {};
    EXPECT_NE(stat((dir / "data").c_str(), &st), 0) << "nothing is created before the configuration loads";
}

TEST(CommandLine, StartCreatesTheDataDirectories) {
    TempDir dir;
    ProcessOptions opts;
    opts.env["DATA_DIR"] = dir / "nested/data";
    auto r = RunProcess({testing::Binary(), "--", "init"}, opts);
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char* sub : {"", "/repos", "/avatars", "/releases", "/ci", "/ci/artifacts"}) {
        struct stat st {};
        std::string path = dir / "nested/data" + sub;
        ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << path;
    }
}

TEST(CommandLine, UncreatableDataDirectoryEndsWithStatusOne) {
    TempDir dir;
    testing::WriteFile(dir / "file", "x");
    ProcessOptions opts;
    opts.env["DATA_DIR"] = dir / "file/data";
    auto r = RunProcess({testing::Binary(), "init"}, opts);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("mkdir " + (dir / "file") + ": not a directory"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace vq
