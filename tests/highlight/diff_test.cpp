// The diff model on patch texts made by the real git.
#include "highlight/diff.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "highlight/highlight.hpp"
#include "support/process.hpp"

namespace vq::highlight {
namespace {

using testing::ProcessOptions;
using testing::RunProcess;
using testing::TempDir;

// A work tree whose commits the tests diff with the options the commit page uses.
class WorkRepo {
public:
    // The branch name is fixed because the merge test later checks out main by name, whatever
    // default the installed git has.
    WorkRepo() { git({"init", "-q", "--initial-branch=main", "."}); }

    // Expects success and returns standard output. A failure is recorded without stopping the
    // test, so the caller carries on with whatever output there was.
    std::string git(const std::vector<std::string>& args) {
        auto r = run(args);
        EXPECT_EQ(r.status, 0) << ::testing::PrintToString(args) << r.err;
        return r.out;
    }
    // Leaves the exit status to the caller, which the merge test needs because its merge has to
    // fail with a conflict.
    testing::ProcessResult run(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"git"};
        argv.insert(argv.end(), args.begin(), args.end());
        ProcessOptions options;
        options.dir = dir.Path();
        // Machine and user configuration is shut out so that settings such as rename or quoting
        // options cannot change the patch text. Fixed names and dates keep commits reproducible,
        // and the C locale keeps git's messages in the wording the tests search for.
        options.env = {{"GIT_CONFIG_GLOBAL", "/dev/null"},
                       {"GIT_CONFIG_NOSYSTEM", "1"},
                       {"GIT_AUTHOR_NAME", "Ada"},
                       {"GIT_AUTHOR_EMAIL", "ada@example.org"},
                       {"GIT_COMMITTER_NAME", "Ada"},
                       {"GIT_COMMITTER_EMAIL", "ada@example.org"},
                       {"GIT_AUTHOR_DATE", "2024-01-31T13:05:09Z"},
                       {"GIT_COMMITTER_DATE", "2024-01-31T13:05:09Z"},
                       {"LC_ALL", "C"}};
        return RunProcess(argv, options);
    }
    void write(const std::string& path, std::string_view content) {
        auto full = std::filesystem::path(dir.Path()) / path;
        std::filesystem::create_directories(full.parent_path());
        testing::WriteFile(full, content);
    }
    void commit(const std::string& message = "change") {
        // Staging with -A also records deletions and renames made directly in the file system, so
        // tests need no git rm or git mv.
        git({"add", "-A"});
        git({"commit", "-q", "--allow-empty", "-m", message});
    }
    // The patch of HEAD as the commit page reads it.
    std::string show(const std::vector<std::string>& extra = {}) {
        // --root makes the first commit diff against an empty tree; without it git prints nothing
        // for a commit that has no parent. -M turns a matching delete and add into a rename, and
        // -r descends into directories such as docs.
        std::vector<std::string> args = {"diff-tree", "--no-commit-id", "-r", "-p", "-M", "--root"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back("HEAD");
        return git(args);
    }

    TempDir dir;
};

// A plain copy of a rendered row for comparison. A line number of -1 means the row does not exist
// on that side: an added row has no old line and a deleted row no new one.
struct Row {
    std::string type;
    int64_t oldLine, newLine;
    std::string html;
};

std::vector<Row> rowsOf(const RenderedHunk& hunk) {
    std::vector<Row> rows;
    for (const auto& r : hunk.Rows) rows.push_back({r.Type, r.OldLine, r.NewLine, r.HTML.Str()});
    return rows;
}

// Lets EXPECT_EQ compare whole vectors of rows; PrintTo below makes a mismatch readable in the
// test output.
bool operator==(const Row& a, const Row& b) {
    return a.type == b.type && a.oldLine == b.oldLine && a.newLine == b.newLine && a.html == b.html;
}
void PrintTo(const Row& r, std::ostream* os) {
    *os << "{" << r.type << " " << r.oldLine << " " << r.newLine << " " << r.html << "}";
}

// Renders with a fresh Highlighter and an empty key, so no call can be answered from an earlier
// one's cache. The double dereference goes through the result and the shared pointer, and
// returning by value copies the diff, which therefore outlives the local Highlighter.
RenderedDiff prepare(std::string_view text, const BlobSizeFunc& sizes = {},
                     int64_t inlineMax = 524288) {
    Highlighter hl(inlineMax);
    return **hl.PrepareDiff(Context::Background(), text, "", sizes);
}

TEST(DiffModel, AddDeleteAndNoNewlineAtEnd) {
    WorkRepo repo;
    repo.write("new.txt", "one\ntwo\nthree\n");
    // There is no line feed after b, so git adds its backslash note when this file is later
    // deleted.
    repo.write("gone.txt", "a\nb");
    repo.commit();
    auto added = prepare(repo.show());
    ASSERT_EQ(added.size(), 2u);
    // Git lists files by path, so gone.txt is entry 0 and new.txt entry 1.
    const auto& file = added[1];
    EXPECT_EQ(file.Status, "added");
    // Git writes /dev/null as the old side of an added file, but the model repeats the file's own
    // name there. The deleted file below gets the same treatment on its new side.
    EXPECT_EQ(file.OldPath, "new.txt");
    EXPECT_EQ(file.NewPath, "new.txt");
    EXPECT_EQ(file.Added, 3);
    ASSERT_EQ(file.Hunks.size(), 1u);
    EXPECT_EQ(file.Hunks[0].Header, "@@ -0,0 +1,3 @@");
    EXPECT_EQ(
        rowsOf(file.Hunks[0]),
        (std::vector<Row>{{"add", -1, 1, "one"}, {"add", -1, 2, "two"}, {"add", -1, 3, "three"}}));

    repo.write("new.txt", "one\nTWO\nthree\n");
    std::filesystem::remove(repo.dir / "gone.txt");
    repo.commit();
    auto changed = prepare(repo.show());
    ASSERT_EQ(changed.size(), 2u);
    // The deleted file lacked its final line feed: git's backslash note adds no row.
    EXPECT_EQ(changed[0].Status, "deleted");
    EXPECT_EQ(changed[0].OldPath, "gone.txt");
    EXPECT_EQ(changed[0].NewPath, "gone.txt");
    EXPECT_EQ(changed[0].Removed, 2);
    EXPECT_EQ(changed[0].Added, 0);
    EXPECT_EQ(rowsOf(changed[0].Hunks.at(0)),
              (std::vector<Row>{{"del", 1, -1, "a"}, {"del", 2, -1, "b"}}));
    EXPECT_EQ(changed[1].Status, "modified");
    // A deletion advances only the old number and an addition only the new one. After one of each
    // the two sides meet again at 3 and 3.
    EXPECT_EQ(rowsOf(changed[1].Hunks.at(0)), (std::vector<Row>{{"context", 1, 1, "one"},
                                                                {"del", 2, -1, "two"},
                                                                {"add", -1, 2, "TWO"},
                                                                {"context", 3, 3, "three"}}));
}

TEST(DiffModel, RenamesAndModeChanges) {
    WorkRepo repo;
    std::string body;
    // Twenty shared lines keep edit.txt and its new version similar enough for rename detection
    // after one line is appended. The extra first line in keep.txt makes that file's content
    // differ, so it pairs exactly with kept.txt.
    for (int i = 0; i < 20; ++i) body += "line " + std::to_string(i) + "\n";
    repo.write("keep.txt", "kept\n" + body);
    repo.write("edit.txt", body);
    repo.write("run.sh", "echo hi\n");
    repo.commit();
    std::filesystem::rename(repo.dir / "keep.txt", repo.dir / "kept.txt");
    std::filesystem::remove(repo.dir / "edit.txt");
    repo.write("docs/edited.txt", body + "tail\n");
    std::filesystem::permissions(repo.dir / "run.sh", std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::add);
    repo.commit();
    auto files = prepare(repo.show());
    ASSERT_EQ(files.size(), 3u);
    // Entries follow the new paths: docs/edited.txt, kept.txt, run.sh. The first has one hunk for
    // its appended line, whereas the exact rename and the mode change have none.
    EXPECT_EQ(files[0].Status, "renamed");
    EXPECT_EQ(files[0].OldPath, "edit.txt");
    EXPECT_EQ(files[0].NewPath, "docs/edited.txt");
    EXPECT_EQ(files[0].Added, 1);
    EXPECT_EQ(files[0].Hunks.size(), 1u);
    EXPECT_EQ(files[1].Status, "renamed");
    EXPECT_EQ(files[1].OldPath, "keep.txt");
    EXPECT_EQ(files[1].NewPath, "kept.txt");
    EXPECT_TRUE(files[1].Hunks.empty());
    EXPECT_EQ(files[2].Status, "modified");
    EXPECT_EQ(files[2].NewPath, "run.sh");
    EXPECT_TRUE(files[2].Hunks.empty());
    // Having no hunks is not enough to count as binary; this entry changed only its mode.
    EXPECT_FALSE(files[2].IsBinary);
}

TEST(DiffModel, BinarySizesFromTheIndexLine) {
    WorkRepo repo;
    // The explicit length is needed because the content starts with a NUL, where a plain C string
    // would end. That NUL is also what makes git treat the file as binary.
    repo.write("img.bin", std::string("\0\1\2old", 6));
    repo.commit();
    repo.write("img.bin", std::string("\0\1\2newer!", 9));
    repo.write("fresh.bin", std::string("\0\0\0\0", 4));
    repo.commit();
    const std::string text = repo.show();
    ASSERT_NE(text.find("Binary files a/img.bin and b/img.bin differ"), std::string::npos);

    std::vector<std::string> asked;
    // Stands in for the size lookup and keeps the ids it was asked for, so the test can count
    // them: one for fresh.bin and two for img.bin.
    BlobSizeFunc sizes = [&](const std::vector<std::string>& ids) {
        asked = ids;
        std::map<std::string, int64_t> found;
        // The abbreviated ids as git wrote them, answered from git itself.
        for (const auto& id : ids) {
            // The command prints the size followed by a line feed, and stoll stops reading at that
            // line feed.
            found[id] = std::stoll(repo.git({"cat-file", "-s", id}));
        }
        return Result<std::map<std::string, int64_t>>(found);
    };
    auto files = prepare(text, sizes);
    ASSERT_EQ(files.size(), 2u);
    // The new file's old side is all zeros and never asked for.
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(files[0].NewPath, "fresh.bin");
    EXPECT_TRUE(files[0].IsBinary && files[0].HasBinarySize);
    // The old side does not exist, so its size is 0 without a lookup.
    EXPECT_EQ(files[0].BinaryFrom, 0);
    EXPECT_EQ(files[0].BinaryTo, 4);
    EXPECT_EQ(files[1].BinaryFrom, 6);
    EXPECT_EQ(files[1].BinaryTo, 9);
    EXPECT_TRUE(files[1].Hunks.empty());

    // A failing size function gives sizes of 0; without one no size is learnt.
    auto failed = prepare(text, [](const std::vector<std::string>&) {
        return Result<std::map<std::string, int64_t>>(Fail("cat-file: broken"));
    });
    // The flag stays set although the lookup failed, so a size of 0 can mean unknown here. Only
    // the call without a size function leaves the flag clear.
    EXPECT_TRUE(failed[1].HasBinarySize);
    EXPECT_EQ(failed[1].BinaryTo, 0);
    auto unsized = prepare(text);
    EXPECT_TRUE(unsized[1].IsBinary);
    EXPECT_FALSE(unsized[1].HasBinarySize);
}

TEST(DiffModel, BinaryPatchLiteralAndDeltaParts) {
    WorkRepo repo;
    std::string big(4000, 'x');
    // Varied letters keep the whole file from compressing to almost nothing. Git writes a delta
    // only when it is smaller than the compressed content, so the one-byte change below needs a
    // file that compresses less well.
    for (size_t i = 0; i < big.size(); i += 3) big[i] = static_cast<char>('a' + i % 26);
    big[1] = '\0';
    repo.write("blob.bin", std::string("\0ten bytes", 10));
    repo.write("big.bin", big);
    repo.commit();
    // No size function is passed: the sizes come from the literal lines of the binary patch, ten
    // bytes forward and zero for the reverse of an added file.
    auto literal = prepare(repo.show({"--binary"}));
    ASSERT_EQ(literal.size(), 2u);
    EXPECT_EQ(literal[1].NewPath, "blob.bin");
    EXPECT_TRUE(literal[1].IsBinary && literal[1].HasBinarySize);
    EXPECT_EQ(literal[1].BinaryTo, 10);
    EXPECT_EQ(literal[1].BinaryFrom, 0);

    big[2000] = 'Z';
    repo.write("big.bin", big);
    repo.commit();
    const std::string text = repo.show({"--binary"});
    // Confirms that git chose a delta; otherwise the checks below would exercise the literal form
    // again.
    ASSERT_NE(text.find("\ndelta "), std::string::npos);
    auto delta = prepare(text);
    ASSERT_EQ(delta.size(), 1u);
    EXPECT_TRUE(delta[0].IsBinary);
    // With a delta forward part, the one literal line (if any) is read as the new size.
    if (text.find("\nliteral ") != std::string::npos) {
        EXPECT_TRUE(delta[0].HasBinarySize);
    } else {
        EXPECT_FALSE(delta[0].HasBinarySize);
    }
    EXPECT_TRUE(delta[0].Hunks.empty());
}

TEST(DiffModel, QuotedAndTabbedPaths) {
    WorkRepo repo;
    // A lone 0xe9 byte is not valid UTF-8. Git quotes it as octal 351, and the parsed path has to
    // give back the same raw byte.
    repo.write("caf\xe9.txt", "latin\n");
    repo.write("\xc3\xa9t\xc3\xa9.txt", "utf8\n");
    repo.write("read me.txt", "spaced\n");
    // This name really ends in a tab, which git writes as an escape inside quotes. A bare tab
    // after an unquoted name, as for "read me.txt", is a terminator git adds because of the space
    // and is not part of the path.
    repo.write("tab\t", "tabbed\n");
    repo.commit();
    const std::string text = repo.show();
    ASSERT_NE(text.find("\"b/caf\\351.txt\""), std::string::npos) << text;
    ASSERT_NE(text.find("+++ b/read me.txt\t\n"), std::string::npos) << text;
    auto files = prepare(text);
    std::vector<std::string> paths;
    for (const auto& f : files) paths.push_back(f.NewPath + "|" + f.OldPath);
    // The order is by byte value, which puts the name starting with 0xc3 after the ASCII ones.
    EXPECT_EQ(paths, (std::vector<std::string>{"caf\xe9.txt|caf\xe9.txt", "read me.txt|read me.txt",
                                               "tab\t|tab\t",
                                               "\xc3\xa9t\xc3\xa9.txt|\xc3\xa9t\xc3\xa9.txt"}));
}

TEST(DiffModel, CarriageReturnsAndHighlighting) {
    WorkRepo repo;
    repo.write("end.c", "int a;\r\nint b;\r\n");
    repo.write("mid.c", "int a; /* x\rx */\nint b;\n");
    repo.commit();
    auto files = prepare(repo.show());
    ASSERT_EQ(files.size(), 2u);
    const std::string marker = R"(<span class="diff-ctrl">^M</span>)";
    const auto& end = files[0].Hunks.at(0).Rows;
    ASSERT_EQ(end.size(), 2u);
    // Highlighted, then the marker for the stripped CR.
    EXPECT_NE(end[0].HTML.Str().find("ch-"), std::string::npos) << end[0].HTML.Str();
    EXPECT_TRUE(end[0].HTML.Str().ends_with(marker)) << end[0].HTML.Str();
    const auto& mid = files[1].Hunks.at(0).Rows;
    ASSERT_EQ(mid.size(), 2u);
    // A CR inside a line turns highlighting off for the hunk and shows in place.
    EXPECT_EQ(mid[0].HTML.Str(), "int a; /* x" + marker + "x */");
    EXPECT_EQ(mid[1].HTML.Str(), "int b;");

    // One byte over the inline limit: escaped, not highlighted.
    const int64_t bytes = 14;  // "int a;\r" and "int b;\r"
    // Each of the two lines counts seven bytes including its CR but not its line feed, so a limit
    // of 13 is one short. The next call shows that a total equal to the limit is still
    // highlighted.
    auto plain = prepare(repo.show(), {}, bytes - 1);
    EXPECT_EQ(plain[0].Hunks[0].Rows[0].HTML.Str(), "int a;" + marker);
    auto highlighted = prepare(repo.show(), {}, bytes);
    EXPECT_NE(highlighted[0].Hunks[0].Rows[0].HTML.Str().find("ch-"), std::string::npos);
}

TEST(DiffModel, CombinedDiffHeadersStartNoHunk) {
    WorkRepo repo;
    repo.write("f.txt", "base\n");
    repo.commit("base");
    // Both branches rewrite the only line of the same file, so merging them has to conflict.
    repo.git({"checkout", "-q", "-b", "side"});
    repo.write("f.txt", "side\n");
    repo.commit("side");
    repo.git({"checkout", "-q", "main"});
    repo.write("f.txt", "main\n");
    repo.commit("main");
    // A conflicting merge, resolved by hand.
    EXPECT_NE(repo.run({"merge", "-q", "side"}).status, 0);
    // The resolution differs from both parents, which --cc requires before it shows a file.
    // Committing while the merge is still open records both parents.
    repo.write("f.txt", "merged\n");
    repo.commit("merge");
    std::string combined = repo.git({"show", "--cc", "--format=", "HEAD"});
    ASSERT_NE(combined.find("@@@ "), std::string::npos) << combined;
    // The text opens with a "diff --cc" line, and without a "diff --git" line no file is started.
    EXPECT_TRUE(prepare(combined).empty());
    // Under a "diff --git" line its "@@@" lines still open no hunk.
    std::string relabelled =
        "diff --git a/f.txt b/f.txt\n" + combined.substr(combined.find('\n') + 1);
    // Only the first line was replaced. The file is now recognised, but its three-sided rows must
    // not be counted as additions or removals.
    auto files = prepare(relabelled);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].Hunks.empty());
    EXPECT_EQ(files[0].Added + files[0].Removed, 0);
}

