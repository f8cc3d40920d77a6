// The shared fixture repository, and the file views of its awkward files as git gives them.
#include <gtest/gtest.h>

#include "highlight/highlight.hpp"
#include "support/fixture_repo.hpp"
#include "support/process.hpp"

namespace vq::testing {
namespace {

// The repository is made once for the suite and its tests only read it, so they can run in any
// order.
class FixtureRepo : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        auto made = fixture::MakeRepo(*dir_ / "fixture.git");
        ASSERT_TRUE(made) << made.error().Message();
    }
    static void TearDownTestSuite() { delete dir_; }

    // The git directory is named explicitly, so the current directory does not matter. A nonzero
    // status is recorded as a failure with git's error text, but the output is still returned and
    // the test goes on.
    static std::string git(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"git", "--git-dir", *dir_ / "fixture.git"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto run = RunProcess(argv);
        EXPECT_EQ(run.status, 0) << run.err;
        return run.out;
    }
    static std::string blob(std::string_view path) {
        // cat-file hands over the raw bytes of the blob, with no conversion of line ends, so CRs
        // and NULs reach the highlighter as committed.
        return git({"cat-file", "blob", "main:" + std::string(path)});
    }

    static TempDir* dir_;
};

TempDir* FixtureRepo::dir_ = nullptr;

TEST_F(FixtureRepo, HistoryAndRefs) {
    EXPECT_EQ(git({"rev-list", "--count", "main"}), std::to_string(fixture::mainCommits) + "\n");
    EXPECT_EQ(git({"rev-list", "--count", "--merges", "main"}), "1\n");
    // for-each-ref sorts by ref name. An annotated tag is an object of its own and reads as tag,
    // as v1.0 does; a lightweight one such as v0.1 reads as the commit it points to.
    EXPECT_EQ(git({"for-each-ref", "--format=%(refname) %(objecttype)"}),
              "refs/heads/feature commit\nrefs/heads/main commit\nrefs/heads/topic/slash commit\n"
              "refs/tags/v0.1 commit\nrefs/tags/v1.0 tag\n");
    EXPECT_EQ(git({"symbolic-ref", "HEAD"}), "refs/heads/main\n");
    std::string tree = git({"ls-tree", "-r", "main"});
    // Git's modes tell the kinds apart: 120000 is a symbolic link, 100755 an executable file and
    // 160000 a submodule, whose entry names a commit instead of a blob.
    EXPECT_NE(tree.find("120000 blob"), std::string::npos);
    EXPECT_NE(tree.find("100755 blob"), std::string::npos);
    EXPECT_NE(tree.find("160000 commit " + std::string(fixture::submoduleCommit)),
              std::string::npos);
    // ls-tree quotes a path with bytes outside ASCII and writes them in octal: \351 is the byte
    // 0xE9, which alone is not valid UTF-8.
    EXPECT_NE(tree.find("\"names/caf\\351.txt\""), std::string::npos);
    EXPECT_NE(tree.find("names/100%.txt"), std::string::npos);
}

TEST_F(FixtureRepo, FileViews) {
    highlight::Highlighter hl(524288);
    struct Case {
        std::string_view path;
        std::string type;
        int64_t lines;
    } cases[] = {
        {fixture::bigC, "inline", fixture::bigLines},
        {fixture::bigCpp, "inline", fixture::bigLines},
        {fixture::png, "media", 0},
        {fixture::nulAt7999, "binary", 0},
        {fixture::nulAt8000, "inline", 1},
        {fixture::crlf, "inline", 3},
        {fixture::loneCR, "inline", 1},
        {fixture::emptyFile, "inline", 1},
        {fixture::longLine, "inline", 1},
        {fixture::readme, "inline", 0},
    };
    for (const Case& c : cases) {
        std::string content = blob(c.path);
        auto view = *hl.ServeFile(Context::Background(), content, c.path, "");
        EXPECT_EQ(view.Type, c.type) << c.path;
        // A count of 0 skips the check, so the readme is held to its type alone, whatever its
        // length.
        if (c.lines > 0) {
            EXPECT_EQ(view.Lines, c.lines) << c.path;
        }
    }
    std::string table =
        hl.ServeFile(Context::Background(), blob(fixture::bigCpp), "big.cpp", "")->HTML.Str();
    EXPECT_NE(table.find(R"(<tr id="L5000">)"), std::string::npos);
    EXPECT_NE(table.find(R"(<span class="ch-k">template</span>)"), std::string::npos);
    EXPECT_EQ(table.find(R"(<tr id="L5001">)"), std::string::npos);
    // Lone CRs end rows, though they end no line, and the last one ends the last row.
    std::string rows =
        hl.ServeFile(Context::Background(), blob(fixture::loneCR), "lone-cr.txt", "")->HTML.Str();
    EXPECT_NE(rows.find(R"(<tr id="L3">)"), std::string::npos);
    EXPECT_EQ(rows.find(R"(<tr id="L4">)"), std::string::npos);
}

}  // namespace
}  // namespace vq::testing
