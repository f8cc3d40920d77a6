/*
 * Checks what the runner reads from a repository: logs, tree listings, file contents and sizes,
 * patches, branches, tags, commit details and signature verdicts. The History tests share a SetUp
 * that builds the same small history anew for each test and object format, and keeps the commit
 * ids to compare with. Failures are checked by kind and often by exact message, since the calls
 * differ in how they report a missing ref or path. The signature test builds its own repository
 * with fresh SSH keys. Refs are changed by the real git directly, so a test that has already read
 * a cached list must invalidate it to see the change.
 */
#include <filesystem>

#include "base/text.hpp"
#include "fixture.hpp"

namespace vq::gitcmd {
namespace {

// A repository named with a leading dash, whose files have spaces, Unicode and leading dashes
// in their names: three commits on main (the last a merge) and a side branch.
class History : public testing::GitFixture, public ::testing::WithParamInterface<std::string> {
protected:
    void SetUp() override {
        path = MakeRepo(repo, GetParam());
        root = CommitFiles(repo, "main",
                           {{"README.md", "hello\n"},
                            {"dir with space/файл.txt", "unicode\n"},
                            {"dir with space/-dash.txt", "dash\n"},
                            {"sub/deeper/x", "x\n"},
                            {"old name.txt", std::string(2000, 'r') + "\n"}},
                           "root");
        // The same 2001 bytes leave one name and appear under another, so git can pair them as a
        // rename. The blank lines that end the message are there for CommitMeta, which is expected
        // to trim them.
        second = CommitFiles(repo, "main",
                             {{"README.md", "hello again\n"},
                              {"old name.txt", ""},
                              {"new name.txt", std::string(2000, 'r') + "\n"}},
                             "second: rename\n\nThe body,\nover two lines.\n\n");
        // The side branch does not exist yet, so this commit has no parent and holds side.txt
        // alone. Being made after `second` gives it the later date that the log's order depends
        // on.
        side = CommitFiles(repo, "side", {{"side.txt", "s\n"}}, "side work");
        // The merge takes the tree of `second` unchanged. So side.txt is not on main, and the
        // merge's patch against its first parent is empty.
        std::string tree = Run({"--git-dir=" + path, "rev-parse", second + "^{tree}"});
        merge = Run({"--git-dir=" + path, "commit-tree", tree, "-p", second, "-p", side, "-m",
                     "merge side"});
        // commit-tree only writes the object; main stays at `second` until this moves it.
        Run({"--git-dir=" + path, "update-ref", "refs/heads/main", merge});
        // This tag names the root commit directly, while v1 below is a tag object with its own
        // tagger, date and message.
        Run({"--git-dir=" + path, "tag", "light", root});
        Run({"--git-dir=" + path, "tag", "-a", "-m", "release one", "v1", second});
    }