TEST(DiffModel, FormatPatchFilesEndHunksByTheirCounts) {
    WorkRepo repo;
    repo.write("a.txt", "one\n");
    repo.commit("first");
    repo.write("a.txt", "one\ntwo\n");
    repo.commit("second");
    repo.write("b.txt", "bee\n");
    repo.write("a.txt", "one\n");
    // A message whose lines look like hunk lines.
    repo.commit("third\n\n- dropped two\n+ added bee\n context");
    // HEAD~2 selects the second and third commits, so two mails follow each other in one text.
    // They hold three file entries, with a.txt in both.
    std::string two = repo.git({"format-patch", "--stdout", "HEAD~2"});
    ASSERT_NE(two.find("\n-- \n"), std::string::npos);
    auto files = prepare(two);
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].NewPath, "a.txt");
    EXPECT_EQ(files[0].Added, 1);
    // The mail signature starts with "-- ", which looks like a deleted line. The hunk has already
    // used up its counts by then, so nothing is removed here.
    EXPECT_EQ(files[0].Removed, 0);
    EXPECT_EQ(rowsOf(files[0].Hunks.at(0)),
              (std::vector<Row>{{"context", 1, 1, "one"}, {"add", -1, 2, "two"}}));
    EXPECT_EQ(files[1].NewPath, "a.txt");
    EXPECT_EQ(files[1].Added, 0);
    EXPECT_EQ(files[1].Removed, 1);
    EXPECT_EQ(files[2].NewPath, "b.txt");
    EXPECT_EQ(files[2].Added, 1);
    EXPECT_EQ(files[2].Removed, 0);
    EXPECT_EQ(files[2].Hunks.at(0).Rows.size(), 1u);

    // Every hunk of git's own diff reads the same by counts as by the next header.
    std::string hunks =
        "diff --git a/x b/x\n--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b\n"
        "@@ -5,2 +5,0 @@ section\n-c\n-d\n";
    // A count left out of a header means one line. The first hunk therefore removes one row and
    // the second removes two, which gives the total of three.
    auto counted = prepare(hunks);
    ASSERT_EQ(counted.at(0).Hunks.size(), 2u);
    EXPECT_EQ(counted[0].Hunks[1].Header, "@@ -5,2 +5,0 @@ section");
    EXPECT_EQ(counted[0].Removed, 3);
    // A header without counts is read by the next header instead.
    auto uncounted = prepare("diff --git a/x b/x\n@@ bad @@\n+a\n-- \n2.39\n");
    // With no counts to stop at, the signature line is taken as a deletion of "- ". The line after
    // it has no diff marker and adds no row. Numbering starts at 1 on both sides because the
    // header gave no positions.
    EXPECT_EQ(uncounted.at(0).Removed, 1);
    EXPECT_EQ(rowsOf(uncounted[0].Hunks.at(0)),
              (std::vector<Row>{{"add", -1, 1, "a"}, {"del", 1, -1, "- "}}));
}

