/*
 * Drives file edits, file deletions, branch and tag changes on real repositories, then asks git
 * itself for tips, modes, trees and signatures to see what was written. The basic fixture commits
 * twice to one repository, and the tests pass those two commit ids as the base an editor started
 * from: an old base is fine for an untouched file and stale for a changed one. The racing fixture
 * adds a clone and puts a scripted git in front of the real one on PATH, so that another writer
 * lands at a chosen step. Many refusals are compared as whole messages, so rewording an error
 * breaks tests here.
 */
#include <filesystem>
#include <fstream>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "gitcmd/internal.hpp"
#include "signed_fixture.hpp"

namespace vq::gitcmd {
namespace {

using testing::SignedFixture;
using vq::testing::WriteFile;

// Holds a repository whose branch main has two commits, the second changing only dir/b.txt. With
// `first` as the base, dir/a.txt counts as unchanged while dir/b.txt and the directory dir count
// as changed; the stale checks depend on that difference.
class Writes : public SignedFixture {
protected:
    void SetUp() override {
        // The base step comes first because it prepares the signing key and the allowed-signers
        // file that signed writes and Verifies need.
        SignedFixture::SetUp();
        MakeRepo(repo);
        first = CommitFiles(repo, "main",
                            {{"README.md", "hello\n"},
                             {"run.sh", "#!/bin/sh\n"},
                             {"dir/a.txt", "a\n"},
                             {"dir/b.txt", "b\n"}},
                            "first");
        second = CommitFiles(repo, "main", {{"dir/b.txt", "b2\n"}}, "second");
    }

    // Takes any revision expression git understands, so "main^" gives the parent of the tip.
    std::string Tip(const std::string& ref) { return InRepo(repo, {"rev-parse", ref}); }
    // A line of ls-tree reads mode, type, id and path, so for "100755 blob <id> run.sh" field 0 is
    // "100755".
    std::string Mode(const std::string& ref, const std::string& path) {
        return field(Fields(InRepo(repo, {"ls-tree", ref, "--", path})), 0);
    }