    const std::string repo = "-hist";
    std::string path, root, second, side, merge;
};

TEST_P(History, Log) {
    // With no ref given, the log is expected to start at main's tip. The four commits are merge,
    // side, second and root; side is reached only through the merge's second parent.
    auto log = git->Log(ctx, repo, "", 20, 0);
    ASSERT_TRUE(log) << log.error().Message();
    ASSERT_EQ(log->size(), 4u);
    EXPECT_EQ((*log)[0].Hash, merge);
    EXPECT_EQ((*log)[0].Subject, "merge side");
    EXPECT_EQ((*log)[0].Author, "Ada Lovelace");
    EXPECT_TRUE(HasSuffix((*log)[0].Date, " +0100")) << (*log)[0].Date;
    EXPECT_EQ((*log)[0].SigStatus, "none");
    EXPECT_EQ(log->back().Hash, root);

    // The last two arguments are the page size and the number of commits to skip: one after
    // skipping one gives the second entry. Skipping 50 of 4 gives an empty page and no error.
    auto page = git->Log(ctx, repo, "main", 1, 1);
    ASSERT_EQ(page->size(), 1u);
    EXPECT_EQ(page->front().Subject, "side work");  // the newer parent of the merge
    EXPECT_TRUE(git->Log(ctx, repo, "main", 20, 50)->empty());

    auto unknown = git->Log(ctx, repo, "nope", 20, 0);
    EXPECT_TRUE(Is(unknown.error(), ErrRefNotResolved));
    EXPECT_EQ(unknown.error().Message(), "log nope: \"nope\": ref does not resolve");

    // HEAD of a new repository names a branch without commits, so neither the default ref nor HEAD
    // resolves.
    MakeRepo("empty", GetParam());
    EXPECT_TRUE(Is(git->Log(ctx, "empty", "", 20, 0).error(), ErrRefNotResolved));
    EXPECT_TRUE(Is(git->LsTree(ctx, "empty", "HEAD", "").error(), ErrRefNotResolved));
    // A missing repository must not be mistaken for a ref that does not resolve.
    EXPECT_TRUE(Is(git->Log(ctx, "absent", "", 20, 0).error(), ErrRefNotResolved) == false);
}

TEST_P(History, LsTree) {
    auto top = git->LsTree(ctx, repo, "main", "");
    ASSERT_TRUE(top) << top.error().Message();
    std::vector<std::string> names;
    for (const auto& e : *top) names.push_back(e.Name);
    // Git sorts names by bytes, so the capital R comes before the lower-case names.
    EXPECT_EQ(names,
              (std::vector<std::string>{"README.md", "dir with space", "new name.txt", "sub"}));
    EXPECT_EQ((*top)[0].Mode, "100644");
    EXPECT_EQ((*top)[0].Type, "blob");
    // A listing leaves the size empty even for a blob; BlobSizes and FileSize answer that.
    EXPECT_EQ((*top)[0].Size, "");
    // An id is written in hex: 20 bytes of SHA-1 make 40 digits, 32 bytes of SHA-256 make 64.
    EXPECT_EQ((*top)[0].Hash.size(), GetParam() == "sha1" ? 40u : 64u);
    EXPECT_EQ((*top)[1].Type, "tree");

    auto dir = git->LsTree(ctx, repo, "main", "dir with space");
    ASSERT_TRUE(dir);
    ASSERT_EQ(dir->size(), 2u);
    // Names are relative to the directory asked for, without the "dir with space/" prefix.
    EXPECT_EQ((*dir)[0].Name, "-dash.txt");
    EXPECT_EQ((*dir)[1].Name, "файл.txt");
    // One level only: the file x under sub/deeper must not show.
    auto sub = git->LsTree(ctx, repo, "main", "sub");
    ASSERT_EQ(sub->size(), 1u);
    EXPECT_EQ((*sub)[0].Name, "deeper");
    EXPECT_EQ((*sub)[0].Type, "tree");

    auto bad = git->LsTree(ctx, repo, "nope", "");
    EXPECT_TRUE(Is(bad.error(), ErrRefNotResolved));
    EXPECT_EQ(bad.error().Message(), "ls-tree nope: \"nope\": ref does not resolve");
    // This path climbs above the repository's root, and the error quotes the path without the
    // "ls-tree" prefix an unresolved ref gets.
    auto up = git->LsTree(ctx, repo, "main", "sub/../..");
    EXPECT_EQ(up.error().Message(), "\"sub/../..\": invalid ref");

    // Only what lies inside the directory: git also answers "./sub/" with sub's own paths,
    // and a submodule's path with the submodule itself.
    EXPECT_TRUE(git->LsTree(ctx, repo, "main", "./sub")->empty());
    EXPECT_TRUE(git->LsTree(ctx, repo, "main", "README.md")->empty());
    // mktree builds a tree from the one line on its input. Mode 160000 marks a submodule, and the
    // tree's id then serves as the ref with no commit around it.
    const std::string withModule =
        Run({"--git-dir=" + path, "mktree"}, "160000 commit " + root + "\tmod\n");
    auto module = git->LsTree(ctx, repo, withModule, "mod");
    ASSERT_TRUE(module) << module.error().Message();
    EXPECT_TRUE(module->empty());
    EXPECT_EQ(git->LsTree(ctx, repo, withModule, "")->front().Type, "commit");
}

TEST_P(History, ShowAndSizes) {
    EXPECT_EQ(*git->Show(ctx, repo, "main", "dir with space/-dash.txt"), "dash\n");
    EXPECT_EQ(*git->Show(ctx, repo, root, "README.md"), "hello\n");
    auto missing = git->Show(ctx, repo, "main", "old name.txt");
    EXPECT_TRUE(Is(missing.error(), ErrNotFound));
    EXPECT_EQ(missing.error().Message(), "show main:old name.txt: not found");
    // Show reports a path that climbs out as not found, where LsTree calls it an invalid ref.
    EXPECT_EQ(git->Show(ctx, repo, "main", "../x").error().Message(), "\"../x\": not found");

    // Seven letters and the newline make 8 bytes; the Unicode is in the name, not the content.
    EXPECT_EQ(*git->FileSize(ctx, repo, "main", "dir with space/файл.txt"), 8);
    // A directory and a name that does not exist give the same answer, as only files have a size
    // here.
    for (const char* notFile : {"sub", "nothing", "sub/deeper"}) {
        auto size = git->FileSize(ctx, repo, "main", notFile);
        EXPECT_TRUE(Is(size.error(), ErrNotFound)) << notFile;
        EXPECT_EQ(size.error().Message(), std::string("main:") + notFile + ": not found");
    }
    // Unlike Log and LsTree, FileSize reports an unknown ref as not found.
    EXPECT_TRUE(Is(git->FileSize(ctx, repo, "nope", "README.md").error(), ErrNotFound));

    std::string readme = Run({"--git-dir=" + path, "rev-parse", "main:README.md"});
    // Well formed and of the right length for either format, but the id of no object here. It must
    // be left out of the map without spoiling the answer for README.md, whose "hello again\n" is
    // 12 bytes.
    std::string absent(readme.size(), 'a');
    auto sizes = git->BlobSizes(ctx, repo, {readme, absent});
    ASSERT_TRUE(sizes);
    EXPECT_EQ(*sizes, (std::map<std::string, int64_t>{{readme, 12}}));
    EXPECT_TRUE(git->BlobSizes(ctx, repo, {})->empty());
}

TEST_P(History, Diff) {
    // A limit of 0 means no limit.
    auto diff = git->Diff(ctx, repo, second, 0);
    ASSERT_TRUE(diff) << diff.error().Message();
    EXPECT_NE(diff->Text.find("rename from old name.txt\nrename to new name.txt"), std::string::npos);
    EXPECT_NE(diff->Text.find("+hello again"), std::string::npos);
    // A root commit has no parent to compare with, so its files must all appear as added.
    auto rootDiff = git->Diff(ctx, repo, root, 0);
    ASSERT_TRUE(rootDiff);
    // Git quotes a path with non-ASCII bytes and writes them in octal: "ф" is the bytes D1 84,
    // hence \321\204. The backslashes are doubled only for the C++ literal.
    EXPECT_NE(
        rootDiff->Text.find("+++ \"b/dir with space/\\321\\204\\320\\260\\320\\271\\320\\273.txt\""),
        std::string::npos)
        << rootDiff->Text;

    // The limit is inclusive: a patch of exactly that many bytes passes, and one byte less refuses
    // it.
    auto exact = git->Diff(ctx, repo, second, static_cast<int64_t>(diff->Text.size()));
    EXPECT_EQ(exact->Text, diff->Text);
    EXPECT_FALSE(diff->NoRenames);
    auto capped = git->Diff(ctx, repo, second, static_cast<int64_t>(diff->Text.size()) - 1);
    EXPECT_TRUE(Is(capped.error(), ErrOutputTooLarge));
    EXPECT_EQ(capped.error().Message(), "git -C: output too large");

    // A merge that brings side.txt in: its patch is the one against the first parent.
    const std::string withSide = CommitFiles(repo, "main", {{"side.txt", "s\n"}}, "flat");
    // main's tree equals that of `second`, so this tree is `second` plus side.txt. Against the
    // first parent only side.txt differs; against side, README.md would show as well, which the
    // last check on this patch rules out.
    const std::string tree = Run({"--git-dir=" + path, "rev-parse", withSide + "^{tree}"});
    const std::string merged = Run({"--git-dir=" + path, "commit-tree", tree, "-p", second, "-p",
                                    side, "-m", "merge with a change"});
    auto mergeDiff = git->Diff(ctx, repo, merged, 0);
    ASSERT_TRUE(mergeDiff) << mergeDiff.error().Message();
    EXPECT_NE(mergeDiff->Text.find("+++ b/side.txt"), std::string::npos) << mergeDiff->Text;
    EXPECT_EQ(mergeDiff->Text.find("README.md"), std::string::npos) << mergeDiff->Text;
    EXPECT_EQ(git->Diff(ctx, repo, merge, 0)->Text, "");  // the fixture's merge changes nothing
}

// A patch over the limit may be told from the list of changed paths before git prints it: that
// guess must never refuse a patch that fits. Each shape's patch passes at its exact size and is
// refused one byte below, the shortest names making the guess as close as it gets.
TEST_P(History, DiffLimitFromTheChangedPaths) {
    // -w stores the blob, so that the trees built below can refer to it.
    const std::string empty = Run({"--git-dir=" + path, "hash-object", "-w", "--stdin"});
    auto blob = [&](const std::string& text) {
        return Run({"--git-dir=" + path, "hash-object", "-w", "--stdin"}, text);
    };
    // A commit on `parent` (none: a root) with index lines "mode id\tpath" ("0 <zeros>\tpath"
    // removes one).
    auto commit = [&](const std::string& parent, const std::vector<std::string>& lines) {
        const std::vector<std::string> base = {"-c", "core.bare=false", "--git-dir=" + path,
                                               "--work-tree=" + std::string(tmp / "limit")};
        auto with = [&](std::vector<std::string> args) {
            args.insert(args.begin(), base.begin(), base.end());
            return args;
        };
        // The index is filled from the parent's tree, or emptied for a root, before the lines
        // change it. No file is written to a work tree, so any mode can be paired with any blob.
        Run(with(parent.empty() ? std::vector<std::string>{"read-tree", "--empty"}
                                : std::vector<std::string>{"read-tree", parent}));
        std::string info;
        for (const auto& line : lines) info += line + "\n";
        Run(with({"update-index", "--index-info"}), info);
        const std::string tree = Run(with({"write-tree"}));
        std::filesystem::remove(path + "/index");
        std::vector<std::string> args = {"--git-dir=" + path, "commit-tree", tree, "-m", "shape"};
        if (!parent.empty()) args.insert(args.end(), {"-p", parent});
        return Run(args);
    };
    // Mode 0 makes update-index drop the path. The zeros must be as long as the format's ids, so
    // they are counted from a real one.
    const std::string gone = "0 " + std::string(empty.size(), '0') + "\t";
    std::vector<std::string> many, none;
    // Forty empty files named 0 to 39: their patches have headers but no content lines, and the
    // names are one or two bytes long.
    for (int i = 0; i < 40; ++i) {
        many.push_back("100644 " + empty + "\t" + std::to_string(i));
        none.push_back(gone + std::to_string(i));
    }
    const std::string base = commit("", many);
    const std::string text = blob("some text\n");
    // Three files with the same content on top of the forty, the common parent of the shapes that
    // rename, edit or change modes.
    const std::string start =
        commit(base, {"100644 " + text + "\ta", "100644 " + text + "\tb", "100644 " + text + "\tc"});

    // Apart from the first two, each shape is one commit on `start`. The binary content is built
    // with its length of 3, as it begins with a zero byte that would otherwise end the string. In
    // the quoted names the first tab ends the id and the second belongs to the file name.
    const struct {
        std::string name, commit;
    } shapes[] = {
        {"empty files added", base},
        {"empty files deleted", commit(base, none)},
        {"renamed whole", commit(start, {gone + "a", "100644 " + text + "\tx"})},
        {"renamed with an edit",
         commit(start, {gone + "a", gone + "b", "100644 " + blob("some text\nmore\n") + "\ty",
                        "100644 " + blob("some text!\n") + "\tz"})},
        {"edited", commit(start, {"100644 " + blob("other\n") + "\ta"})},
        {"mode changed", commit(start, {"100755 " + text + "\ta", "100755 " + text + "\tb"})},
        {"file become a link", commit(start, {"120000 " + text + "\tc"})},
        {"submodule added", commit(start, {"160000 " + start + "\tm"})},
        {"binary added", commit(start, {"100644 " + blob(std::string("\0\1\2", 3)) + "\tq"})},
        {"quoted names", commit(start, {"100644 " + text + "\tPlan b/é\t1",
                                        "100644 " + empty + "\tsay \"hi\"", gone + "c"})},
    };
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.name);
        auto whole = git->Diff(ctx, repo, shape.commit, 0);
        ASSERT_TRUE(whole) << whole.error().Message();
        // An empty patch would prove nothing: its size of 0 used as the limit would mean no limit.
        ASSERT_FALSE(whole->Text.empty());
        const auto size = static_cast<int64_t>(whole->Text.size());
        auto exact = git->Diff(ctx, repo, shape.commit, size);
        ASSERT_TRUE(exact) << exact.error().Message();
        EXPECT_EQ(exact->Text, whole->Text);
        EXPECT_TRUE(Is(git->Diff(ctx, repo, shape.commit, size - 1).error(), ErrOutputTooLarge));
    }
}

