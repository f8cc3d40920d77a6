/*
 * Checks how patches are sized, parsed, checked and turned into commits, using both what real git
 * writes and text written by hand. Fixture patches are committed and formatted in a clone, then
 * given to CheckPatch and ApplyPatch, which work on the repository the clone came from. There, a
 * patch that does not fit gives a check with the status "conflict" but makes the apply an error,
 * and a refused apply must leave main where it was. The parsers and the size count need no
 * repository, so their tests call them directly.
 */
#include <gmock/gmock.h>
#include <zlib.h>

#include <filesystem>
#include <functional>
#include <limits>

#include "base/text.hpp"
#include "gitcmd/patch_binary.hpp"
#include "signed_fixture.hpp"
#include "support/git.hpp"
#include "support/wait.hpp"

namespace vq::gitcmd {
namespace {

using testing::SignedFixture;
using vq::testing::ProcessOptions;
using vq::testing::RunProcess;
using vq::testing::WriteFile;

// Patches written by the real `git format-patch` from a clone of the repository.
class Patches : public SignedFixture {
protected:
    // The base commit has to exist before the clone is taken, so that the clone's main and the
    // repository's main start at the same commit and a patch made in one fits the other.
    void SetUp() override {
        SignedFixture::SetUp();
        MakeRepo(repo);
        base = CommitFiles(repo, "main", {{"README", "line one\nline two\n"}}, "base");
        clone = tmp / "clone";
        Run({"clone", "-q", git->RepoPath(repo), clone});
    }

    // One commit on top of the clone's main by `author`, as format-patch writes it (with
    // `extra` options); the clone is then reset, so each patch applies to the base.
    std::string MakePatch(const std::string& author, const std::string& content,
                          const std::string& subject, const std::string& body,
                          const std::vector<std::string>& extra = {}) {
        // README is tracked since the base commit, which is what lets `commit -a` pick up the new
        // content without an add. Content equal to the base's would leave nothing to commit and
        // fail the first expectation.
        WriteFile(clone + "/README", content);
        ProcessOptions options;
        // The global configuration of the machine stays out, and author, committer and date are
        // fixed, so tests can compare a patch's headers with literal text.
        options.env = {{"GIT_CONFIG_GLOBAL", "/dev/null"},
                       {"GIT_AUTHOR_NAME", author},
                       {"GIT_AUTHOR_EMAIL", "author@example.org"},
                       {"GIT_AUTHOR_DATE", "1700000000 +0100"},
                       {"GIT_COMMITTER_NAME", "X"},
                       {"GIT_COMMITTER_EMAIL", "x@x"}};
        std::vector<std::string> commit = {"git", "-C", clone, "commit", "-q", "-a", "-m", subject};
        // git joins several -m values with a blank line, so subject and body become separate
        // paragraphs and the subject stays the first line alone.
        if (!body.empty()) commit.insert(commit.end(), {"-m", body});
        EXPECT_EQ(RunProcess(commit, options).status, 0);
        std::vector<std::string> format = {"git", "-C", clone};
        // The extra options go before the subcommand because they are git's own, such as `-c
        // name=value`; after format-patch they would be read as its options.
        format.insert(format.end(), extra.begin(), extra.end());
        format.insert(format.end(), {"format-patch", "-1", "--stdout"});
        auto patch = RunProcess(format, options);
        EXPECT_EQ(patch.status, 0) << patch.err;
        // This must follow the formatting, since it drops the commit that `-1` picks. Without it a
        // second patch made in the same test would build on the first and not apply to the base.
        Run({"-C", clone, "reset", "-q", "--hard", "HEAD^"});
        return patch.out;
    }

    std::string Log(const std::string& format, const std::string& ref = "main") {
        return InRepo(repo, {"log", "-1", "--format=" + format, ref});
    }

