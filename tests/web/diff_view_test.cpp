// The diff section built from prepared files, as the commit and patch pages show it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "support/text.hpp"
#include "web/views/commits.hpp"
#include "web/views/diff.hpp"

namespace vq::web::views {
namespace {

using highlight::RenderedDiff;
using highlight::RenderedDiffFile;
using highlight::RenderedHunk;
using highlight::RenderedRow;
using ::testing::HasSubstr;
using ::testing::Not;

RenderedDiffFile file(std::string path, std::string status = "modified", int64_t added = 0,
                      int64_t removed = 0) {
    RenderedDiffFile f;
    f.OldPath = f.NewPath = std::move(path);
    f.Status = std::move(status);
    f.Added = added;
    f.Removed = removed;
    return f;
}

db::Repo repo() {
    db::Repo r;
    r.Name = "r";
    r.DefaultBranch = "main";
    return r;
}

std::string renderDiff(const RenderedDiff& files, std::string_view commit = "0123456789abcdef",
                       int64_t page = 1) {
    html::Builder b;
    DiffView(b, files, repo(), commit, ShortID(commit), page, "/r/commit/c?page=");
    return b.Take();
}

size_t find(const std::string& text, const std::string& piece) {
    auto at = text.find(piece);
    EXPECT_NE(at, std::string::npos) << piece;
    return at;
}

TEST(DiffView, EmptyAndStatistics) {
    EXPECT_EQ(renderDiff({}), R"x(<p class="text-muted" style="margin-top: var(--space-6)">)x"
                              "Empty diff or no diff available.</p>");
    struct {
        RenderedDiff files;
        std::string text;
    } cases[] = {
        {{file("a", "added", 1)}, "1 file changed, 1 insertion(+)"},
        {{file("a"), file("b")}, "2 files changed"},
        {{file("a", "modified", 10, 1), file("b", "modified", 2), file("c")},
         "3 files changed, 12 insertions(+), 1 deletion(-)"},
    };
    for (const auto& c : cases) {
        auto out = renderDiff(c.files);
        EXPECT_THAT(out,
                    HasSubstr(R"(<div class="commit-stats-bar"><span class="commit-stats-text">)" +
                              c.text + "</span></div>"));
        EXPECT_THAT(
            out, HasSubstr("<span>Files changed (" + std::to_string(c.files.size()) + ")</span>"));
    }
}

TEST(DiffView, TreeOrderAndAnchors) {
    auto out = renderDiff({file("z.txt"), file("a/b.txt"), file("m.txt"), file("a/c/d.txt")});
    // Directories first, then files, each kind in the order of the diff.
    auto a = find(out, "<span>a/</span>");
    auto c = find(out, "<span>c/</span>");
    auto d = find(out, R"(<span class="file-nav-name">d.txt</span>)");
    auto b = find(out, R"(<span class="file-nav-name">b.txt</span>)");
    auto z = find(out, R"(<span class="file-nav-name">z.txt</span>)");
    auto m = find(out, R"(<span class="file-nav-name">m.txt</span>)");
    EXPECT_LT(a, c);
    EXPECT_LT(c, d);
    EXPECT_LT(d, b);
    EXPECT_LT(b, z);
    EXPECT_LT(z, m);
    EXPECT_THAT(out,
                HasSubstr(R"(<a href="#diff-a-c-d-txt" class="file-nav-item" title="a/c/d.txt">)"));
    // The cards keep the order of the diff.
    EXPECT_LT(find(out, R"(id="diff-z-txt")"), find(out, R"(id="diff-a-b-txt")"));

    EXPECT_EQ(slugify("docs/read me.md"), "docs-read-me-md");
    EXPECT_EQ(slugify("\xc3\xa9.txt"), "--txt");
    EXPECT_EQ(slugify("\xff"
                      "a"),
              "-a");
}

// A file and a directory of one name, and paths of one slug: the list has one entry per card,
// leading to that card; the first file of a slug keeps the plain anchor and each later one
// takes the next free suffix.
TEST(DiffView, EveryCardHasItsOwnEntry) {
    struct {
        RenderedDiff files;
        vq::testing::DiffItems anchors;
    } cases[] = {
        {{file("docs", "deleted"), file("docs/index.md", "added"), file("index.md")},
         {{"diff-docs", "docs"},
          {"diff-docs-index-md", "docs/index.md"},
          {"diff-index-md", "index.md"}}},
        {{file("lib/a.c", "deleted"), file("lib/b.c", "deleted"), file("lib", "added")},
         {{"diff-lib-a-c", "lib/a.c"}, {"diff-lib-b-c", "lib/b.c"}, {"diff-lib", "lib"}}},
        {{file("a-b"), file("a/b"), file("a.b"), file("a-b-2")},
         {{"diff-a-b", "a-b"},
          {"diff-a-b-2", "a/b"},
          {"diff-a-b-3", "a.b"},
          {"diff-a-b-2-2", "a-b-2"}}},
        {{file("same"), file("same")}, {{"diff-same", "same"}, {"diff-same-2", "same"}}},
    };
    for (const auto& c : cases) {
        const std::string out = renderDiff(c.files);
        EXPECT_EQ(vq::testing::DiffCards(out), c.anchors);
        // The list puts directories first.
        auto entries = vq::testing::DiffEntries(out);
        auto anchors = c.anchors;
        std::ranges::sort(entries);
        std::ranges::sort(anchors);
        EXPECT_EQ(entries, anchors);
    }
}

// A path from an upload may be tens of thousands of directories deep: the tree nests a few
// dozen of them and lists the rest of the path as one entry, and building, drawing and
// freeing it take no stack per level. Each deep file's card takes a page of its own.
TEST(DiffView, DeepPathsNestAFewDozenLevels) {
    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += "a/";
    const RenderedDiff files{file(deep + "x.txt", "added", 1), file(deep + "y.txt", "added", 1),
                             file("a/top.txt"), file("a/a/x")};
    const std::string rest = deep.substr(64);
    for (int page = 1; page <= 2; ++page) {
        const std::string out = renderDiff(files, "0123456789abcdef", page);
        auto count = [&](const std::string& piece) {
            size_t n = 0;
            for (auto at = out.find(piece); at != std::string::npos; at = out.find(piece, at + 1))
                ++n;
            return n;
        };
        EXPECT_EQ(count(R"(<li class="file-nav-dir">)"), 32u);
        EXPECT_EQ(count("<ul "), 33u);
        EXPECT_EQ(count("</ul>"), 33u);
        // The deep file sits in the 32nd directory, named by the rest of its path.
        EXPECT_THAT(out, HasSubstr(R"(<span class="file-nav-name">)" + rest +
                                   (page == 1 ? "x.txt" : "y.txt") + "</span>"));
        // Each path's text shows a bounded number of times: the page grows with the paths.
        EXPECT_LT(out.size(), 20 * deep.size());
    }
    // The shallow files beside the directories, on the page after.
    const std::string out = renderDiff(files, "0123456789abcdef", 3);
    EXPECT_THAT(out, HasSubstr(R"(<span class="file-nav-name">top.txt</span>)"));
    EXPECT_THAT(out, HasSubstr(R"(<span class="file-nav-name">x</span>)"));
}

TEST(DiffView, CardsBadgesAndLinks) {
    RenderedDiffFile renamed = file("new.txt", "renamed");
    renamed.OldPath = "old.txt";
    RenderedDiffFile same = file("same.txt", "renamed");
    RenderedDiffFile copied = file("copy.txt", "copied");
    copied.OldPath = "orig.txt";
    RenderedDiffFile binary = file("img.png", "modified");
    binary.IsBinary = true;
    binary.BinaryFrom = 10;
    binary.BinaryTo = 20;
    binary.HasBinarySize = true;
    binary.Hunks.push_back({"@@ -1 +1 @@", {{"add", -1, 1, html::TrustedHTML("HIDDEN")}}});
    RenderedDiffFile unsized = file("blob.bin");
    unsized.IsBinary = true;
    auto out = renderDiff({renamed, same, copied, binary, unsized,
                           file("gone.txt", "deleted", 0, 3), file("docs/read me.md")});

    EXPECT_THAT(out, HasSubstr(R"(<span class="diff-rename-arrow">← old.txt</span>)"));
    EXPECT_EQ(out.find("← same.txt"), std::string::npos);
    EXPECT_EQ(out.find("← orig.txt"), std::string::npos);
    EXPECT_THAT(out, HasSubstr(R"(<span class="diff-status-badge diff-status-copied">C</span>)"));
    EXPECT_THAT(out, HasSubstr(R"(<span class="file-nav-status file-status-renamed">R</span>)"));
    EXPECT_THAT(
        out,
        HasSubstr(
            R"(<span class="diff-stat-binary">Bin <span class="diff-stat-del">10</span> → <span class="diff-stat-add">20</span> bytes</span>)"));
    EXPECT_THAT(
        out,
        HasSubstr(
            R"(<span class="nav-binary"><span class="nav-del">10</span> → <span class="nav-add">20</span></span>)"));
    EXPECT_THAT(out, HasSubstr(R"(<span class="diff-stat-binary">Binary</span>)"));
    EXPECT_THAT(out, HasSubstr(R"(<span class="nav-binary">Bin</span>)"));
    EXPECT_THAT(out, Not(HasSubstr("HIDDEN")));  // binary hunks stay hidden
    EXPECT_THAT(out, HasSubstr("Binary file — not shown"));
    EXPECT_THAT(out, HasSubstr(R"(<div class="diff-binary-notice">No textual changes.</div>)"));
    EXPECT_THAT(out, HasSubstr(R"(<span class="diff-stat-del">-3</span></div></summary>)"));
    EXPECT_THAT(
        out,
        HasSubstr(
            R"(<a class="btn btn-xs btn-secondary" href="/r/blob/0123456789abcdef/docs/read%20me.md" title="View file at 0123456)"
            R"(">@ 0123456</a><a class="btn btn-xs btn-secondary" href="/r/blob/main/docs/read%20me.md" title="View file at main">@ main</a>)"));

    // The patch pages: no commit, so only the default branch's link.
    auto patch = renderDiff({file("a.txt", "modified", 1), file("gone.txt", "deleted")}, "");
    EXPECT_EQ(patch.find("View file at 0"), std::string::npos);
    EXPECT_THAT(patch, HasSubstr(R"(href="/r/blob/main/a.txt")"));
    EXPECT_EQ(patch.find("/r/blob/main/gone.txt"), std::string::npos);
}

TEST(DiffView, RowsAndLineNumberWidth) {
    RenderedDiffFile f = file("x.go", "modified", 1, 1);
    f.Hunks.push_back({"@@ -9998,2 +9998,2 @@ <func>",
                       {{"context", 9998, 99999, html::TrustedHTML("<b>ctx</b>")},
                        {"del", 9999, -1, html::TrustedHTML("old")},
                        {"add", -1, 10000, html::TrustedHTML("new")}}});
    auto out = renderDiff({f});
    EXPECT_THAT(out, HasSubstr(R"(<div class="diff-file-body" style="--ln-digits:5">)"));
    EXPECT_THAT(
        out,
        HasSubstr(R"(<div class="diff-hunk-header">@@ -9998,2 +9998,2 @@ &lt;func&gt;</div>)"));
    EXPECT_THAT(
        out,
        HasSubstr(
            R"(<div class="diff-row diff-row-context"><span class="diff-ln" data-old="9998" data-new="99999"></span><span class="diff-code"><b>ctx</b></span></div>)"));
    EXPECT_THAT(
        out,
        HasSubstr(
            R"(<div class="diff-row diff-row-del"><span class="diff-ln" data-old="9999"></span>)"));
    EXPECT_THAT(
        out,
        HasSubstr(
            R"(<div class="diff-row diff-row-add"><span class="diff-ln" data-new="10000"></span>)"));
}

// Pages hold diffPageFiles files or diffPageBytes, whichever comes first, and following their
// links shows every file once, in the diff's order; a page number that names no page shows the
// first. The statistics are always the whole diff's.
TEST(DiffView, PagesShowEveryFileOnceInOrder) {
    // Files with about 1.5 MiB of rows each: two to a page.
    RenderedDiffFile rows = file("rows", "modified", 10000);
    rows.Hunks.push_back({"@@ -1 +1 @@", {}});
    for (int64_t i = 1; i <= 10000; ++i) {
        rows.Hunks[0].Rows.push_back({"add", -1, i, html::TrustedHTML(std::string(20, 'x'))});
    }
    struct {
        std::string what;
        RenderedDiff files;
        size_t pages;
        std::string stats;
    } cases[] = {
        {"files", RenderedDiff(700, file("f", "added", 1)), 3,
         "700 files changed, 700 insertions(+)"},
        {"rows", RenderedDiff(7, rows), 4, "7 files changed, 70000 insertions(+)"},
    };
    for (auto& c : cases) {
        for (size_t i = 0; i < c.files.size(); ++i) {
            c.files[i].NewPath = c.files[i].OldPath = "f" + std::to_string(i);
        }
        std::vector<std::string> shown;
        std::string address = "/r/commit/c?page=1";
        size_t pages = 0;
        for (; !address.empty(); ++pages) {
            ASSERT_LT(pages, c.pages) << c.what;
            const std::string out =
                renderDiff(c.files, "0123456789abcdef", std::stoll(address.substr(17)));
            EXPECT_LE(out.size(), static_cast<size_t>(diffPageBytes)) << c.what;
            EXPECT_THAT(out, HasSubstr(">" + c.stats + "<")) << c.what;
            EXPECT_THAT(out, Not(HasSubstr("File too large"))) << c.what;
            for (const auto& [id, path] : vq::testing::DiffCards(out)) shown.push_back(path);
            address = vq::testing::NextPage(out);
        }
        EXPECT_EQ(pages, c.pages) << c.what;
        std::vector<std::string> paths;
        for (const auto& f : c.files) paths.push_back(f.NewPath);
        EXPECT_EQ(shown, paths) << c.what;
    }
    const RenderedDiff many(700, file("f"));
    const std::string first = renderDiff(many);
    EXPECT_THAT(first, HasSubstr(R"(<span class="pagination-info">Files 1–300 of 700</span>)"));
    EXPECT_THAT(first, HasSubstr("<span>Files changed (1–300 of 700)</span>"));
    EXPECT_THAT(first, HasSubstr(R"(href="/r/commit/c?page=2" class="pagination-btn">Next →)"));
    EXPECT_THAT(first, Not(HasSubstr("Previous")));
    for (int64_t page : {0, -1, 4, 99})
        EXPECT_EQ(renderDiff(many, "0123456789abcdef", page), first);
    const std::string last = renderDiff(many, "0123456789abcdef", 3);
    EXPECT_THAT(last, HasSubstr(R"(<span class="pagination-info">Files 601–700 of 700</span>)"));
    EXPECT_THAT(last, HasSubstr(R"(href="/r/commit/c?page=2" class="pagination-btn">← Previous)"));
    EXPECT_EQ(vq::testing::NextPage(last), "");
}

// A page writes at most diffPageBytes whatever it is given: rows that would pass it give way to
// a notice, and files whose cards are large take pages of their own. The cards repeat the commit
// as the address named it, and the paths escaped.
TEST(DiffView, WritesAtMostTheBound) {
    // Rows whose least markup passes a page.
    RenderedDiffFile rows = file("rows.txt");
    rows.HunkBytes = 450 << 10;
    rows.Hunks.push_back({"@@ -1 +1 @@", {}});
    for (int64_t i = 1; i <= 230000; ++i) rows.Hunks[0].Rows.push_back({"context", i, i, {}});
    RenderedDiffFile small = file("small.txt", "added", 1);
    small.Hunks.push_back({"@@ -0,0 +1 @@", {{"add", -1, 1, html::TrustedHTML("SHOWN")}}});
    RenderedDiffFile cut = file("cut.txt", "added", 9);
    cut.TooLarge = true;
    cut.HunkBytes = 3 << 20;
    RenderedDiff marked{small};
    marked.TooLarge = true;
    struct {
        std::string what;
        RenderedDiff files;
        std::string commit;
        int64_t page;
        std::vector<std::string> shows;
    } cases[] = {
        {"rows past the bound",
         {std::move(rows), small, cut},
         "main",
         1,
         {R"(<div class="diff-binary-notice">File too large to display inline (450.0 KB)</div>)",
          "SHOWN",
          R"(<div class="diff-binary-notice">File too large to display inline (3.0 MB)</div>)",
          "3 files changed, 10 insertions(+)"}},
        {"a long commit in every link",
         {small, small},
         std::string(1 << 20, 'c'),
         2,
         {"SHOWN", "Files 2–2 of 2"}},
        {"escaped paths",
         RenderedDiff(40000, file(std::string(100, '"') + "/" + std::string(100, '&'))),
         "",
         133,
         {"Files 39601–39900 of 40000"}},
        {"too large when prepared",
         marked,
         "main",
         1,
         {R"(<div class="file-download-notice"><p>Diff is too large to render inline (over 32.0 )"
          "MB). Browse individual files in the tree.</p></div>"}},
    };
    for (const auto& c : cases) {
        const std::string out = renderDiff(c.files, c.commit, c.page);
        EXPECT_LE(out.size(), static_cast<size_t>(diffPageBytes)) << c.what;
        for (const auto& piece : c.shows) {
            EXPECT_NE(out.find(piece), std::string::npos) << c.what << ": " << piece;
        }
    }
}

TEST(CommitViews, SignatureBadges) {
    struct {
        std::string status, html;
    } cases[] = {
        {"good", R"(<span class="sig-badge verified">verified</span>)"},
        {"bad",
         R"(<span class="sig-badge bad" title="Signature is invalid or its key is revoked">bad signature</span>)"},
        {"unverified",
         R"(<span class="sig-badge unverified" title="Signature could not be verified">unverified</span>)"},
        {"none", ""},
        {"other", ""},
    };
    for (const auto& c : cases) {
        html::Builder b;
        sigBadge(b, c.status);
        EXPECT_EQ(b.Take(), c.html) << c.status;
    }
}

}  // namespace
}  // namespace vq::web::views
