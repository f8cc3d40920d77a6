// The branch a repository's HEAD and row name, through the binary: start-up leaves HEAD of a
// repository without branches as its owner made it, the first push (over HTTP and over SSH)
// settles both on a branch it pushed, and restarts keep what it settled. Clones then check out
// that branch and the home page shows its files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "e2e/site.hpp"
#include "support/git.hpp"
#include "support/process.hpp"

namespace vq {
namespace {

using ::testing::HasSubstr;
using testing::MustGit;
using ::testing::Not;

struct BranchCase {
    std::string name;
    // How the repository is made: the branch of `git init --bare -b`, "" for git's own default,
    // or "/new" for the form with "main".
    std::string made;
    // A row an earlier version registered, with this branch; "" for none.
    std::string oldRow;
    // Branches on disk before the server starts.
    std::vector<std::string> onDisk;
    std::string startHead, startRow;
    std::vector<std::string> pushed;
    std::string settled;   // what HEAD and row name after the first push and every restart
    std::string pushLine;  // logged at the first push, "" for nothing
};

std::vector<BranchCase> branchCases() {
    return {
        {"plain", "", "", {}, "master", "master", {"master"}, "master", ""},
        {"trunk", "trunk", "", {}, "trunk", "trunk", {"trunk"}, "trunk", ""},
        {"nonexist",
         "nonexist",
         "",
         {},
         "nonexist",
         "nonexist",
         {"zeta", "beta"},
         "beta",
         R"(Set HEAD and the default branch of repo "{}" to "beta", the first branch of its )"
         R"(first push (HEAD named "nonexist", the default branch was "nonexist"))"},
        // Registered by an earlier version as "main" while HEAD names "dev".
        {"headpushed",
         "dev",
         "main",
         {},
         "dev",
         "main",
         {"dev"},
         "dev",
         R"(Set the default branch of repo "{}" to "dev", the branch HEAD names, at its first )"
         R"(push)"},
        {"rowpushed",
         "dev",
         "main",
         {},
         "dev",
         "main",
         {"main"},
         "main",
         R"(Set HEAD of repo "{}" to its default branch "main" at its first push (it named "dev"))"},
        {"fresh",
         "/new",
         "",
         {},
         "main",
         "main",
         {"master"},
         "master",
         R"(Set HEAD and the default branch of repo "{}" to "master", the first branch of its )"
         R"(first push (HEAD named "main", the default branch was "main"))"},
        // An earlier version pointed HEAD at its row's "main" before the owner pushed "master":
        // the start mends it.
        {"rewritten", "main", "main", {"master"}, "master", "master", {"next"}, "master", ""},
    };
}

std::string withRepoName(std::string_view pattern, const std::string& name) {
    std::string out(pattern);
    if (auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, name);
    return out;
}

TEST(DefaultBranch, TheFirstPushSettlesHeadAndRowForGood) {
    testing::Site site;
    // Each rule of the first push is met over both transports: the cases take them in turn.
    std::vector<std::pair<BranchCase, std::string>> repos;  // the case and its transport
    for (auto& k : branchCases()) {
        const std::string transport = repos.size() % 2 == 0 ? "http" : "ssh";
        k.name += "-" + transport;
        repos.emplace_back(std::move(k), transport);
    }

    const std::string seed = site.dir / "seed";
    MustGit({"init", "-q", "-b", "seed", seed});
    testing::CommitFiles(seed, {{"seed.txt", "seed\n"}}, "seed");
    {
        auto db = db::Open(site.data + "/vellumquire.db");
        ASSERT_TRUE(db) << db.error().Message();
        for (const auto& [k, transport] : repos) {
            if (k.made == "/new") continue;
            std::vector<std::string> init = {"init", "-q", "--bare"};
            if (!k.made.empty()) init.push_back("--initial-branch=" + k.made);
            init.push_back(site.bare(k.name));
            MustGit(init);
            for (const auto& branch : k.onDisk) {
                MustGit({"push", "-q", site.bare(k.name), "seed:" + branch}, seed);
            }
            if (!k.oldRow.empty()) {
                ASSERT_TRUE((*db)->CreateRepo(Context::Background(), k.name, std::nullopt, false,
                                              k.oldRow, db::NowISO()));
            }
        }
    }

    auto head = [&](const std::string& name) {
        return MustGit({"--git-dir=" + site.bare(name), "symbolic-ref", "--short", "HEAD"});
    };
    auto row = [&](const std::string& name) {
        auto r = testing::RunProcess(
            {"sqlite3", site.data + "/vellumquire.db",
             "SELECT default_branch FROM repositories WHERE name = '" + name + "'"});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out.substr(0, r.out.find('\n'));
    };

    ASSERT_NO_FATAL_FAILURE(site.serve());
    EXPECT_THAT(site.server->Err(),
                HasSubstr(R"(Set HEAD and the default branch of repo "rewritten-http" to )"
                          R"("master": both named "main", which is no branch)"));
    for (const auto& [k, transport] : repos) {
        if (k.made != "/new") continue;
        auto made = site.admin->Post("/new", {{"name", k.name}, {"default_branch", "main"}});
        ASSERT_EQ(made.status, 302) << testing::Notice(made);
    }
    // A repository without branches keeps its HEAD through restarts.
    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE(start);
        for (const auto& [k, transport] : repos) {
            SCOPED_TRACE(k.name);
            EXPECT_EQ(head(k.name), k.startHead);
            EXPECT_EQ(row(k.name), k.startRow);
        }
        if (start == 1) {
            ASSERT_NO_FATAL_FAILURE(site.serve());
        }
    }
    EXPECT_THAT(site.server->Err(), Not(HasSubstr("Set HEAD")));