TEST_P(History, BranchAndTagDetails) {
    auto listed = git->BranchesWithInfo(ctx, repo, 0);
    ASSERT_TRUE(listed) << listed.error().Message();
    const auto& branches = **listed;
    ASSERT_EQ(branches.size(), 2u);
    EXPECT_EQ(branches[0].Name, "main");  // the merge is the newest commit
    EXPECT_EQ(branches[0].Subject, "merge side");
    EXPECT_EQ(branches[0].AuthorName, "Ada Lovelace");
    // Compared as a prefix, so the test does not depend on how far git shortens an id.
    EXPECT_TRUE(HasPrefix(merge, branches[0].ShortHash));
    EXPECT_EQ(branches[1].Name, "side");
    EXPECT_EQ((*git->BranchesWithInfo(ctx, repo, 1))->size(), 1u);

    auto tagged = git->TagsWithInfo(ctx, repo, 0);
    ASSERT_TRUE(tagged);
    const auto& tags = **tagged;
    ASSERT_EQ(tags.size(), 2u);
    // v1 is expected first although "light" sorts before it by name: v1 carries the date of its
    // own making, light only that of the root commit.
    const TagInfo& annotated = tags[0];
    const TagInfo& light = tags[1];
    EXPECT_EQ(annotated.Name, "v1");
    EXPECT_TRUE(annotated.IsAnnotated);
    // Git takes the tagger from the committer identity, not from the author's.
    EXPECT_EQ(annotated.TaggerName, "Committer");
    EXPECT_EQ(annotated.Subject, "release one");
    // The hash shown for an annotated tag is that of the commit it points to, not of the tag
    // object.
    EXPECT_TRUE(HasPrefix(second, annotated.ShortHash));
    EXPECT_EQ(light.Name, "light");
    EXPECT_FALSE(light.IsAnnotated);
    // A lightweight tag has no tagger, and its subject is that of the commit.
    EXPECT_EQ(light.TaggerName, "");
    EXPECT_EQ(light.Subject, "root");
    EXPECT_TRUE(HasPrefix(root, light.ShortHash));

    // Both lists are kept until the references move through the runner.
    Run({"--git-dir=" + path, "branch", "late", root});
    Run({"--git-dir=" + path, "tag", "late", root});
    // Real git has just added a third branch and a third tag, yet the lists still have two.
    // Invalidating the cache brings the count to three.
    EXPECT_EQ((*git->BranchesWithInfo(ctx, repo, 0))->size(), 2u);
    EXPECT_EQ((*git->TagsWithInfo(ctx, repo, 0))->size(), 2u);
    git->InvalidateRefCache(repo);
    EXPECT_EQ((*git->BranchesWithInfo(ctx, repo, 0))->size(), 3u);
    EXPECT_EQ((*git->TagsWithInfo(ctx, repo, 0))->size(), 3u);
}

