#include <algorithm>
#include <filesystem>

#include "base/text.hpp"
#include "fixture.hpp"

namespace vq::gitcmd {
namespace {

class Refs : public testing::GitFixture, public ::testing::WithParamInterface<std::string> {};

TEST_P(Refs, InitFormatAndEmptyRepository) {
    const std::string format = GetParam();
    ASSERT_TRUE(git->Init(ctx, "-lead.dash", "", format));
    std::string path = git->RepoPath("-lead.dash");
    EXPECT_EQ(RunQuiet({"--git-dir=" + path, "symbolic-ref", "HEAD"}), "refs/heads/main");
    EXPECT_EQ(RunQuiet({"--git-dir=" + path, "config", "core.bare"}), "true");
    EXPECT_EQ(*git->ObjectFormat(ctx, "-lead.dash"), format);

    EXPECT_FALSE(git->HasCommits(ctx, "-lead.dash"));
    auto head = git->ResolveRef(ctx, "-lead.dash", "HEAD");
    EXPECT_TRUE(Is(head.error(), ErrRefNotResolved));
    EXPECT_EQ(head.error().Message(), "\"HEAD\": ref does not resolve");
    EXPECT_TRUE(git->Branches(ctx, "-lead.dash")->empty());
    EXPECT_EQ(git->DefaultBranch(ctx, "-lead.dash"), "main");

    // A repository that is not there cannot be read.
    auto missing = git->ObjectFormat(ctx, "missing");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(
        HasPrefix(missing.error().Message(), "git -C: exit status 128: fatal: cannot change"));
    EXPECT_TRUE(Is(git->ResolveRef(ctx, "missing", "main").error(), ErrRefNotResolved));

    ASSERT_TRUE(git->Init(ctx, "custom", "trunk/ünï", format));
    EXPECT_EQ(RunQuiet({"--git-dir=" + git->RepoPath("custom"), "symbolic-ref", "HEAD"}),
              "refs/heads/trunk/ünï");
}

TEST_P(Refs, ListsResolveAndHead) {
    const std::string format = GetParam();
    MakeRepo("r", format);
    std::string first = CommitFiles("r", "main", {{"a", "1"}}, "first");
    CommitFiles("r", "zeta", {{"b", "2"}}, "z");
    CommitFiles("r", "feature/ünï", {{"c", "3"}}, "u");
    std::string path = git->RepoPath("r");
    Run({"--git-dir=" + path, "tag", "v1.0", first});
    Run({"--git-dir=" + path, "tag", "-a", "-m", "annotated", "v2-βeta", first}, "");

    EXPECT_EQ(*git->Branches(ctx, "r"), (std::vector<std::string>{"feature/ünï", "main", "zeta"}));
    EXPECT_EQ(*git->Tags(ctx, "r"), (std::vector<std::string>{"v1.0", "v2-βeta"}));
    EXPECT_TRUE(git->HasCommits(ctx, "r"));
    EXPECT_EQ(*git->ResolveRef(ctx, "r", "v1.0"), first);
    EXPECT_EQ(git->ResolveRef(ctx, "r", "main")->size(), format == "sha1" ? 40u : 64u);
    EXPECT_TRUE(Is(git->ResolveRef(ctx, "r", "nope").error(), ErrRefNotResolved));

    // Cached: a branch made behind the runner's back is not seen until invalidation.
    Run({"--git-dir=" + path, "branch", "late", first});
    EXPECT_EQ(git->Branches(ctx, "r")->size(), 3u);
    git->InvalidateRefCache("r");
    EXPECT_EQ(git->Branches(ctx, "r")->size(), 4u);

    ASSERT_TRUE(git->SetHead(ctx, "r", "zeta"));
    EXPECT_EQ(RunQuiet({"--git-dir=" + path, "symbolic-ref", "HEAD"}), "refs/heads/zeta");
    EXPECT_EQ(git->DefaultBranch(ctx, "r"), "zeta");
}

TEST_P(Refs, ResolveCommitIsCachedUntilTheRefsMove) {
    MakeRepo("r", GetParam());
    std::string first = CommitFiles("r", "main", {{"a", "1"}}, "first");
    std::string path = git->RepoPath("r");
    Run({"--git-dir=" + path, "tag", "-a", "-m", "annotated", "v1", first}, "");

    EXPECT_EQ(*git->ResolveCommit(ctx, "r", "v1"), first);  // peeled to the commit
    EXPECT_EQ(*git->ResolveCommit(ctx, "r", "main"), first);
    EXPECT_TRUE(Is(git->ResolveCommit(ctx, "r", "nope").error(), ErrRefNotResolved));
    EXPECT_TRUE(Is(git->ResolveCommit(ctx, "r", "-x").error(), ErrInvalidRef));

    // A move behind the runner's back shows after invalidation, which bumps the generation.
    std::string second = CommitFiles("r", "main", {{"a", "2"}}, "second");
    EXPECT_EQ(*git->ResolveCommit(ctx, "r", "main"), first);
    const uint64_t generation = git->RefGeneration("r");
    git->InvalidateRefCache("r");
    EXPECT_NE(git->RefGeneration("r"), generation);
    EXPECT_EQ(*git->ResolveCommit(ctx, "r", "main"), second);

    // The runner's own writes invalidate.
    const uint64_t before = git->RefGeneration("r");
    ASSERT_TRUE(git->CreateBranch(ctx, "r", "b2", "main"));
    EXPECT_NE(git->RefGeneration("r"), before);
    EXPECT_EQ(*git->ResolveCommit(ctx, "r", "b2"), second);
}

TEST_P(Refs, SetObjectFormat) {
    const std::string format = GetParam();
    const std::string other = format == "sha1" ? "sha256" : "sha1";
    ASSERT_TRUE(git->Init(ctx, "empty", "develop", format));
    ASSERT_TRUE(git->SetObjectFormat(ctx, "empty", other));
    std::string path = git->RepoPath("empty");
    EXPECT_EQ(*git->ObjectFormat(ctx, "empty"), other);
    EXPECT_EQ(RunQuiet({"--git-dir=" + path, "symbolic-ref", "HEAD"}), "refs/heads/develop");
    EXPECT_FALSE(std::filesystem::exists(path + ".reinit"));
    EXPECT_FALSE(std::filesystem::exists(path + ".old"));

    // One tag and no branch is still not empty.
    MakeRepo("tagged", format);
    std::string id = CommitFiles("tagged", "main", {{"a", "1"}}, "x");
    Run({"--git-dir=" + git->RepoPath("tagged"), "tag", "t", id});
    Run({"--git-dir=" + git->RepoPath("tagged"), "update-ref", "-d", "refs/heads/main"});
    auto refused = git->SetObjectFormat(ctx, "tagged", other);
    EXPECT_TRUE(Is(refused.error(), ErrRepoNotEmpty));
    EXPECT_EQ(*git->ObjectFormat(ctx, "tagged"), format);
    EXPECT_TRUE(Is(git->SetObjectFormat(ctx, "tagged", "sha3").error(), ErrUnknownObjectFormat));
}

INSTANTIATE_TEST_SUITE_P(Formats, Refs, ::testing::Values("sha1", "sha256"));

class RefsOnce : public testing::GitFixture {};

TEST_F(RefsOnce, DefaultBranchRules) {
    struct Case {
        std::vector<std::string> branches;
        std::string head;
        std::string want;
    };
    int n = 0;
    for (const auto& c : std::vector<Case>{
             {{"master", "other"}, "gone", "master"},
             {{"main", "master"}, "gone", "main"},
             {{"zz", "bb", "cc"}, "gone", "bb"},
             {{"zz", "bb"}, "zz", "zz"},
             // Without branches, what HEAD names is what the first push is to fill.
             {{}, "gone", "gone"},
             {{}, "refs/tags/v1", "main"},
         }) {
        std::string repo = "d" + std::to_string(++n);
        MakeRepo(repo);
        for (const auto& b : c.branches) CommitFiles(repo, b, {{"f", b}}, b);
        Run({"--git-dir=" + git->RepoPath(repo), "symbolic-ref", "HEAD",
             c.head.starts_with("refs/") ? c.head : "refs/heads/" + c.head});
        EXPECT_EQ(git->DefaultBranch(ctx, repo), c.want) << repo;
    }
}

// A branch and an annotated tag of one name, a branch named HEAD, a tag of a tree: every
// reading of a ref goes by one rule, and the lists name refs without their prefixes.
TEST_F(RefsOnce, OneRuleReadsEveryRef) {
    const std::string path = MakeRepo("r");
    const std::string first = CommitFiles("r", "main", {{"a", "1"}}, "first");
    const std::string second = CommitFiles("r", "main", {{"a", "2"}}, "second");
    Run({"--git-dir=" + path, "tag", "-a", "-m", "annotated", "main", first});
    Run({"--git-dir=" + path, "tag", "light", first});
    Run({"--git-dir=" + path, "tag", "tree", first + "^{tree}"});
    Run({"--git-dir=" + path, "update-ref", "refs/heads/HEAD", first});
    Run({"--git-dir=" + path, "update-ref", "refs/heads/refs/x", first});

    const std::vector<std::pair<std::string, std::string>> cases = {
        {"main", second},              // the branch before the tag
        {"refs/tags/main", first},     // a full name as given, peeled
        {"refs/heads/main", second},   //
        {first, first},                // a full id
        {first.substr(0, 9), first},   // git's own reading
        {"main~1", first},             //
        {"light", first},              //
        {"HEAD", first},               // the branch named HEAD before HEAD itself
        {"refs/x", first},             // as given, read by git: the branch refs/x
        {"refs/heads/refs/x", first},  //
        {"tree", ""},                  // no commit
        {"nope", ""},                  //
    };
    for (const auto& [ref, want] : cases) {
        auto got = git->ResolveCommit(ctx, "r", ref);
        if (want.empty()) {
            EXPECT_TRUE(!got && Is(got.error(), ErrRefNotResolved)) << ref;
        } else {
            EXPECT_EQ(got.value_or("error"), want) << ref;
        }
    }
    EXPECT_TRUE(git->IsBranch(ctx, "r", "main"));
    EXPECT_TRUE(git->IsBranch(ctx, "r", "HEAD"));
    EXPECT_FALSE(git->IsBranch(ctx, "r", "light"));
    EXPECT_FALSE(git->IsBranch(ctx, "r", "refs/heads/main"));
    for (const char* name : {"main~1", "main^", "main~0", "main^{commit}", "main@{0}", "@"}) {
        EXPECT_FALSE(git->IsBranch(ctx, "r", name)) << name;
    }

    // Names stripped of their prefix, never shortened the way git disambiguates them.
    using Names = std::vector<std::string>;
    EXPECT_EQ(*git->Branches(ctx, "r"), (Names{"HEAD", "main", "refs/x"}));
    EXPECT_EQ(*git->Tags(ctx, "r"), (Names{"light", "main", "tree"}));
    EXPECT_EQ(*git->TagRevs(ctx, "r"), (Names{"light", "refs/tags/main", "tree"}));
    Names rows;
    for (const auto& row : **git->BranchesWithInfo(ctx, "r", 0)) rows.push_back(row.Name);
    std::ranges::sort(rows);
    EXPECT_EQ(rows, (Names{"HEAD", "main", "refs/x"}));
    rows.clear();
    for (const auto& row : **git->TagsWithInfo(ctx, "r", 0)) {
        rows.push_back(row.Name + (row.AlsoBranch ? " also a branch" : ""));
    }
    std::ranges::sort(rows);
    EXPECT_EQ(rows, (Names{"light", "main also a branch", "tree"}));
    EXPECT_EQ(git->DefaultBranch(ctx, "r"), "main");

    // Links and forms name each ref so that the rule reads it back as that ref.
    const std::vector<std::tuple<std::string, bool, std::string, std::string>> revs = {
        // name, a branch of the tag's name, as a branch, as a tag
        {"main", true, "main", "refs/tags/main"},
        {"v1", false, "v1", "v1"},
        {"refs/x", false, "refs/heads/refs/x", "refs/tags/refs/x"},
        {first, false, "refs/heads/" + first, "refs/tags/" + first},
    };
    for (const auto& [name, alsoBranch, branch, tag] : revs) {
        EXPECT_EQ(BranchRev(name), branch) << name;
        EXPECT_EQ(TagRev(name, alsoBranch), tag) << name;
    }

    // A branch is that very ref, never one git's shortening finds for the name: git reads
    // refs/heads/zz as the tag refs/tags/refs/heads/zz.
    Run({"--git-dir=" + path, "update-ref", "refs/tags/refs/heads/zz", first});
    EXPECT_FALSE(git->IsBranch(ctx, "r", "zz"));
}

TEST_F(RefsOnce, EnsureBare) {
    std::string path = MakeRepo("b");
    Run({"--git-dir=" + path, "config", "core.bare", "false"});
    ASSERT_TRUE(git->EnsureBare(ctx, "b"));
    EXPECT_EQ(RunQuiet({"--git-dir=" + path, "config", "core.bare"}), "true");
    auto before = std::filesystem::last_write_time(path + "/config");
    ASSERT_TRUE(git->EnsureBare(ctx, "b"));
    EXPECT_EQ(std::filesystem::last_write_time(path + "/config"), before);
}

}  // namespace
}  // namespace vq::gitcmd
