// Whole repositories: creation that fails, the hash-format swap when its leftover cannot be
// removed, and the moves of a rename and a deletion with their commit steps failing and
// succeeding.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "fixture.hpp"

namespace vq::gitcmd {
namespace {

namespace fs = std::filesystem;

class Whole : public testing::GitFixture {
protected:
    void SetUp() override {
        SetLogSink([this](std::string_view line) { logged.emplace_back(line); });
    }
    void TearDown() override { SetLogSink({}); }

    bool anyLogged(std::string_view part) const {
        for (const auto& line : logged) {
            if (line.find(part) != std::string::npos) return true;
        }
        return false;
    }
    std::vector<std::string> trash() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(cfg.DataDir + "/trash", ec)) {
            names.push_back(entry.path().filename());
        }
        return names;
    }

    Context ctx = Context::Background();
    std::vector<std::string> logged;
};

TEST_F(Whole, FormatChangeSucceedsWhenTheOldCopyStays) {
    ASSERT_TRUE(git->Init(ctx, "empty", "trunk", "sha1"));
    const std::string path = git->RepoPath("empty");
    git->removeTree = [](const std::string& dir) -> Result<void> {
        return Fail(PathError("remove", dir, EACCES));
    };
    auto changed = git->SetObjectFormat(ctx, "empty", "sha256");
    ASSERT_TRUE(changed) << changed.error().Message();
    EXPECT_EQ(*git->ObjectFormat(ctx, "empty"), "sha256");
    EXPECT_EQ(RunQuiet({"--git-dir=" + path, "symbolic-ref", "HEAD"}), "refs/heads/trunk");
    EXPECT_TRUE(fs::exists(path + ".old"));
    EXPECT_TRUE(anyLogged("empty.git.old"));

    // The next change clears the leftover before it starts.
    git->removeTree = Git::removeAll;
    ASSERT_TRUE(git->SetObjectFormat(ctx, "empty", "sha1"));
    EXPECT_EQ(*git->ObjectFormat(ctx, "empty"), "sha1");
    EXPECT_FALSE(fs::exists(path + ".old"));
}

TEST_F(Whole, MoveRepo) {
    MakeRepo("a");
    const std::string id = CommitFiles("a", "main", {{"f", "1"}}, "one");
    ASSERT_EQ(git->Branches(ctx, "a")->size(), 1u);

    // A failing commit step moves the directory back and passes its error on; while it runs
    // the move is on record for a start-up that follows a crash.
    const Error refused("record refused");
    auto failed = git->MoveRepo("a", "b", [&]() -> Result<void> {
        EXPECT_TRUE(fs::exists(git->RepoPath("b")));
        const auto unfinished = git->UnfinishedRenames();
        EXPECT_EQ(unfinished.size(), 1u);
        if (!unfinished.empty()) {
            EXPECT_EQ(unfinished[0].from, "a");
            EXPECT_EQ(unfinished[0].to, "b");
        }
        return Fail(refused);
    });
    ASSERT_FALSE(failed);
    EXPECT_TRUE(Is(failed.error(), refused));
    EXPECT_TRUE(fs::exists(git->RepoPath("a")));
    EXPECT_FALSE(fs::exists(git->RepoPath("b")));
    EXPECT_TRUE(trash().empty());

    // Anything at the new path refuses the move before the commit step.
    fs::create_directories(git->RepoPath("taken"));
    bool ran = false;
    auto blocked = git->MoveRepo("a", "taken", [&]() -> Result<void> {
        ran = true;
        return {};
    });
    EXPECT_TRUE(Is(blocked.error(), ErrAlreadyExists));
    EXPECT_FALSE(ran);

    // A path the system cannot look at is a failure, not a directory that is there.
    auto tooLong = git->MoveRepo("a", std::string(300, 'n'), [&]() -> Result<void> {
        ran = true;
        return {};
    });
    ASSERT_FALSE(tooLong);
    EXPECT_FALSE(Is(tooLong.error(), ErrAlreadyExists)) << tooLong.error().Message();
    EXPECT_FALSE(ran);
    EXPECT_TRUE(fs::exists(git->RepoPath("a")));

    ASSERT_TRUE(git->MoveRepo("a", "b", [] { return Result<void>{}; }));
    EXPECT_FALSE(fs::exists(git->RepoPath("a")));
    EXPECT_TRUE(git->UnfinishedRenames().empty());
    EXPECT_EQ(*git->ResolveCommit(ctx, "b", "main"), id);
    // The old name's cached branches are gone with it.
    EXPECT_FALSE(git->Branches(ctx, "a"));
    EXPECT_TRUE(
        Is(git->MoveRepo("b", "../x", [] { return Result<void>{}; }).error(), ErrInvalidRepoName));
}