    const std::string repo = "w";
    // A test that moves main itself may reassign `second`, which is why it is not const.
    std::string first, second;
};

TEST_F(Writes, EditFileMakesSignedCommitsAndKeepsModes) {
    // In place: the executable bit stays.
    auto edited = git->EditFile(
        ctx, repo, "main", second,
        {"run.sh", "run.sh", "#!/bin/sh\necho hi\n", "edit run", "Ann Author", "ann@example.org"});
    ASSERT_TRUE(edited) << edited.error().Message();
    EXPECT_EQ(Tip("main"), *edited);
    // The parent is the old tip, so the edit added exactly one commit on top of it.
    EXPECT_EQ(Tip(*edited + "^"), second);
    EXPECT_EQ(Mode("main", "run.sh"), "100755");
    // The file ends in a newline, but the runner drops the last newline of git's output, so the
    // expected text has none.
    EXPECT_EQ(InRepo(repo, {"show", "main:run.sh"}), "#!/bin/sh\necho hi");
    // The one identity given to the edit becomes both author and committer.
    EXPECT_EQ(InRepo(repo, {"log", "-1", "--format=%an <%ae>|%cn <%ce>|%B", "main"}),
              "Ann Author <ann@example.org>|Ann Author <ann@example.org>|edit run");
    EXPECT_TRUE(Verifies(repo, "verify-commit", *edited));

    // A rename keeps the mode and drops the old path.
    auto renamed = git->EditFile(ctx, repo, "main", *edited,
                                 {"run.sh", "bin/start.sh", "#!/bin/sh\n", "move", "Ann", "a@x"});
    ASSERT_TRUE(renamed) << renamed.error().Message();
    EXPECT_EQ(Mode("main", "bin/start.sh"), "100755");
    // For a path absent from the tree ls-tree prints nothing and still succeeds, so empty output
    // means the old path is gone.
    EXPECT_EQ(InRepo(repo, {"ls-tree", "--name-only", "main", "--", "run.sh"}), "");

    // The editor's base is older than the tip, but this file did not change in between.
    auto older = git->EditFile(ctx, repo, "main", first,
                               {"dir/a.txt", "dir/a.txt", "a2\n", "edit a", "Ann", "a@x"});
    ASSERT_TRUE(older) << older.error().Message();
    // The base serves only to detect a conflict. The new commit is placed on the current tip, not
    // on `first`, so the rename before it is kept.
    EXPECT_EQ(Tip("main^"), *renamed);

    // A new file is a plain file.
    auto created =
        git->EditFile(ctx, repo, "main", "", {"", "new/file.txt", "new\n", "add", "Ann", "a@x"});
    // An empty old path asks for a new file, and an empty base skips the stale check.
    ASSERT_TRUE(created) << created.error().Message();
    EXPECT_EQ(Mode("main", "new/file.txt"), "100644");
    EXPECT_TRUE(Verifies(repo, "verify-commit", *created));
    EXPECT_TRUE(Leftovers().empty());
}

TEST_F(Writes, FirstEditOfAnEmptyRepositoryIsARootCommit) {
    MakeRepo("empty");
    auto id =
        git->EditFile(ctx, "empty", "main", "", {"", "only.txt", "x\n", "start", "Ann", "a@x"});
    ASSERT_TRUE(id) << id.error().Message();
    // With --parents each line is a commit followed by its parents. A single line holding just the
    // new id therefore shows one commit without a parent.
    EXPECT_EQ(InRepo("empty", {"rev-list", "--parents", "main"}), *id);
    EXPECT_EQ(InRepo("empty", {"ls-tree", "-r", "--name-only", "main"}), "only.txt");
    EXPECT_TRUE(Verifies("empty", "verify-commit", *id));
}

TEST_F(Writes, EditAndDeleteRefusals) {
    // Captures by reference, so it compares with the value `second` has at the time of the call,
    // not at the time the lambda is made.
    auto stale = [&](const Result<std::string>& r) {
        return !r && r.error().As<StaleError>() && r.error().As<StaleError>()->Tip == second;
    };
    // The first path is where the file is now and the second where it should go; equal paths mean
    // an edit in place.
    FileChange edit{"dir/b.txt", "dir/b.txt", "x", "m", "Ann", "a@x"};
    FileChange rename{"dir/a.txt", "dir/b.txt", "x", "m", "Ann", "a@x"};
    FileChange bad{"", "../x", "x", "m", "Ann", "a@x"};

    struct Case {
        const char* name;
        Result<std::string> result;
        std::string message;  // empty: checked by the predicate below instead
    };
    // The operations run while this list is built, before any result is checked. That works
    // because each is refused and leaves the repository as the next one expects it. The bad base
    // "a..b" is reported under the name of the branch, "main", not under its own text.
    std::vector<Case> cases = {
        {"bad branch", git->EditFile(ctx, repo, "-x", "", edit), "\"-x\": invalid ref"},
        {"bad base quotes the branch", git->EditFile(ctx, repo, "main", "a..b", edit),
         "\"main\": invalid ref"},
        {"bad path", git->EditFile(ctx, repo, "main", "", bad), "invalid ref: file path"},
        {"bad repository", git->EditFile(ctx, "a b", "main", "", edit),
         "\"a b\": invalid repository name"},
        {"old path on a missing branch", git->EditFile(ctx, repo, "nope", "", edit),
         "branch \"nope\": not found"},
        {"rename onto a taken path", git->EditFile(ctx, repo, "main", "", rename),
         "path \"dir/b.txt\": already exists"},
        {"delete of a directory", git->DeleteFile(ctx, repo, "main", "", "dir", "m", "A", "a@x"),
         "file \"dir\": not found"},
        {"delete of a missing file",
         git->DeleteFile(ctx, repo, "main", "", "gone.txt", "m", "A", "a@x"),
         "file \"gone.txt\": not found"},
        {"delete on a missing branch",
         git->DeleteFile(ctx, repo, "nope", "", "README.md", "m", "A", "a@x"),
         "branch \"nope\": not found"},
        {"delete with a bad path", git->DeleteFile(ctx, repo, "main", "", "/etc", "m", "A", "a@x"),
         "invalid ref: file path"},
        {"empty identity", git->EditFile(ctx, repo, "main", "", {"", "n.txt", "x", "m", "", ""}),
         ""},
    };
    for (const auto& c : cases) {
        // Stops the test on an unexpected success, since the message can only be read from a
        // failed result.
        ASSERT_FALSE(c.result) << c.name;
        if (!c.message.empty()) {
            EXPECT_EQ(c.result.error().Message(), c.message) << c.name;
        }
    }
    // Refers to the last case by position, so the empty identity must stay at the end of the list.
    // Only the prefix is compared, as the rest of the message is not fixed by this test.
    EXPECT_TRUE(HasPrefix(cases.back().result.error().Message(), "commit-tree: git -c: "))
        << cases.back().result.error().Message();

    // The file changed between the editor's base and the tip.
    EXPECT_TRUE(stale(git->EditFile(ctx, repo, "main", first, edit)));
    // The message carries the full id of the current tip, the same id the error holds in its Tip
    // field.
    EXPECT_EQ(git->EditFile(ctx, repo, "main", first, edit).error().Message(),
              "file changed on the branch (tip " + second + ")");
    EXPECT_TRUE(stale(git->DeleteFile(ctx, repo, "main", first, "dir/b.txt", "m", "A", "a@x")));
    // A base at which the file did not exist is stale even though it exists now.
    std::string added = CommitFiles(repo, "main", {{"late.txt", "l\n"}}, "late");
    // The commit above moved main, and the stale predicate expects the tip reported by the error
    // to equal `second`.
    second = added;
    EXPECT_TRUE(stale(
        git->EditFile(ctx, repo, "main", first, {"late.txt", "late.txt", "y", "m", "A", "a@x"})));

    // The tip is still the commit made by the test, so none of the refused calls moved the branch.
    EXPECT_EQ(Tip("main"), added);
    EXPECT_TRUE(Leftovers().empty());
}

// Only a file can be edited: git would take the new blob as a directory's entry, or as the
// commit a submodule points at.
TEST_F(Writes, EditOfADirectoryOrASubmoduleIsRefused) {
    const std::string dir = git->RepoPath(repo);
    const std::string listing = Run({"--git-dir=" + dir, "ls-tree", "main"});
    // mktree reads the format that ls-tree prints, so one entry can be appended to the existing
    // listing. The leading newline is needed because the runner dropped the one at the end of the
    // listing. A 160000 entry is a submodule, whose commit need not exist in this repository.
    const std::string tree =
        Run({"--git-dir=" + dir, "mktree"},
            listing + "\n160000 commit 0123456789abcdef0123456789abcdef01234567\tvendor\n");
    const std::string withSubmodule =
        Run({"--git-dir=" + dir, "commit-tree", tree, "-p", second, "-m", "submodule"});
    // commit-tree only stores an object; main does not contain the submodule until this command
    // moves it.
    Run({"--git-dir=" + dir, "update-ref", "refs/heads/main", withSubmodule});

    for (const std::string path : {"dir", "vendor"}) {
        // Both bases get past the stale check, the empty one by skipping it and the other by being
        // the tip, so the refusal must come from what the path is.
        for (const std::string& base : {std::string(), withSubmodule}) {
            auto edited =
                git->EditFile(ctx, repo, "main", base, {path, path, "text\n", "m", "Ann", "a@x"});
            ASSERT_FALSE(edited) << path;
            EXPECT_TRUE(Is(edited.error(), ErrNotFound)) << edited.error().Message();
            EXPECT_EQ(edited.error().Message(), "file \"" + path + "\": not found");
        }
    }
    EXPECT_EQ(Tip("main"), withSubmodule);
    EXPECT_EQ(Mode("main", "vendor"), "160000");

    // The stale check still comes first: a path that changed since the base is stale.
    auto gone =
        git->EditFile(ctx, repo, "main", first, {"dir", "dir", "text\n", "m", "Ann", "a@x"});
    // The second commit changed dir/b.txt and with it the tree of dir, so dir differs between
    // `first` and the tip and counts as changed.
    ASSERT_FALSE(gone);
    EXPECT_NE(gone.error().As<StaleError>(), nullptr) << gone.error().Message();
}

// A new file goes where nothing but directories stands in its way: below a file git would
// refuse to index it, so that is refused before anything is written, unless the file in the way
// is the one being moved.
TEST_F(Writes, NoNewFileBelowAFile) {
    // Gives the number and size of loose objects. The same text after the refusals shows that no
    // blob, tree or commit was stored on the way to them.
    const std::string objects = InRepo(repo, {"count-objects"});
    // The message names the file that stands in the way, not the direct parent of the new path:
    // for dir/b.txt/c/d it is dir/b.txt, although the parent would be dir/b.txt/c.
    struct Case {
        FileChange change;
        std::string message;
    } refused[] = {
        {{"", "README.md/x", "x", "m", "A", "a@x"},
         "invalid ref: \"README.md\" is not a directory"},
        {{"dir/a.txt", "dir/b.txt/c/d", "x", "m", "A", "a@x"},
         "invalid ref: \"dir/b.txt\" is not a directory"},
        // An edit of a path the tip does not hold makes a new file.
        {{"README.md/x", "README.md/x", "x", "m", "A", "a@x"},
         "invalid ref: \"README.md\" is not a directory"},
    };
    for (const auto& c : refused) {
        auto made = git->EditFile(ctx, repo, "main", "", c.change);
        ASSERT_FALSE(made) << c.change.Path;
        EXPECT_TRUE(Is(made.error(), ErrInvalidRef)) << made.error().Message();
        EXPECT_EQ(made.error().Message(), c.message);
    }
    EXPECT_EQ(Tip("main"), second);
    EXPECT_EQ(InRepo(repo, {"count-objects"}), objects);

    // The file in the way is the one moved: it becomes the directory.
    auto moved = git->EditFile(ctx, repo, "main", second,
                               {"run.sh", "run.sh/inner.sh", "#!/bin/sh\n", "m", "A", "a@x"});
    ASSERT_TRUE(moved) << moved.error().Message();
    // The mode travels with the moved file even when its old name turns into a directory.
    EXPECT_EQ(Mode("main", "run.sh/inner.sh"), "100755");
}

// Messages go to git on its standard input: any length, and the bytes of the message as "-m"
// would store them; a NUL byte, which git would cut the message at, is refused.
TEST_F(Writes, MessagesOfAnyLengthAndNoNUL) {
    // 200 << 10 is 204800, so the message exceeds 200 KiB, more than Linux accepts in a single
    // program argument. The blank line separates the subject from a body of just "last line",
    // which the tag check below relies on.
    const std::string big = std::string(200 << 10, 'm') + "\n\nlast line";
    auto edited =
        git->EditFile(ctx, repo, "main", "", {"README.md", "README.md", "x\n", big, "A", "a@x"});
    ASSERT_TRUE(edited) << edited.error().Message();
    EXPECT_EQ(InRepo(repo, {"log", "-1", "--format=%B", *edited}), big);
    auto deleted = git->DeleteFile(ctx, repo, "main", "", "run.sh", big, "A", "a@x");
    ASSERT_TRUE(deleted) << deleted.error().Message();
    EXPECT_EQ(InRepo(repo, {"log", "-1", "--format=%B", "main"}), big);
    // A tag message takes the same route as a commit message, so it is tried at the same length.
    ASSERT_TRUE(git->CreateTag(ctx, repo, "big", "main", big, "T", "t@x"));
    EXPECT_EQ(InRepo(repo, {"for-each-ref", "--format=%(contents:body)", "refs/tags/big"}),
              "last line");

    const std::string tip = Tip("main");
    // The length is given because a string built from the bare literal would end at the NUL and
    // hold only "a".
    const std::string nul("a\0b", 3);
    auto edit =
        git->EditFile(ctx, repo, "main", "", {"README.md", "README.md", "y\n", nul, "A", "a@x"});
    ASSERT_FALSE(edit);
    EXPECT_TRUE(Is(edit.error(), ErrInvalidRef));
    EXPECT_EQ(edit.error().Message(), "invalid ref: commit message holds a NUL byte");
    auto remove = git->DeleteFile(ctx, repo, "main", "", "README.md", nul, "A", "a@x");
    ASSERT_FALSE(remove);
    EXPECT_TRUE(Is(remove.error(), ErrInvalidRef));
    EXPECT_FALSE(git->CreateTag(ctx, repo, "nul", "main", nul, "T", "t@x"));
    // Neither the refused edit nor the refused deletion moved the branch.
    EXPECT_EQ(Tip("main"), tip);
    EXPECT_EQ(*git->Tags(ctx, repo), std::vector<std::string>{"big"});
}

TEST_F(Writes, DeleteFile) {
    auto id = git->DeleteFile(ctx, repo, "main", second, "dir/a.txt", "drop a", "Ann", "a@x");
    ASSERT_TRUE(id) << id.error().Message();
    EXPECT_EQ(Tip("main"), *id);
    // dir/b.txt is still there, so dir survives the loss of its other file.
    EXPECT_EQ(InRepo(repo, {"ls-tree", "-r", "--name-only", "main"}),
              "README.md\ndir/b.txt\nrun.sh");
    EXPECT_TRUE(Verifies(repo, "verify-commit", *id));
    EXPECT_TRUE(Leftovers().empty());
}

TEST_F(Writes, Branches) {
    // An annotated tag, so v1 names a tag object rather than the commit; a branch must point at a
    // commit, which makes the peeling below matter.
    InRepo(repo, {"tag", "-a", "-m", "t", "v1", first});
    ASSERT_EQ(*git->Branches(ctx, repo), std::vector<std::string>{"main"});

    ASSERT_TRUE(git->CreateBranch(ctx, repo, "from-tag", "v1"));
    EXPECT_EQ(Tip("refs/heads/from-tag"), first);  // peeled to the tagged commit
    EXPECT_EQ(*git->Branches(ctx, repo), (std::vector<std::string>{"from-tag", "main"}));

    EXPECT_EQ(git->CreateBranch(ctx, repo, "from-tag", "main").error().Message(),
              "branch \"from-tag\": already exists");
    auto unknown = git->CreateBranch(ctx, repo, "x", "nope");
    EXPECT_TRUE(Is(unknown.error(), ErrRefNotResolved));
    EXPECT_EQ(unknown.error().Message(), "\"nope\": ref does not resolve");
    // A branch never takes a tag's name, nor a tag a branch's; other spellings of a branch
    // name no branch.
    EXPECT_TRUE(Is(git->CreateBranch(ctx, repo, "v1", "main").error(), ErrTagExists));
    EXPECT_TRUE(Is(git->CreateTag(ctx, repo, "main", "main", "", "T", "t@x").error(),
                   ErrBranchExists));
    // Git's own lookup resolves each of these spellings to main's commit. Deleting or renaming
    // must compare against real branch names instead, or "HEAD" could remove main.
    for (const std::string alias : {"HEAD", "@", "heads/main", "refs/heads/main"}) {
        EXPECT_TRUE(Is(git->DeleteBranch(ctx, repo, alias).error(), ErrNotFound)) << alias;
        EXPECT_TRUE(Is(git->RenameBranch(ctx, repo, alias, "moved").error(), ErrNotFound))
            << alias;
    }
    EXPECT_EQ(*git->Branches(ctx, repo), (std::vector<std::string>{"from-tag", "main"}));
    EXPECT_EQ(git->CreateBranch(ctx, repo, "a b", "main").error().Message(),
              "\"a b\": invalid ref");

    ASSERT_TRUE(git->RenameBranch(ctx, repo, "from-tag", "renamed"));
    EXPECT_EQ(Tip("refs/heads/renamed"), first);
    EXPECT_EQ(*git->Branches(ctx, repo), (std::vector<std::string>{"main", "renamed"}));
    // The new name is checked against the existing branches, the old one included, so renaming a
    // branch to itself is refused.
    EXPECT_EQ(git->RenameBranch(ctx, repo, "renamed", "renamed").error().Message(),
              "branch \"renamed\": already exists");
    EXPECT_EQ(git->RenameBranch(ctx, repo, "gone", "x").error().Message(),
              "branch \"gone\": not found");
    auto invalid = git->RenameBranch(ctx, repo, "renamed", "a..b");
    EXPECT_EQ(invalid.error().Message(), "invalid ref");  // the bare value
    EXPECT_TRUE(Is(invalid.error(), ErrInvalidRef));

    // The caller's record runs while both names exist; a failed one takes the new name back.
    std::string during;
    // The callback lists the branches from inside the rename, which shows what another reader
    // could see at that moment.
    ASSERT_TRUE(git->RenameBranch(ctx, repo, "renamed", "again", [&]() -> Result<void> {
        during = InRepo(repo, {"for-each-ref", "--format=%(refname:short)", "refs/heads/"});
        return {};
    }));
    EXPECT_EQ(during, "again\nmain\nrenamed");
    auto unrecorded = git->RenameBranch(ctx, repo, "again", "renamed",
                                        []() -> Result<void> { return Fail("no record"); });
    // The callback's own error comes back unchanged, and the branch list below shows that "again"
    // survived while "renamed" was removed.
    EXPECT_EQ(unrecorded.error().Message(), "no record");
    EXPECT_EQ(*git->Branches(ctx, repo), (std::vector<std::string>{"again", "main"}));
    // Succeeds only because the failed attempt freed the name "renamed".
    ASSERT_TRUE(git->RenameBranch(ctx, repo, "again", "renamed"));

    ASSERT_TRUE(git->DeleteBranch(ctx, repo, "renamed"));
    EXPECT_EQ(*git->Branches(ctx, repo), std::vector<std::string>{"main"});
    EXPECT_EQ(git->DeleteBranch(ctx, repo, "renamed").error().Message(),
              "branch \"renamed\": not found");
}

TEST_F(Writes, Tags) {
    // An empty message makes a lightweight tag: the reference points straight at the commit, and
    // there is no tag object to carry a tagger or a signature.
    ASSERT_TRUE(git->CreateTag(ctx, repo, "light", "main", "", "Tagger", "t@x"));
    EXPECT_EQ(InRepo(repo, {"cat-file", "-t", "refs/tags/light"}), "commit");
    EXPECT_FALSE(Verifies(repo, "verify-tag", "light"));

    // With a message the tag is an object of its own, which records the tagger and is signed.
    ASSERT_TRUE(git->CreateTag(ctx, repo, "v1", first, "Release one", "Tagger", "t@x"));
    EXPECT_EQ(InRepo(repo, {"cat-file", "-t", "refs/tags/v1"}), "tag");
    EXPECT_EQ(InRepo(repo, {"for-each-ref", "--format=%(taggername) %(taggeremail) %(subject)",
                            "refs/tags/v1"}),
              "Tagger <t@x> Release one");
    // The ^{commit} suffix follows the tag object to its commit; plain "v1" would give the id of
    // the tag object.
    EXPECT_EQ(InRepo(repo, {"rev-parse", "v1^{commit}"}), first);
    EXPECT_TRUE(Verifies(repo, "verify-tag", "v1"));
    EXPECT_EQ(*git->Tags(ctx, repo), (std::vector<std::string>{"light", "v1"}));

    // A taken name is refused for both kinds of tag, even when the new tag would point at another
    // commit.
    auto taken = git->CreateTag(ctx, repo, "v1", "main", "again", "T", "t@x");
    EXPECT_EQ(taken.error().Message(), "tag \"v1\": already exists");
    EXPECT_EQ(git->CreateTag(ctx, repo, "light", "main", "", "T", "t@x").error().Message(),
              "tag \"light\": already exists");
    auto unknown = git->CreateTag(ctx, repo, "v2", "nope", "", "T", "t@x");
    EXPECT_EQ(unknown.error().Message(), "\"nope\": ref does not resolve");
    EXPECT_EQ(git->CreateTag(ctx, repo, "v2", "-x", "", "T", "t@x").error().Message(),
              "\"-x\": invalid ref");

    ASSERT_TRUE(git->DeleteTag(ctx, repo, "v1"));
    EXPECT_EQ(*git->Tags(ctx, repo), std::vector<std::string>{"light"});
    EXPECT_EQ(git->DeleteTag(ctx, repo, "v1").error().Message(), "tag \"v1\": not found");
}

// Another writer that lands between the operation's read and its reference update: a real
// push from a clone or an update-ref by another process, run by a stand-in for the git program
// just before the command that moves the reference.
class Races : public Writes {
protected:
    void SetUp() override {
        Writes::SetUp();
        // A fatal assertion in the inherited setup only returns from that function. Without this
        // check the steps below would go on with a half-made repository.
        ASSERT_FALSE(HasFailure());
        // The branch and the tag start at `first`, so a racer that moves either to `pushed` makes
        // a visible change.
        InRepo(repo, {"branch", "side", first});
        InRepo(repo, {"tag", "v1", first});
        clone = tmp / "clone";
        Run({"clone", "-q", git->RepoPath(repo), clone});
        WriteFile(clone + "/pushed.txt", "pushed\n");
        Run({"-C", clone, "add", "pushed.txt"});
        Run({"-C", clone, "commit", "-q", "-m", "pushed"});
        // This commit is a child of `second` and exists only in the clone until something pushes
        // it.
        pushed = Run({"-C", clone, "rev-parse", "HEAD"});
    }