TEST_P(History, CommitMeta) {
    auto meta = git->CommitMeta(ctx, repo, second);
    ASSERT_TRUE(meta) << meta.error().Message();
    EXPECT_EQ(meta->Hash, second);
    EXPECT_EQ(meta->Subject, "second: rename");
    // Neither the blank line after the subject nor those that end the message belong to the body.
    EXPECT_EQ(meta->Body, "The body,\nover two lines.");
    EXPECT_EQ(meta->Author, "Ada Lovelace");
    EXPECT_EQ(meta->Email, "ada@example.org");
    EXPECT_EQ(meta->Committer, "Committer");
    EXPECT_EQ(meta->CommitterEmail, "c@example.org");
    EXPECT_EQ(meta->Parents, (std::vector<std::string>{root}));
    EXPECT_EQ(meta->SigStatus, "none");

    // A tag name works as well as an id; this one leads to the root commit, which has no parents.
    auto first = git->CommitMeta(ctx, repo, "light");
    EXPECT_TRUE(first->Parents.empty());
    EXPECT_EQ(first->Body, "");
    // Parents keep the order they were given to commit-tree, so the first is the one patches are
    // made against.
    EXPECT_EQ(git->CommitMeta(ctx, repo, "main")->Parents,
              (std::vector<std::string>{second, side}));

    // Log reports the same unknown name as an unresolved ref; here it is not found.
    auto missing = git->CommitMeta(ctx, repo, "nope");
    EXPECT_TRUE(Is(missing.error(), ErrNotFound));
    EXPECT_EQ(missing.error().Message(), "commitMeta nope: not found");
}