    const std::string repo = "p";
    std::string base, clone;
};

// The whole path of a patch that fits: check, read its metadata, apply under the author it names
// and a separate committer, then look at the commit through git itself.
TEST_F(Patches, CheckThenApplyAsOneSignedCommit) {
    auto patch = MakePatch("Ada Lovelace", "line one\nline 2\n", "Fix the second line",
                           "It said two.\n\nNow it says 2.");
    auto check = git->CheckPatch(ctx, repo, patch);
    ASSERT_TRUE(check) << check.error().Message();
    EXPECT_EQ(check->Status, "clean");
    EXPECT_EQ(check->Output, "");

    // ApplyPatch takes the author from its caller, so the header is read here first. The subject
    // and body are not passed; the expected %B shows that the message comes from the patch text.
    auto meta = ExtractPatchMeta(patch);
    auto id = git->ApplyPatch(ctx, repo, patch, meta.AuthorName, meta.AuthorEmail,
                              "Vellum Committer", "committer@example.org");
    ASSERT_TRUE(id) << id.error().Message();
    EXPECT_EQ(InRepo(repo, {"rev-parse", "main"}), *id);
    // %P lists all the parents, so equality with base proves a single new commit placed directly
    // on the old tip.
    EXPECT_EQ(Log("%P"), base);
    EXPECT_EQ(Log("%B"), "Fix the second line\n\nIt said two.\n\nNow it says 2.");
    EXPECT_EQ(Log("%an <%ae>|%cn <%ce>"),
              "Ada Lovelace <author@example.org>|Vellum Committer <committer@example.org>");
    // Both dates are the merge's, not the patch's.
    EXPECT_GT(std::stoll(Log("%at")), 1700000000 + 86400);
    EXPECT_GT(std::stoll(Log("%ct")), 1700000000 + 86400);
    // README ends in a newline and the expected text does not, because InRepo returns git's output
    // without the trailing one.
    EXPECT_EQ(InRepo(repo, {"show", "main:README"}), "line one\nline 2");
    EXPECT_TRUE(Verifies(repo, "verify-commit", *id));

    // Applied once, the same patch no longer applies.
    auto again = git->ApplyPatch(ctx, repo, patch, "A", "a@x", "C", "c@x");
    // The line the patch removes is already gone from main. The failure has to be the specific
    // error, so that callers can tell a patch that does not fit from a broken repository.
    ASSERT_FALSE(again);
    EXPECT_TRUE(Is(again.error(), ErrPatchDoesNotApply));
    EXPECT_TRUE(HasPrefix(again.error().Message(),
                          "patch does not apply: git --work-tree=" + scratch + "/vq-patch-"))
        << again.error().Message();
    // A refused apply must not move the branch, and the work tree it used under the scratch
    // directory must be gone as well.
    EXPECT_EQ(InRepo(repo, {"rev-parse", "main"}), *id);
    EXPECT_TRUE(Leftovers().empty());
}

// A cached check names the reference generation it was made at, so every write of the runner
// that can move a reference must move the generation too.
TEST_F(Patches, EveryReferenceWriteMovesTheGeneration) {
    const std::string patch = MakePatch("Ada", "line one\nline 2\n", "Fix", "");
    // The order matters, as later writes use what earlier ones made: new.txt is added and then
    // deleted, branch b is created, renamed to c and deleted as c, and tag t is created before it
    // is deleted.
    const std::vector<std::pair<std::string, std::function<bool()>>> writes = {
        {"apply a patch",
         [&] { return bool(git->ApplyPatch(ctx, repo, patch, "A", "a@x", "C", "c@x")); }},
        {"edit a file",
         [&] {
             return bool(
                 git->EditFile(ctx, repo, "main", "", {"", "new.txt", "x", "m", "A", "a@x"}));
         }},
        {"delete a file",
         [&] { return bool(git->DeleteFile(ctx, repo, "main", "", "new.txt", "m", "A", "a@x")); }},
        {"create a branch", [&] { return bool(git->CreateBranch(ctx, repo, "b", "main")); }},
        {"rename a branch", [&] { return bool(git->RenameBranch(ctx, repo, "b", "c")); }},
        {"delete a branch", [&] { return bool(git->DeleteBranch(ctx, repo, "c")); }},
        {"create a tag", [&] { return bool(git->CreateTag(ctx, repo, "t", "main", "", "", "")); }},
        {"delete a tag", [&] { return bool(git->DeleteTag(ctx, repo, "t")); }},
    };
    for (const auto& [what, write] : writes) {
        // Read afresh for each write, so that one write's step cannot hide another that left the
        // generation alone. The write must also succeed, since a failed one would prove nothing.
        const uint64_t before = git->RefGeneration(repo);
        EXPECT_TRUE(write()) << what;
        EXPECT_GT(git->RefGeneration(repo), before) << what;
    }
    // Pushes reach the runner through this call.
    const uint64_t before = git->RefGeneration(repo);
    // No reference changes here: the call alone has to raise the generation.
    git->InvalidateRefCache(repo);
    EXPECT_GT(git->RefGeneration(repo), before);
}

TEST_F(Patches, ConflictAfterTheSameLinesChanged) {
    // The patch is made while the clone is still at the base. The commit after it goes to the
    // repository only, so the patch expects "line two" where main now has "line II".
    auto patch = MakePatch("Ada", "line one\nline deux\n", "Translate", "");
    CommitFiles(repo, "main", {{"README", "line one\nline II\n"}}, "roman");
    auto check = git->CheckPatch(ctx, repo, patch);
    ASSERT_TRUE(check) << check.error().Message();
    EXPECT_EQ(check->Status, "conflict");
    // git's own words alone: no command line, temporary path or exit status.
    EXPECT_EQ(check->Output,
              "error: patch failed: README:1\nerror: README: patch does not apply");

    // Text with no patch in it is also a conflict in a successful result, not an error of the
    // call.
    EXPECT_EQ(git->CheckPatch(ctx, repo, "not a patch at all\n")->Status, "conflict");
    EXPECT_TRUE(Leftovers().empty());
}

TEST_F(Patches, RefusalsWithoutACommitOrABranch) {
    auto patch = MakePatch("Ada", "x\n", "x", "");
    // A repository without a commit has nothing to apply a patch to, so here even the check is an
    // error, where a patch that merely does not fit gives a status.
    MakeRepo("empty");
    EXPECT_FALSE(git->CheckPatch(ctx, "empty", patch));
    EXPECT_FALSE(git->ApplyPatch(ctx, "empty", patch, "A", "a@x", "C", "c@x"));
    EXPECT_EQ(git->CheckPatch(ctx, "a b", patch).error().Message(),
              "\"a b\": invalid repository name");

    // A detached HEAD names no branch to move.
    InRepo(repo, {"update-ref", "--no-deref", "HEAD", base});
    // With --no-deref the id was written into HEAD itself. Without that option the update would
    // have gone through HEAD to main, leaving HEAD attached and the apply with a branch to move.
    auto detached = git->ApplyPatch(ctx, repo, patch, "A", "a@x", "C", "c@x");
    ASSERT_FALSE(detached);
    EXPECT_TRUE(HasPrefix(detached.error().Message(), "git -C: exit status 128: "))
        << detached.error().Message();
    // HEAD and main both stood at base, so a commit wrongly put on main in spite of the detached
    // HEAD would show here.
    EXPECT_EQ(InRepo(repo, {"rev-parse", "refs/heads/main"}), base);
    EXPECT_TRUE(Leftovers().empty());
}

// Compresses bytes into a zlib stream, the form in which git's binary hunks hold their data.
std::string deflated(std::string_view bytes) {
    // compressBound gives the largest size the result can have, so compress has room for it.
    // compress then stores the real length in `size`, and the resize below cuts the unused tail.
    std::string out(compressBound(uLong(bytes.size())), '\0');
    uLongf size = uLongf(out.size());
    compress(reinterpret_cast<Bytef*>(out.data()), &size,
             reinterpret_cast<const Bytef*>(bytes.data()), uLong(bytes.size()));
    out.resize(size);
    return out;
}

// A delta's opening sizes, seven bits a byte from the lowest.
std::string sizes(uint64_t source, uint64_t result) {
    // The high bit marks that more bytes follow. 3 becomes the single byte 03, while 2^40 becomes
    // 80 80 80 80 80 20: five empty groups of seven bits, then 2^40 >> 35 = 32. The loop tests at
    // its end so that a size of 0 still writes one byte.
    std::string out;
    for (uint64_t value : {source, result}) {
        do {
            out.push_back(char((value & 0x7f) | (value > 0x7f ? 0x80 : 0)));
            value >>= 7;
        } while (value != 0);
    }
    return out;
}

TEST(BinaryPatch, HunksCountWhatTheyDeclareAsGitReadsIt) {
    const std::string file = "diff --git a/z b/z\nindex 1111111..2222222 100644\n";
    const std::string marker = "GIT binary patch\n";
    // This data unpacks to three bytes whatever the "literal" line above it declares, so a count
    // taken from the unpacked data would not match the cases below.
    const std::string data = vq::testing::BinaryHunkLines(deflated("abc"));
    // Sizes that are negative or too large give this value instead of wrapping round, so they stay
    // above the bound.
    constexpr int64_t kMost = std::numeric_limits<int64_t>::max();
    struct Case {
        const char* name;
        std::string patch;
        int64_t bytes;
    };
    // Sums are of declared sizes: 400000000 + 3 in the first case, 7 + 9 in the second. A delta
    // counts its own length and the size of its result, 7 + 2^40, though its one instruction only
    // inserts "abc". That literal is split after \x03 because a, b and c would otherwise be read
    // as more hex digits.
    const std::vector<Case> cases = {
        {"forward and reverse literals",
         file + marker + "literal 400000000\n" + data + "\nliteral 3\n" + data + "\n", 400000003},
        {"hunks of two files add up",
         file + marker + "literal 7\n" + data + "\n" + file + marker + "literal 9\n" + data + "\n",
         16},
        {"blanks and a plus, as strtoul reads them", file + marker + "literal  +12\n" + data + "\n",
         12},
        {"a minus asks for the most", file + marker + "literal -1\n" + data + "\n", kMost},
        {"past 63 bits", file + marker + "literal 99999999999999999999\n" + data + "\n", kMost},
        {"a delta adds the file it builds",
         file + marker + "delta 7\n" +
             vq::testing::BinaryHunkLines(deflated(sizes(3, uint64_t(1) << 40) + "\x03"
                                                                                 "abc")) +
             "\n",
         7 + (int64_t(1) << 40)},
        {"a delta whose data cannot be read", file + marker + "delta 7\nnot base 85\n\n", kMost},
        {"sizes outside a binary hunk",
         "literal 400000000\n\nliteral 5\n" + file + marker + "Binary files differ\nliteral 9\n",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BinaryPatchBytes(c.patch), c.bytes);
        // The bound itself is still accepted; one byte more is refused.
        EXPECT_EQ(bool(CheckBinaryPatchSize(c.patch)), c.bytes <= MaxBinaryPatchBytes);
    }
    // The first case declares 400000003 bytes, well over 32 MiB, which is 33554432.
    EXPECT_EQ(CheckBinaryPatchSize(cases[0].patch).error().Message(),
              "Patch has binary changes that unpack to more than 32 MiB");
}

// Binary files of real patches check and apply as before; a patch declaring more than the
// bound never reaches git, at the check or at the merge.
TEST_F(Patches, BinaryHunksWithinTheBoundApplyAndOthersNeverReachGit) {
    // MakePatch does not serve here: it commits tracked files only, and logo.bin starts out
    // untracked, so it needs an add.
    ProcessOptions options;
    options.env = {{"GIT_CONFIG_GLOBAL", "/dev/null"},
                   {"GIT_AUTHOR_NAME", "Ada"},
                   {"GIT_AUTHOR_EMAIL", "ada@example.org"},
                   {"GIT_COMMITTER_NAME", "X"},
                   {"GIT_COMMITTER_EMAIL", "x@x"}};
    auto commitAndFormat = [&](const std::string& content, const std::string& subject) {
        // ApplyPatch moves main in the repository, not in the clone. Fetching and resetting first
        // makes the second patch a change to the logo as main then holds it.
        Run({"-C", clone, "fetch", "-q", "origin"});
        Run({"-C", clone, "reset", "-q", "--hard", "origin/main"});
        WriteFile(clone + "/logo.bin", content);
        EXPECT_EQ(RunProcess({"git", "-C", clone, "add", "logo.bin"}, options).status, 0);
        EXPECT_EQ(RunProcess({"git", "-C", clone, "commit", "-q", "-m", subject}, options).status,
                  0);
        return RunProcess({"git", "-C", clone, "format-patch", "-1", "--stdout"}, options).out;
    };
    // The check and the apply get the same text, so a patch called clean must also go in. The
    // status is read only when the check returned a value.
    auto apply = [&](const std::string& patch) {
        auto check = git->CheckPatch(ctx, repo, patch);
        EXPECT_TRUE(check && check->Status == "clean") << (check ? check->Output : "");
        EXPECT_TRUE(git->ApplyPatch(ctx, repo, patch, "Ada", "ada@example.org", "C", "c@x"));
    };
    std::string blob(20000, '\0');
    // Byte 0 is NUL, which makes git treat the file as binary. The pattern repeats every 251
    // bytes, so the data is far from uniform yet compresses well.
    for (size_t i = 0; i < blob.size(); ++i) blob[i] = char(i * i % 251);
    const std::string added = commitAndFormat(blob, "Add a logo");
    // An assertion, because the replacement further down searches for this same text and would
    // throw if it were absent.
    ASSERT_THAT(added, ::testing::HasSubstr("literal 20000\n"));
    EXPECT_EQ(BinaryPatchBytes(added), 20000);  // the reverse hunk is "literal 0"
    apply(added);

    // The old value was 100 * 100 % 251 = 211, so this really changes a byte. One byte in 20000
    // makes a delta shorter than the whole file, so git writes deltas here and not literals.
    blob[100] = 'x';
    const std::string changed = commitAndFormat(blob, "Touch the logo");
    // A delta each way; each builds the whole file.
    auto declared = [&](size_t from) {
        // The 6 is the length of "delta ", so `at` points to the first digit, and the number runs
        // to the end of that line.
        const size_t at = changed.find("delta ", from) + 6;
        return std::stoll(changed.substr(at, changed.find('\n', at) - at));
    };
    // The search starts one past the first match to find the reverse hunk. With no delta at all,
    // npos + 1 wraps to 0, the search fails again and the assertion below still stops the test.
    const size_t second = changed.find("delta ", changed.find("delta ") + 1);
    ASSERT_NE(second, std::string::npos) << changed;
    EXPECT_EQ(BinaryPatchBytes(changed), declared(0) + declared(second) + 2 * 20000);
    apply(changed);

    const std::string head = InRepo(repo, {"rev-parse", "main"});
    std::string huge = added;
    // Only the 13 characters of the header change; the data still unpacks to 20000 bytes. The
    // declared 40000000 alone puts the patch over the limit of 33554432.
    huge.replace(huge.find("literal 20000"), 13, "literal 40000000");
    auto check = git->CheckPatch(ctx, repo, huge);
    ASSERT_TRUE(check) << check.error().Message();
    EXPECT_EQ(check->Status, "conflict");
    // main already has logo.bin, so git would turn this patch down in words of its own. The exact
    // text shows that the size limit answered instead.
    EXPECT_EQ(check->Output, "Patch has binary changes that unpack to more than 32 MiB");
    auto merged = git->ApplyPatch(ctx, repo, huge, "Ada", "ada@example.org", "C", "c@x");
    ASSERT_FALSE(merged);
    EXPECT_TRUE(Is(merged.error(), ErrPatchDoesNotApply));
    EXPECT_EQ(InRepo(repo, {"rev-parse", "main"}), head);
}

TEST_F(Patches, MetadataOfEncodedHeaders) {
    // Non-ASCII letters force git to write encoded words, and the length forces it to split them
    // over several lines.
    const std::string longSubject =
        "Ünïcode subject that is rather long so that git has to fold it over several lines";
    struct Case {
        const char* name;
        std::string patch;
        PatchMeta want;
    };
    // The list is evaluated in order and each MakePatch resets the clone, so the three patches do
    // not build on one another. Headers come out as UTF-8 whatever the patch uses, but the body
    // keeps the patch's bytes: ö stays the single byte F6 in the ISO-8859-1 case.
    std::vector<Case> cases = {
        {"plain",
         MakePatch("Ada Lovelace", "a\n", "Plain subject", "Body\n\nmore"),
         {"Plain subject", "Body\n\nmore", "Ada Lovelace", "author@example.org", ""}},
        {"utf-8 name, folded subject",
         MakePatch("Jörg Müller", "b\n", longSubject, ""),
         {longSubject, "", "Jörg Müller", "author@example.org", ""}},
        {"iso-8859-1",
         MakePatch("Jörg Müller", "c\n", longSubject, "Körper",
                   {"-c", "i18n.logOutputEncoding=ISO-8859-1"}),
         {longSubject, "K\xf6rper", "Jörg Müller", "author@example.org", ""}},
    };
    for (const auto& c : cases) {
        EXPECT_NE(c.patch.find("Subject: "), std::string::npos) << c.name;
        auto meta = ExtractPatchMeta(c.patch);
        EXPECT_EQ(meta.Subject, c.want.Subject) << c.name;
        EXPECT_EQ(meta.Body, c.want.Body) << c.name;
        EXPECT_EQ(meta.AuthorName, c.want.AuthorName) << c.name;
        EXPECT_EQ(meta.AuthorEmail, c.want.AuthorEmail) << c.name;
        // MakePatch fixes the date: 1700000000 is 22:13:20 UTC, an hour later at +0100. It is the
        // same for all the cases, so want.Date is left empty and not compared.
        EXPECT_EQ(meta.Date, "Tue, 14 Nov 2023 23:13:20 +0100") << c.name;
    }
    // The fixtures really are encoded and folded.
    EXPECT_NE(cases[1].patch.find("From: =?UTF-8?q?J=C3=B6rg"), std::string::npos);
    EXPECT_NE(cases[2].patch.find("From: =?ISO-8859-1?q?J=F6rg"), std::string::npos);
    // The line break and space between two encoded words belong to the encoding and must vanish;
    // the match with longSubject above shows that they do.
    EXPECT_NE(cases[1].patch.find("?=\n =?UTF-8?q?"), std::string::npos);
    // A blank line joins subject and body. With an empty body, as in the next line, the message is
    // the subject with nothing after it.
    EXPECT_EQ(PatchCommitMessage(cases[0].patch), "Plain subject\n\nBody\n\nmore");
    EXPECT_EQ(PatchCommitMessage(cases[1].patch), longSubject);
}

TEST(PatchMeta, HeaderAndBodyRules) {
    struct Case {
        const char* name;
        std::string patch;
        PatchMeta want;
    };
    // In the first case the blank line after the subject ends the header, and a second one is kept
    // as the body's start. "--- " with a space is body text, a bare "---" ends it, and blank lines
    // before that are dropped. Unfolding removes only the line break, so "one\n two\n\tthree"
    // keeps its space and tab. Without a Subject the header never ends, and the body stays empty.
    std::vector<Case> cases = {
        {"series tag, quoted name, trailing blank body lines",
         "From 123 Mon Sep 17 00:00:00 2001\nFrom: \"Doe, Jane\" <jane@x>\n"
         "Date:   Tue, 1 Oct 2024 10:00:00 +0200  \nSubject: [PATCH v2 3/7]  Fix it\n\n"
         "\nBody one\n--- \nstill body\n  \n\n---\nafter\n",
         {"Fix it", "\nBody one\n--- \nstill body", "Doe, Jane", "jane@x",
          "Tue, 1 Oct 2024 10:00:00 +0200"}},
        {"other tag kept, address only",
         "From: jane@x\nSubject: [RFC PATCH] Idea\n\n---\n",
         {"[RFC PATCH] Idea", "", "jane@x", "", ""}},
        {"tag without a closing bracket",
         "Subject: [PATCH no close\n\n",
         {"[PATCH no close", "", "", "", ""}},
        {"folded plain subject, later headers win",
         "From: A <a@x>\nFrom: B <b@x>\nSubject: one\n two\n\tthree\n\nbody\n",
         {"one two\tthree", "body", "B", "b@x", ""}},
        {"encoded words joined across the fold",
         "Subject: =?UTF-8?q?caf=C3=A9_au?=\n =?UTF-8?q?_lait?=\n\n",
         {"café au lait", "", "", "", ""}},
        {"lower-case header names are not headers",
         "from: A <a@x>\nsubject: s\ndate: d\nSubject: S\n\nb\n",
         {"S", "b", "", "", ""}},
        {"no subject: header to the end",
         "From: A <a@x>\n\nnot a body\n---\n",
         {"", "", "A", "a@x", ""}},
        {"'>' before '<'", "From: a > b <c@x>\nSubject: s\n\n", {"s", "", "a > b <c@x>", "", ""}},
        {"carriage returns",
         "From: A <a@x>\r\nSubject: s\r\n\r\nbody\r\n---\r\nx\n",
         {"s", "body", "A", "a@x", ""}},
        {"empty", "", {}},
    };
    for (const auto& c : cases) {
        auto meta = ExtractPatchMeta(c.patch);
        EXPECT_EQ(meta.Subject, c.want.Subject) << c.name;
        EXPECT_EQ(meta.Body, c.want.Body) << c.name;
        EXPECT_EQ(meta.AuthorName, c.want.AuthorName) << c.name;
        EXPECT_EQ(meta.AuthorEmail, c.want.AuthorEmail) << c.name;
        EXPECT_EQ(meta.Date, c.want.Date) << c.name;
    }
    EXPECT_EQ(PatchCommitMessage("Subject: [PATCH] only\n\n---\n"), "only");
}

TEST(PatchMeta, DecodeWords) {
    // A word with an unknown encoding letter, bad base64 or a bad hex pair stays as written, while
    // its neighbours are still decoded. An unknown charset leaves the whole text alone, even a
    // valid word after it. A byte outside US-ASCII becomes U+FFFD, EF BF BD; the literal is split
    // there because the b that follows is a hex digit.
    std::vector<std::pair<std::string, std::string>> cases = {
        {"plain text", "plain text"},
        {"=?UTF-8?B?SsO2cmc=?=", "Jörg"},
        {"=?utf-8?b?SsO2cmc=?=", "Jörg"},
        {"=?UTF-8?Q?J=C3=B6rg_M=c3=bcller?=", "Jörg Müller"},
        {"=?ISO-8859-1?Q?J=F6rg?=", "Jörg"},
        {"=?iso-8859-1?b?SvZyZw==?=", "Jörg"},
        {"=?US-ASCII?Q?a=FFb?=",
         "a\xef\xbf\xbd"
         "b"},
        {"=?UTF-8?Q?a?= \t =?UTF-8?Q?b?=", "ab"},
        {"=?UTF-8?Q?a?= x =?UTF-8?Q?b?=", "a x b"},
        {"say =?UTF-8?Q?hi?= now", "say hi now"},
        {"=?UTF-8?X?abc?= =?UTF-8?Q?ok?=", "=?UTF-8?X?abc?= ok"},
        {"=?UTF-8?B?not base64!?=", "=?UTF-8?B?not base64!?="},
        {"=?UTF-8?Q?bad=G1?=", "=?UTF-8?Q?bad=G1?="},
        {"=?UTF-8?Q?unterminated", "=?UTF-8?Q?unterminated"},
        {"=?KOI8-R?Q?x?= and =?UTF-8?Q?J=C3=B6rg?=", "=?KOI8-R?Q?x?= and =?UTF-8?Q?J=C3=B6rg?="},
        {"=?", "=?"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(decodeWords(in), want) << in;

    // A tab after the tag is dropped like a space. A tag that is not closed, or that does not
    // begin with "[PATCH", is left in place.
    EXPECT_EQ(stripPatchTag("[PATCH]\tx"), "x");
    EXPECT_EQ(stripPatchTag("[PATCH"), "[PATCH");
    EXPECT_EQ(stripPatchTag("[PATC]"), "[PATC]");
}

// A From header read as a mail address is: what git am records, apart from the cases noted.
TEST(PatchMeta, FromHeaders) {
    using Pair = std::pair<std::string, std::string>;
    // Space around the name is trimmed, but the address is taken exactly as it stands between the
    // brackets, so "j@x " keeps its space. Without a closed pair of brackets the whole value is
    // the name and the address is empty. An empty quoted name stays empty and is not replaced by
    // the address.
    const std::vector<std::pair<std::string, Pair>> cases = {
        {" =?UTF-8?Q?J=C3=B6rg?= <j@x >", {"Jörg", "j@x "}},
        {"<j@x", {"<j@x", ""}},
        {"j@x", {"j@x", ""}},
        {"Ada <a@x>", {"Ada", "a@x"}},
        {R"("Doe, Jane" <j@x>)", {"Doe, Jane", "j@x"}},
        {R"("First \"Nick\" Last" <d@x>)", {R"(First "Nick" Last)", "d@x"}},
        {R"("x\\y" <c@x>)", {R"(x\y)", "c@x"}},
        {R"(Ann "The" Lee <a@x>)", {"Ann The Lee", "a@x"}},
        {R"("F. M. Last" <f@x>)", {"F. M. Last", "f@x"}},
        {R"("" <e@x>)", {"", "e@x"}},
        {"First (comment) Last <c@x>", {"First (comment) Last", "c@x"}},
        // Angle brackets in quotes are the name's; git am would take "b" for the address.
        {R"("a <b> c" <q@x>)", {"a <b> c", "q@x"}},
        {R"("a>b" <q@x>)", {"a>b", "q@x"}},
        {R"(a > b <c@x>)", {"a > b <c@x>", ""}},
        // An unclosed quote holds the rest: no address.
        {R"("open <o@x>)", {R"("open <o@x>)", ""}},
        // Encoded words are decoded after the quotes are read, in quotes too as git am does;
        // a quote an encoded word decodes to is text, where git am would drop it.
        {R"("=?utf-8?q?J=C3=BCrgen?=" <j@x>)", {"Jürgen", "j@x"}},
        {"=?utf-8?q?J=C3=BCrgen_=22J=22?= <j@x>", {R"(Jürgen "J")", "j@x"}},
        {"=?utf-8?q?a=3Cb=3E?= <j@x>", {"a<b>", "j@x"}},
    };
    for (const auto& [value, want] : cases) EXPECT_EQ(parseFrom(value), want) << value;
}

TEST(PatchMeta, NamesGitCanRecord) {
    // One character that git keeps is enough: "  .x. " passes for its x.
    for (const std::string name : {"A", "F. M. Last", "  .x. ", "Jörg", "a\nb"}) {
        EXPECT_TRUE(RecordableName(name)) << name;
    }
    // Names made only of characters git strips are refused, and so is a name holding a NUL even
    // between letters. The length given to std::string keeps that NUL; a plain literal would end
    // at it and leave "a", which is accepted.
    for (const std::string& name : std::vector<std::string>{
             "", "...", " ,;:<>\"'\\", "\t\n", std::string("a\0b", 3), std::string(1, '\0')}) {
        EXPECT_FALSE(RecordableName(name)) << name;
    }
}

TEST(PatchCacheTest, HoldsAHundredResultsForAnHour) {
    auto cache = NewPatchCache();
    auto now = vq::testing::ADayIn<util::CacheClock>();
    // The clock reads `now` by reference, so adding to the variable later moves the cache's time
    // without waiting.
    cache.SetClock([&] { return now; });
    // One more entry than the cache holds: setting 101 pushes out 1, the oldest, and leaves 2 to
    // 101.
    for (int64_t id = 1; id <= 101; ++id) cache.Set(id, {{"clean", ""}, "v", 0});
    EXPECT_EQ(cache.Len(), 100);
    EXPECT_FALSE(cache.Get(1));
    EXPECT_EQ(cache.Get(101)->Result.Status, "clean");
    now += std::chrono::minutes(59);
    EXPECT_TRUE(cache.Get(2));
    now += std::chrono::minutes(1);
    // An entry is gone at exactly 60 minutes, and the hit at 59 did not extend its life.
    EXPECT_FALSE(cache.Get(2));
}

}  // namespace
}  // namespace vq::gitcmd