    // Makes `racer` run once, right before the first git command whose arguments contain
    // `match`.
    void RaceBefore(const std::string& match, const std::string& racer) {
        // mkdir succeeds only once while the "raced" directory exists, so it serves as both the
        // lock and the sign that the racer ran. The racer's own git calls also pass through this
        // script, but by then mkdir fails and they go straight to the real git, so nothing
        // recurses. GIT_INDEX_FILE is unset to keep the racer off the operation's index, and its
        // output goes to stderr so that it does not mix with what the operation reads. A failing
        // racer ends the command with status 99.
        std::string bin = tmp / "bin";
        std::filesystem::create_directories(bin);
        WriteFile(bin + "/git",
                  "#!/bin/sh\n"
                  "case \" $* \" in *'" +
                      match +
                      "'*)\n"
                      "  if mkdir '" +
                      tmp / "raced" +
                      "' 2>/dev/null; then\n"
                      "    (unset GIT_INDEX_FILE; " +
                      racer +
                      ") >&2 || exit 99\n"
                      "  fi;;\n"
                      "esac\n"
                      "exec '" +
                      realGit + "' \"$@\"\n");
        std::filesystem::permissions(bin + "/git", std::filesystem::perms::owner_all);
        // Built from the saved PATH, so repeated calls do not pile up copies of the directory.
        path.Set("PATH", bin + ":" + originalPath);
    }