// The value reaches git init as the object format, so each History test runs once for each.
INSTANTIATE_TEST_SUITE_P(Formats, History, ::testing::Values("sha1", "sha256"));

// Needs only the empty data directory, not the commits that History sets up.
class Signatures : public testing::GitFixture {};

TEST_F(Signatures, VerdictFromTheAllowedSignersFile) {
    std::string trusted = tmp / "trusted";
    std::string stranger = tmp / "stranger";
    // ssh-keygen writes the private key to the given path and the public one beside it with ".pub"
    // added.
    for (const auto& key : {trusted, stranger}) {
        auto r = vq::testing::RunProcess(
            {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", key});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    std::string pub = vq::testing::ReadFile(trusted + ".pub");
    // Only the first key is listed. The namespace option limits it to signatures made for "git",
    // the namespace git uses when it signs with SSH.
    vq::testing::WriteFile(cfg.AllowedSignersPath(), "c@example.org namespaces=\"git\" " + pub);

    MakeRepo("signed");
    // The content changes from commit to commit, and the signer too: listed key, unlisted key, no
    // signature.
    std::string good = CommitFiles("signed", "main", {{"a", "1"}}, "signed", trusted);
    std::string unknown = CommitFiles("signed", "main", {{"a", "2"}}, "unknown key", stranger);
    std::string plain = CommitFiles("signed", "main", {{"a", "3"}}, "plain");

    auto log = git->Log(ctx, "signed", "main", 10, 0);
    ASSERT_TRUE(log) << log.error().Message();
    ASSERT_EQ(log->size(), 3u);
    // The newest comes first, so the verdicts are in reverse order of the commits. A signature by
    // an unlisted key is "unverified", kept apart from "none" for a commit without one.
    EXPECT_EQ((*log)[0].SigStatus, "none");
    EXPECT_EQ((*log)[1].SigStatus, "unverified");
    EXPECT_EQ((*log)[2].SigStatus, "good");
    // A single commit's details must give the same verdict as the log does.
    EXPECT_EQ(git->CommitMeta(ctx, "signed", good)->SigStatus, "good");
    EXPECT_EQ(git->CommitMeta(ctx, "signed", plain)->SigStatus, "none");
}

}  // namespace
}  // namespace vq::gitcmd