TEST_F(Whole, OppositeMovesDoNotDeadlock) {
    MakeRepo("x");
    // The two threads move the one directory back and forth, each needing both locks.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                (void)git->MoveRepo(t == 0 ? "x" : "y", t == 0 ? "y" : "x",
                                    [] { return Result<void>{}; });
            }
        });
    }
    threads.clear();
    EXPECT_EQ(fs::exists(git->RepoPath("x")) + fs::exists(git->RepoPath("y")), 1);
}

TEST_F(Whole, RemoveRepo) {
    MakeRepo("gone");
    CommitFiles("gone", "main", {{"f", "1"}}, "one");
    const std::string path = git->RepoPath("gone");

    // The commit step runs with the directory already out of the way, under a name holding
    // the id; failing, it brings the directory back and leaves an empty holding place.
    const Error refused("row stays");
    EXPECT_TRUE(Is(git->RemoveRepo("gone", 7,
                                   [&] {
                                       EXPECT_FALSE(fs::exists(path));
                                       EXPECT_EQ(git->UnfinishedRemovals(),
                                                 std::vector<int64_t>{7});
                                       return Result<void>(Fail(refused));
                                   })
                       .error(),
                   refused));
    EXPECT_TRUE(fs::exists(path + "/HEAD"));
    EXPECT_TRUE(trash().empty());

    // A removal that fails after the move is logged; the directory is out of the way all the
    // same, and start-up empties the holding place.
    git->removeTree = [](const std::string& dir) -> Result<void> {
        return Fail(PathError("remove", dir, EBUSY));
    };
    ASSERT_TRUE(git->RemoveRepo("gone", 7, [] { return Result<void>{}; }));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(trash().size(), 1u);
    EXPECT_TRUE(anyLogged("gone"));
    git->removeTree = Git::removeAll;
    git->EmptyTrash();
    EXPECT_TRUE(trash().empty());
    EXPECT_TRUE(fs::exists(cfg.DataDir + "/trash"));

    // A name made again is removed whole, and nothing is left behind.
    MakeRepo("gone");
    ASSERT_TRUE(git->RemoveRepo("gone", 8, [] { return Result<void>{}; }));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(trash().empty());
    // A missing directory fails the move before the commit step runs.
    bool ran = false;
    EXPECT_FALSE(git->RemoveRepo("gone", 8, [&] {
        ran = true;
        return Result<void>{};
    }));
    EXPECT_FALSE(ran);
    EXPECT_TRUE(trash().empty());
}

// git makes the directory before it refuses the branch name: a refusal must leave nothing
// that a later start would register as a repository.
TEST_F(Whole, FailedInitLeavesNothing) {
    for (const std::string branch : {".hidden", "a.lock", "a//b", "a/"}) {
        SCOPED_TRACE(branch);
        EXPECT_FALSE(git->Init(ctx, "wb", branch, "sha1"));
        EXPECT_FALSE(fs::exists(git->RepoPath("wb")));
        EXPECT_TRUE(trash().empty());
    }
    EXPECT_TRUE(fs::is_empty(cfg.ReposDir()));

    ASSERT_TRUE(git->Init(ctx, "wb", "trunk", "sha256"));
    EXPECT_EQ(*git->ObjectFormat(ctx, "wb"), "sha256");
    EXPECT_EQ(RunQuiet({"--git-dir=" + git->RepoPath("wb"), "symbolic-ref", "HEAD"}),
              "refs/heads/trunk");
    EXPECT_TRUE(trash().empty());
    // A repository already there is never replaced.
    EXPECT_FALSE(git->Init(ctx, "wb", "main", "sha1"));
    EXPECT_EQ(*git->ObjectFormat(ctx, "wb"), "sha256");
}

}  // namespace
}  // namespace vq::gitcmd
