// Pushes their client abandons halfway through the pack, over HTTP and over SSH, through the
// running binary: the disk the push took goes with it, and only its own.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <string>

#include "base/context.hpp"
#include "base/random.hpp"
#include "e2e/site.hpp"
#include "proc/process.hpp"
#include "support/git.hpp"
#include "support/paths.hpp"
#include "support/trickle_proxy.hpp"
#include "support/wait.hpp"

// Named apart: the test files of a folder are compiled together.
namespace vq::abandoned_pushes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::MustGit;

// The quarantines of pushes under way in the repository `bare`, by name, with their bytes.
std::map<std::string, int64_t> Quarantines(const std::string& bare) {
    std::map<std::string, int64_t> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(bare + "/objects", error)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("tmp_objdir-")) continue;
        // git removes what it is done with meanwhile: what goes is not counted.
        int64_t bytes = 0;
        fs::recursive_directory_iterator files(entry.path(), error), end;
        for (; !error && files != end; files.increment(error)) {
            std::error_code gone;
            const auto size = files->is_regular_file(gone) ? files->file_size(gone) : 0;
            if (!gone) bytes += static_cast<int64_t>(size);
        }
        found[name] = bytes;
    }
    return found;
}

// A push of a 20 MiB pack that does not compress, sent at 4 MiB/s, is cut (its client's
// process group killed, and its connection with what the link still held for the server) once
// the server holds half of it, while a small push to another
// branch of the same repository waits in its pre-receive hook with its own quarantine. The
// abandoned push's quarantine goes while the waiting one's stays; that push then lands, and
// no quarantine is left.
TEST(AbandonedPushes, LeaveNoQuarantineWhileAnotherPushLands) {
    testing::Site site;
    const std::string source = site.dir / "source.git";
    MustGit({"init", "-q", "--bare", "--initial-branch=main", source});
    constexpr int kCommits = 20;
    constexpr size_t kBytes = 1 << 20;
    std::string stream;
    std::string content(kBytes, '\0');
    for (int i = 1; i <= kCommits; ++i) {
        stream += fmt::format(
            "commit refs/heads/main\ncommitter Ada <ada@example.org> {} +0000\ndata 3\n{:02}\n"
            "M 100644 inline f{:02}.bin\ndata {}\n",
            1700000000 + i, i, i, kBytes);
        FillRandom(content.data(), content.size());
        stream += content + "\n";
    }
    MustGit({"fast-import", "--quiet"}, source, {}, stream);

    const std::string bare = site.bare("target");
    MustGit({"init", "-q", "--bare", "--initial-branch=main", bare});
    const std::string reached = site.dir / "reached";
    const std::string go = site.dir / "go";
    testing::WriteFile(bare + "/hooks/pre-receive",
                       "#!/bin/sh\ncase \"$(cat)\" in *refs/heads/other-*)\n  : > '" + reached +
                           "'\n  while [ ! -e '" + go + "' ]; do sleep 0.05; done;;\nesac\n");
    fs::permissions(bare + "/hooks/pre-receive", fs::perms::owner_all);
    ASSERT_NO_FATAL_FAILURE(site.serve());
    const std::string work = site.dir / "work";
    MustGit({"init", "-q", "--initial-branch=main", work});
    testing::CommitFiles(work, {{"a.txt", "a\n"}}, "small");

    for (const bool ssh : {false, true}) {
        SCOPED_TRACE(ssh ? "ssh" : "http");
        fs::remove(reached);
        fs::remove(go);
        const std::string branch = ssh ? "other-ssh" : "other-http";
        auto other = std::async(std::launch::async, [&] {
            return testing::Git({"push", "-q", ssh ? site.sshRemote("target")
                                                   : site.httpRemote("target"),
                                 "main:refs/heads/" + branch},
                                work, site.gitEnv());
        });
        ASSERT_TRUE(testing::WaitUntil("the small push in its hook", 60s,
                                       [&] { return fs::exists(reached); }));
        const auto held = Quarantines(bare);
        ASSERT_EQ(held.size(), 1u);

        testing::TrickleProxy proxy(ssh ? std::stoi(site.sshPort) : site.server->Port(),
                                    4 << 20);
        const std::string remote =
            ssh ? fmt::format("ssh://git@127.0.0.1:{}/target.git", proxy.Port())
                : fmt::format("http://admin:s3cret%20pass@127.0.0.1:{}/target", proxy.Port());
        proc::Command push{.program = "git",
                           .args = {"push", "-q", remote, "main"},
                           .env = testing::Environment({{"GIT_SSH_COMMAND", site.ssh},
                                                        {"GIT_CONFIG_GLOBAL", "/dev/null"},
                                                        {"GIT_TERMINAL_PROMPT", "0"}}),
                           .dir = source};
        auto started = proc::Process::Start(Context::Background(), push,
                                            {.output = proc::Stdio::Null,
                                             .errors = proc::Stdio::Null});
        ASSERT_TRUE(started) << started.error().Message();
        const int64_t half = kCommits * static_cast<int64_t>(kBytes) / 2;
        const bool halfway = testing::WaitUntil("half the pack with the server", 120s, [&] {
            for (const auto& [name, bytes] : Quarantines(bare)) {
                if (!held.contains(name) && bytes >= half) return true;
            }
            return false;
        });
        started->Kill();
        proxy.Cut();
        (void)started->Wait();
        ASSERT_TRUE(halfway);

        EXPECT_TRUE(testing::WaitUntil("the abandoned push's quarantine removed", 30s,
                                       [&] { return Quarantines(bare).size() == 1; }));
        EXPECT_TRUE(Quarantines(bare).contains(held.begin()->first)) << "the waiting push's went";
        testing::WriteFile(go, "");
        auto pushed = other.get();
        EXPECT_EQ(pushed.status, 0) << pushed.err;
        EXPECT_EQ(MustGit({"--git-dir=" + bare, "rev-parse", "refs/heads/" + branch}),
                  MustGit({"rev-parse", "HEAD"}, work));
        EXPECT_TRUE(testing::WaitUntil("no quarantine left", 30s,
                                       [&] { return Quarantines(bare).empty(); }));
        EXPECT_NE(testing::Git({"--git-dir=" + bare, "rev-parse", "--verify", "-q", "main"}).status,
                  0)
            << "the abandoned push landed";
    }
}

}  // namespace
}  // namespace vq::abandoned_pushes