TEST(DiffModel, TextHelpers) {
    struct {
        std::string in, out;
    } unquoted[] = {
        {R"("a\tb")", "a\tb"},
        {R"("caf\303\251")", "caf\xc3\xa9"},
        {R"("\x41\u00e9\U0001F600")", "A\xc3\xa9\xf0\x9f\x98\x80"},
        {R"("\\ \" \a\b\f\n\r\v")", "\\ \" \a\b\f\n\r\v"},
        {R"("bad \q")", R"("bad \q")"},
        {R"("\400")", R"("\400")"},
        {R"("open)", R"("open)"},
        {R"("two" "parts")", R"("two" "parts")"},
        {"plain", "plain"},
    };
    // Input that is not exactly one well-formed quoted string comes back unchanged, quotes
    // included: an unknown escape, a missing end quote, two quoted parts, or octal 400, which is
    // 256 and does not fit in a byte.
    for (const auto& c : unquoted) EXPECT_EQ(unquotePath(c.in), c.out) << c.in;

    struct {
        std::string in, out;
    } gitLines[] = {
        {"diff --git a/x b/y", "y"},
        {"diff --git a/a b/c b/a b/c", "a b/c"},
        {"diff --git a/a b/c b/a b/d", "d"},
        {R"(diff --git "a/caf\303\251" "b/caf\303\251")", "caf\xc3\xa9"},
        {R"(diff --git a/x "b/tab\t")", "tab\t"},
        {"diff --git x y", ""},
    };
    // When both halves name the same path, the line is split there, giving "a b/c". When they
    // differ, as with "a b/c" and "a b/d", the text after the last " b/" is used, giving only "d".
    // A line without the prefixes gives an empty path.
    for (const auto& c : gitLines) EXPECT_EQ(diffGitNewPath(c.in), c.out) << c.in;

    // Files whose diff has no "---" and "+++" lines name themselves on the "diff --git" line
    // alone, where a path holding " b/" once lost its head.
    struct {
        std::string diff, oldPath, newPath, status;
    } headers[] = {
        {"diff --git a/Plan b/run.sh b/Plan b/run.sh\nold mode 100644\nnew mode 100755\n",
         "Plan b/run.sh", "Plan b/run.sh", "modified"},
        {"diff --git a/Plan b/x.bin b/Plan b/x.bin\nindex 1234567..89abcde 100644\n"
         "Binary files a/Plan b/x.bin and b/Plan b/x.bin differ\n",
         "Plan b/x.bin", "Plan b/x.bin", "modified"},
        {"diff --git a/a b/e.txt b/a b/e.txt\nnew file mode 100644\nindex 0000000..e69de29\n",
         "a b/e.txt", "a b/e.txt", "added"},
        {"diff --git a/a b/x b/a b/y\nsimilarity index 100%\nrename from a b/x\n"
         "rename to a b/y\n",
         "a b/x", "a b/y", "renamed"},
        {"diff --git \"a/Plan b/caf\\303\\251\" \"b/Plan b/caf\\303\\251\"\n"
         "deleted file mode 100644\nindex e69de29..0000000\n",
         "Plan b/caf\xc3\xa9", "Plan b/caf\xc3\xa9", "deleted"},
    };
    // Calls the parser directly, without highlighting. In the rename case the two halves differ,
    // so the header alone would yield "y"; the rename lines supply the full "a b/y".
    for (const auto& c : headers) {
        const auto parsed = parseDiff(c.diff);
        ASSERT_EQ(parsed.files.size(), 1u) << c.diff;
        EXPECT_EQ(parsed.files[0].OldPath, c.oldPath) << c.diff;
        EXPECT_EQ(parsed.files[0].NewPath, c.newPath) << c.diff;
        EXPECT_EQ(parsed.files[0].Status, c.status) << c.diff;
    }
    EXPECT_EQ(trimDiffPath("--- a/read me.txt\t", "--- ", "a/"), "read me.txt");
    // The prefix sits inside the quotes, so the path has to be unquoted before "b/" can be
    // removed.
    EXPECT_EQ(trimDiffPath(R"(+++ "b/caf\351")", "+++ ", "b/"), "caf\xe9");

    struct {
        std::string in, out;
    } escaped[] = {
        {"<a href=\"x\">&'", "&lt;a href=\"x\"&gt;&amp;'"},
        {std::string("\0\x1b\t\x7f", 4),
         R"(<span class="diff-ctrl">^@</span><span class="diff-ctrl">^[</span>)"
         "\t\x7f"},
        {"\xff\xc3\xa9", "\xEF\xBF\xBD\xc3\xa9"},
    };
    // Control bytes are shown in caret form, the byte plus 0x40: 0x1b becomes 0x5b, which is "[".
    // Tab and 0x7f pass through, and a byte that is invalid in UTF-8 becomes the replacement
    // character.
    for (const auto& c : escaped) {
        std::string out;
        escapeHTMLAndCtrl(out, c.in);
        EXPECT_EQ(out, c.out);
    }
}