    for (const auto& [k, transport] : repos) {
        SCOPED_TRACE(k.name);
        const std::string work = site.dir / ("work-" + k.name);
        MustGit({"init", "-q", "-b", k.pushed.front(), work});
        testing::CommitFiles(work, {{k.name + ".txt", k.name + "\n"}}, "first");
        for (size_t i = 1; i < k.pushed.size(); ++i) MustGit({"branch", k.pushed[i]}, work);
        const std::string remote =
            transport == "ssh" ? site.sshRemote(k.name) : site.httpRemote(k.name);
        std::vector<std::string> push = {"push", "-q", remote};
        push.insert(push.end(), k.pushed.begin(), k.pushed.end());
        auto pushed = testing::Git(push, work, site.gitEnv());
        ASSERT_EQ(pushed.status, 0) << pushed.err << site.server->Err();
        EXPECT_EQ(head(k.name), k.settled);
        EXPECT_EQ(row(k.name), k.settled);
        if (!k.pushLine.empty()) {
            EXPECT_THAT(site.server->Err(), HasSubstr(withRepoName(k.pushLine, k.name)));
        }
    }

    ASSERT_NO_FATAL_FAILURE(site.serve());
    EXPECT_THAT(site.server->Err(), Not(HasSubstr("Set HEAD")));
    EXPECT_THAT(site.server->Err(), Not(HasSubstr("Set the default branch")));
    for (const auto& [k, transport] : repos) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(head(k.name), k.settled);
        EXPECT_EQ(row(k.name), k.settled);
        const std::string remote =
            transport == "ssh" ? site.sshRemote(k.name) : site.httpRemote(k.name);
        const std::string clone = site.dir / ("clone-" + k.name);
        auto cloned = testing::Git({"clone", remote, clone}, "", site.gitEnv());
        ASSERT_EQ(cloned.status, 0) << cloned.err;
        EXPECT_THAT(cloned.err, Not(HasSubstr("warning")));
        EXPECT_EQ(MustGit({"branch", "--show-current"}, clone), k.settled);
        // The rewritten repository's settled branch holds what was there before the push.
        const std::string file = k.onDisk.empty() ? k.name + ".txt" : "seed.txt";
        EXPECT_TRUE(std::filesystem::exists(clone + "/" + file));
        EXPECT_THAT(site.admin->Get("/" + k.name).body, HasSubstr(">" + file + "<"));
    }
}

}  // namespace
}  // namespace vq