    // Pushes the clone's HEAD, the `pushed` commit. Force is needed to move an existing tag, which
    // git otherwise refuses in a push.
    std::string Push(const std::string& to, bool force = false) {
        return "git -C '" + clone + "' push -q " + (force ? "-f " : "") + "origin HEAD:" + to;
    }
    // Sends no objects, so the `pushed` commit must already have reached the repository through an
    // earlier push.
    std::string UpdateRef(const std::string& ref) {
        return "git --git-dir='" + git->RepoPath(repo) + "' update-ref " + ref + " " + pushed;
    }

    std::string clone, pushed;
    const std::string realGit = *LookPath("git");
    const std::string originalPath = std::getenv("PATH");
    vq::testing::ScopedEnv path;
};

TEST_F(Races, EveryWriteFailsAndThePushSurvives) {
    struct Case {
        const char* name;
        std::string match, racer, ref;
        std::function<Result<void>()> write;
    };
    // Reduces results of different types to success or error, so that all operations fit one
    // function type.
    auto drop = [](auto r) -> Result<void> {
        if (!r) return Fail(r.error());
        return {};
    };
    // A mailed patch that only adds new.txt. It applies cleanly to `second`, which leaves the race
    // as the reason for the failure.
    std::string patch =
        "From 0 Mon Sep 17 00:00:00 2001\nFrom: P <p@x>\nDate: now\n"
        "Subject: [PATCH] p\n\n---\n"
        "diff --git a/new.txt b/new.txt\nnew file mode 100644\n"
        "--- /dev/null\n+++ b/new.txt\n@@ -0,0 +1 @@\n+n\n";
    // The order matters: the push in the first case brings the `pushed` commit into the
    // repository, and the cases that use a plain update-ref need it there.
    std::vector<Case> cases = {
        {"edit", "update-ref refs/heads/main", Push("refs/heads/main"), "refs/heads/main",
         [&] {
             // The empty base rules out a stale error, so the failure has to come from the
             // reference update itself.
             return drop(git->EditFile(ctx, repo, "main", "", {"", "e.txt", "e", "m", "A", "a@x"}));
         }},
        {"delete file", "update-ref refs/heads/main", UpdateRef("refs/heads/main"),
         "refs/heads/main",
         [&] {
             return drop(git->DeleteFile(ctx, repo, "main", "", "README.md", "m", "A", "a@x"));
         }},
        {"patch merge", "update-ref refs/heads/main", Push("refs/heads/main"), "refs/heads/main",
         [&] { return drop(git->ApplyPatch(ctx, repo, patch, "P", "p@x", "C", "c@x")); }},
        {"create branch", "update-ref refs/heads/fresh", Push("refs/heads/fresh"),
         "refs/heads/fresh", [&] { return git->CreateBranch(ctx, repo, "fresh", "main"); }},
        {"delete branch", "update-ref -d refs/heads/side", Push("refs/heads/side", true),
         "refs/heads/side", [&] { return git->DeleteBranch(ctx, repo, "side"); }},
        {"rename branch", "update-ref -d refs/heads/side", UpdateRef("refs/heads/side"),
         "refs/heads/side", [&] { return git->RenameBranch(ctx, repo, "side", "moved"); }},
        {"delete tag", "update-ref -d refs/tags/v1", Push("refs/tags/v1", true), "refs/tags/v1",
         [&] { return git->DeleteTag(ctx, repo, "v1"); }},
    };
    for (const auto& c : cases) {
        // The stand-in of the case before has done its work and stays quiet meanwhile.
        InRepo(repo, {"update-ref", "refs/heads/main", second});
        // The racer of an earlier case may have left these references at `pushed`, so each case
        // starts again from the same positions.
        InRepo(repo, {"update-ref", "refs/heads/side", first});
        InRepo(repo, {"update-ref", "refs/tags/v1", first});
        InRepo(repo, {"update-ref", "-d", "refs/heads/fresh"});
        // Arms the race again. No git command may run between this and the new script, or the
        // previous case's racer could fire.
        std::filesystem::remove(tmp / "raced");
        RaceBefore(c.match, c.racer);
        auto result = c.write();
        // Shows that the match text was found in a git command. If the operation changed its
        // command line, the racer would not run and the case would test no race.
        ASSERT_TRUE(std::filesystem::exists(tmp / "raced")) << c.name;
        ASSERT_FALSE(result) << c.name;
        EXPECT_TRUE(Is(result.error(), ErrRefChanged))
            << c.name << ": " << result.error().Message();
        EXPECT_EQ(result.error().Message(), Quote(c.ref) + ": ref changed concurrently") << c.name;
        // The reference holds the racer's commit, so the operation neither overwrote nor deleted
        // what landed in between.
        EXPECT_EQ(Tip(c.ref), pushed) << c.name;
    }
    EXPECT_EQ(Tip("refs/heads/moved"), first);  // the rename's new name stays beside the old
    EXPECT_TRUE(Leftovers().empty());
}

TEST_F(Races, APushBeforeTheEditorSavesIsStale) {
    Run({"-C", clone, "push", "-q", "origin", "HEAD:refs/heads/main"});
    // The push did not touch this file, so an edit based on the editor's commit goes through.
    auto unrelated =
        git->EditFile(ctx, repo, "main", second, {"README.md", "README.md", "x", "m", "A", "a@x"});
    ASSERT_TRUE(unrelated) << unrelated.error().Message();
    // The edit sits on top of the pushed commit although its base was the older `second`.
    EXPECT_EQ(Tip("main^"), pushed);

    // The edit just made changed README.md, so the same base that was good for it is now stale for
    // a second save of that file.
    auto tip = Tip("main");
    auto stale =
        git->EditFile(ctx, repo, "main", second, {"README.md", "README.md", "y", "m", "A", "a@x"});
    ASSERT_FALSE(stale);
    // Fatal, because the next line dereferences the pointer.
    ASSERT_NE(stale.error().As<StaleError>(), nullptr);
    EXPECT_EQ(stale.error().As<StaleError>()->Tip, tip);
    EXPECT_EQ(Tip("main"), tip);
}

TEST_F(Writes, CancelledContextLeavesNothing) {
    auto [cancelled, cancel] = WithCancel(ctx);
    // Cancelled before the calls start, so they receive a context that is already done.
    cancel();
    EXPECT_FALSE(git->EditFile(cancelled, repo, "main", "", {"", "n.txt", "x", "m", "A", "a@x"}));
    EXPECT_FALSE(git->CheckPatch(cancelled, repo, "x"));
    // The branch did not move, and the check below finds no temporary files from the abandoned
    // calls.
    EXPECT_EQ(Tip("main"), second);
    EXPECT_TRUE(Leftovers().empty());
}

}  // namespace
}  // namespace vq::gitcmd