TEST(DiffModel, PreparedDiffsAreCachedByKey) {
    Highlighter hl(524288);
    auto first = *hl.PrepareDiff(Context::Background(), "diff --git a/x b/x\n@@ -1 +1 @@\n+a\n",
                                 "commit:r:1");
    // The text differs but the key does not, and the first result is returned. Callers must
    // therefore change the key whenever the patch can change.
    auto second = *hl.PrepareDiff(Context::Background(), "diff --git a/y b/y\n", "commit:r:1");
    EXPECT_EQ(first.get(), second.get());
    // The entry counts its key as well.
    EXPECT_EQ(hl.Diffs().Bytes(), diffSize(*first) + int64_t{sizeof("commit:r:1") - 1});
    // The records count with their texts: a row of one byte holds far more than it.
    EXPECT_EQ(diffSize(*first),
              static_cast<int64_t>(sizeof(RenderedDiffFile) + 2 + sizeof(RenderedHunk) + 11 +
                                   sizeof(RenderedRow) + 1));
    // An empty key bypasses the cache, so the entry count stays at one.
    EXPECT_TRUE((*hl.PrepareDiff(Context::Background(), "", ""))->empty());
    EXPECT_EQ(hl.Diffs().Len(), 1);
}

// A diff holds at most maxDiffBytes: a file whose rows would pass it keeps none, with the
// size of its hunks for its notice, and the files after it keep theirs as far as they fit; a
// diff whose records alone would pass it keeps no file. Empty rows hold nothing but their
// records, which once went uncounted: a patch of 2 MiB held 125 MB.
TEST(DiffModel, LargeDiffsKeepWhatFits) {
    // Builds a patch for one new file whose single hunk repeats the given line. The line must
    // bring its own plus sign and line feed, since the header's count assumes one row per repeat.
    auto file = [](const std::string& path, const std::string& line, size_t lines) {
        std::string text = "diff --git a/" + path + " b/" + path + "\n--- a/" + path + "\n+++ b/" +
                           path + "\n@@ -0,0 +1," + std::to_string(lines) + " @@\n";
        for (size_t i = 0; i < lines; ++i) text += line;
        return text;
    };
    const std::string small = file("small.txt", "+x\n", 3);
    const std::string empty = file("empty.txt", "+\n", 500000);
    // Two megabytes of text, and 66 MB once escaped.
    const std::string control = file("ctrl.txt", "+" + std::string(2 << 20, '\x01') + "\n", 1);
    std::string records;
    // Each header is 19 bytes long, so the 1,900,000-byte prefix used below is exactly 100,000
    // whole headers. With half.txt in front, that makes the 100,001 expected files.
    for (int i = 0; i < 200000; ++i) records += "diff --git a/x b/x\n";
    struct {
        std::string what, text;
        bool tooLarge;
        // Its length is also the expected number of files; it is empty where the whole diff is too
        // large and keeps none.
        std::vector<bool> filesTooLarge;
    } cases[] = {
        {"empty rows", small + empty + small, false, {false, true, false}},
        {"escaping", control + small, false, {true, false}},
        {"rows, then records", empty.substr(0, empty.size() / 2) + records, true, {}},
        {"rows, then fewer records", file("half.txt", "+\n", 200000) + records.substr(0, 1900000),
         false, std::vector<bool>(100001, false)},
    };
    // The initialiser could only fill the vector with one value, so half.txt, the one file there
    // that loses its rows, is marked afterwards.
    cases[3].filesTooLarge[0] = true;
    for (const auto& c : cases) {
        Highlighter hl(524288);
        const auto files = *hl.PrepareDiff(Context::Background(), c.text, "k");
        EXPECT_EQ(files->TooLarge, c.tooLarge) << c.what;
        ASSERT_EQ(files->size(), c.filesTooLarge.size()) << c.what;
        for (size_t i = 0; i < files->size(); ++i) {
            const auto& f = (*files)[i];
            EXPECT_EQ(f.TooLarge, c.filesTooLarge[i]) << c.what << " " << i;
            if (f.TooLarge) {
                EXPECT_TRUE(f.Hunks.empty()) << c.what << " " << i;
            }
        }
        EXPECT_LE(diffSize(*files), maxDiffBytes) << c.what;
        EXPECT_EQ(hl.Diffs().Bytes(), diffSize(*files) + 1) << c.what;  // and its key, "k"
    }
    const auto kept =
        *Highlighter(524288).PrepareDiff(Context::Background(), small + empty + small, "");
    // Dropping the rows does not lose the totals: the line count and the size of the hunk text are
    // still reported. The size is 21 bytes of header line plus two bytes for each of the 500,000
    // rows, or 1,000,021.
    EXPECT_EQ((*kept)[1].Added, 500000);
    EXPECT_EQ((*kept)[1].HunkBytes, std::string_view("@@ -0,0 +1,500000 @@\n").size() + 2 * 500000);
    EXPECT_EQ(rowsOf((*kept)[2].Hunks.at(0)).back(), (Row{"add", -1, 3, "x"}));
}

// Viewers opening one patch at once wait for one highlighting and are all handed its result.
TEST(DiffModel, ConcurrentPreparesOfOneKeyShareOneResult) {
    std::string text = "diff --git a/x.json b/x.json\n@@ -0,0 +1,3000 @@\n";
    for (int i = 0; i < 3000; ++i) text += "+[\n";
    Highlighter hl(524288);
    // All eight slots exist before a thread starts, so the references the threads hold stay valid
    // and each thread writes only its own slot.
    std::vector<std::shared_ptr<const RenderedDiff>> got(8);
    std::vector<std::thread> viewers;
    for (auto& result : got) {
        viewers.emplace_back(
            [&] { result = hl.PrepareDiff(Context::Background(), text, "patch:1:v").value(); });
    }
    // Every thread must be joined before the results are read and before the vector of threads is
    // destroyed, because destroying a joinable thread ends the program.
    for (auto& viewer : viewers) viewer.join();
    for (const auto& result : got) EXPECT_EQ(result.get(), got.front().get());
    EXPECT_EQ(got.front()->front().Hunks.front().Rows.size(), 3000u);
}

}  // namespace
}  // namespace vq::highlight
