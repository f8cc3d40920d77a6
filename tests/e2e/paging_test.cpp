// Large directories and diffs shown a page at a time, through the running binary: following a
// directory's or a patch's page links shows every entry or file once, in order, an address that
// names no page shows the first, and the list of changed files on a commit or patch page has
// one entry for each file's card, leading to it.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "db/db.hpp"
#include "support/git.hpp"
#include "support/http_client.hpp"
#include "support/passwords.hpp"
#include "support/paths.hpp"
#include "support/server.hpp"
#include "support/text.hpp"

namespace vq {
namespace {

using testing::Answer;
using testing::Between;
using testing::CookieClient;
using testing::Fetch;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::MustGit;
using testing::ServerProcess;
using testing::TempDir;

class Paging : public ::testing::Test {
protected:
    void SetUp() override {
        data = dir / "data";
        auto init = testing::InitDataDir(data);
        ASSERT_EQ(init.status, 0) << init.err;
        work = dir / "work";
        MustGit({"init", "-q", "--initial-branch=main", work});
        testing::CommitFiles(work, {{"start.txt", "start\n"}}, "Start");
        MustGit({"clone", "-q", "--bare", work, data + "/repos/proj.git"});
        MustGit({"-C", work, "remote", "add", "origin", data + "/repos/proj.git"});
        auto opened = db::Open(data + "/vellumquire.db");
        ASSERT_TRUE(opened) << opened.error().Message();
        const Context bg = Context::Background();
        ASSERT_TRUE((*opened)->Exec(bg,
                                    "INSERT INTO repositories (name, is_private, created_at) "
                                    "VALUES ('proj', 0, '2026-01-01T00:00:00.000Z')"));
        ASSERT_TRUE((*opened)->CreateUser(bg, "alice",
                                          testing::CheapPasswordHash(testing::kAdminPassword),
                                          db::NowISO(), false, std::nullopt));
        opened->reset();
        server = std::make_unique<ServerProcess>(
            testing::Binary(),
            testing::ServeOptions{.env = {{"DATA_DIR", data}, {"RATE_LIMIT_DISABLED", "1"}}});
        ASSERT_TRUE(server->Ready()) << server->Err();
        alice = std::make_unique<CookieClient>(server->URL(""));
        auto login =
            alice->Post("/login", {{"username", "alice"}, {"password", testing::kAdminPassword}});
        ASSERT_EQ(login.status, 302) << login.body;
    }

    // Commits the work tree as it is and pushes it; the commit's id.
    std::string push(const std::string& message) {
        MustGit({"-C", work, "add", "-A"});
        MustGit({"-C", work, "commit", "-q", "-m", message});
        MustGit({"-C", work, "push", "-q", "origin", "main"});
        return MustGit({"-C", work, "rev-parse", "HEAD"});
    }

    // Alice's upload of a mailed patch of these diffs; the patch's page.
    std::string upload(const std::string& diffs) {
        const std::string file = dir / "upload.patch";
        testing::WriteFile(
            file,
            "From 0000000000000000000000000000000000000000 Mon Sep 17 00:00:00 2001\n"
            "From: Alice Liddell <alice@example.org>\n"
            "Date: Wed, 31 Jan 2024 13:05:09 +0000\n"
            "Subject: [PATCH] Files\n\n---\n" +
                diffs);
        auto made = alice->Get("/proj/patches", {"-F", "title=Files", "-F", "patch_file=@" + file});
        EXPECT_EQ(made.status, 302) << made.body;
        return made.Header("location");
    }

    Answer get(const std::string& path) {
        Answer answer = Fetch({"--max-time", "120", server->URL(path)});
        EXPECT_EQ(answer.status, 200) << path;
        return answer;
    }

    TempDir dir;
    std::string data;
    std::string work;
    std::unique_ptr<ServerProcess> server;
    std::unique_ptr<CookieClient> alice;
};

// The names of a directory page's rows, as their links show them.
std::vector<std::string> rowNames(const std::string& page) {
    std::vector<std::string> names;
    const std::string table = Between(page, R"(<table class="file-tree">)", "</table>");
    for (size_t at = 0;
         (at = table.find(R"(<td class="file-name"><a href=")", at)) != table.npos;) {
        at = table.find('>', table.find('"', at + 31)) + 1;
        std::string name = table.substr(at, table.find("</a>", at) - at);
        if (name == "..") continue;
        for (size_t amp; (amp = name.find("&amp;")) != name.npos;) name.replace(amp, 5, "&");
        names.push_back(name);
    }
    return names;
}

// A directory of 1,010 entries: two pages, directories first and each group in its order
// (names equal but for case lower-case first), whichever page is asked for. The README is
// found on the second page's part of the listing and shown on every page.
TEST_F(Paging, DirectoryPagesShowEveryEntryOnceInOrder) {
    std::map<std::string, std::string> files = {
        {"Beta dir/x", "x\n"},          {"sub/y", "y\n"},      {"a b.txt", "space\n"},
        {"x&y.txt", "amp\n"},           {"readme", "plain\n"}, {"Readme", "title\n"},
        {"README.md", "# The README\n"}};
    for (int i = 0; i < 1003; ++i) files[fmt::format("f{:04}", i)] = "";
    MustGit({"-C", work, "rm", "-q", "start.txt"});
    testing::CommitFiles(work, files, "Many files");
    MustGit({"-C", work, "push", "-q", "origin", "main"});

    std::vector<std::string> want = {"Beta dir", "sub", "a b.txt"};
    for (int i = 0; i < 1003; ++i) want.push_back(fmt::format("f{:04}", i));
    for (const char* name : {"readme", "Readme", "README.md", "x&y.txt"}) want.push_back(name);

    for (const std::string first : {"/proj/tree/main", "/proj"}) {
        std::vector<std::string> shown;
        std::string path = first;
        std::vector<std::string> pages;
        for (; !path.empty() && pages.size() < 3; path = testing::NextPage(pages.back())) {
            pages.push_back(get(path).body);
            const auto names = rowNames(pages.back());
            shown.insert(shown.end(), names.begin(), names.end());
            EXPECT_THAT(pages.back(), HasSubstr("<h1>The README</h1>")) << path;
        }
        EXPECT_EQ(shown, want) << first;
        ASSERT_EQ(pages.size(), 2u) << first;
        EXPECT_THAT(pages[0], HasSubstr(R"(<span class="pagination-info">1–1000 of 1010 entries)"));
        EXPECT_THAT(pages[0], HasSubstr(R"(<a href=")" + first +
                                        R"(?from=f0997" class="pagination-btn">Next →</a>)"));
        EXPECT_THAT(pages[1],
                    HasSubstr(R"(<span class="pagination-info">1001–1010 of 1010 entries)"));
        EXPECT_THAT(pages[1], HasSubstr(R"(<a href=")" + first +
                                        R"(" class="pagination-btn">← Previous</a>)"));
        // Names that take escaping lead to their pages too; a name no entry has, or none,
        // gives the first page.
        EXPECT_EQ(rowNames(get(first + "?from=x%26y.txt").body),
                  std::vector<std::string>{"x&y.txt"});
        EXPECT_EQ(rowNames(get(first + "?from=a%20b.txt").body).front(), "a b.txt");
        for (const std::string query : {"?from=nothing", "?from=", "?from=F0997", "?from=..%2Fx"}) {
            EXPECT_EQ(rowNames(get(first + query).body), rowNames(pages[0])) << query;
        }
    }
}

// A ref of 30,000 "^0" is written three bytes a "^" in every link: a directory's page counts
// its links as written, so it stays within its bound and the next pages hold the rest.
TEST_F(Paging, ALongRefIsCountedAsItsLinksWriteIt) {
    std::map<std::string, std::string> files;
    for (int i = 0; i < 12; ++i) files[fmt::format("f{:02}", i)] = "";
    testing::CommitFiles(work, files, "Files");
    MustGit({"-C", work, "push", "-q", "origin", "main"});
    std::string ref = "main";
    for (int i = 0; i < 30000; ++i) ref += "^0";
    const size_t escapedRef = ref.size() + 2 * 30000;
    std::vector<std::string> shown;
    int pages = 0;
    for (std::string path = "/proj/tree/" + ref; !path.empty() && pages < 13; ++pages) {
        const Answer page = get(path);
        // The listing's bound, and the copies of the ref in the page around it (the tabs, the
        // page links above and below the table).
        EXPECT_LE(page.body.size(), (512 << 10) + 6 * escapedRef) << pages;
        const auto names = rowNames(page.body);
        EXPECT_FALSE(names.empty()) << pages;
        shown.insert(shown.end(), names.begin(), names.end());
        path = testing::NextPage(page.body);
    }
    std::vector<std::string> want = {"start.txt"};
    for (const auto& [name, content] : files) want.push_back(name);
    std::ranges::sort(want);
    EXPECT_EQ(shown, want);
    EXPECT_GT(pages, 1);
}

// A patch of 305 new files: two pages of its Changes tab, the cards in the patch's order and
// the list of changed files naming that page's files; a page past the last or no page number
// shows the first, and the statistics are always the whole patch's.
TEST_F(Paging, PatchPagesShowEveryFileOnceInOrder) {
    std::string diffs;
    std::vector<std::string> want;
    for (int i = 0; i < 305; ++i) {
        const std::string path = i == 7 ? "m/a b&c" : fmt::format("m/f{:03}", 304 - i);
        want.push_back(path);
        diffs += "diff --git a/" + path + " b/" + path +
                 "\nnew file mode 100644\nindex 0000000..e69de29\n";
    }
    const std::string patch = upload(diffs);
    std::vector<std::string> shown;
    std::vector<std::string> pages;
    for (std::string path = patch + "?tab=changes"; !path.empty() && pages.size() < 3;
         path = testing::NextPage(pages.back())) {
        for (size_t amp; (amp = path.find("&amp;")) != path.npos;) path.replace(amp, 5, "&");
        pages.push_back(get(path).body);
        const auto cards = testing::DiffCards(pages.back());
        auto entries = testing::DiffEntries(pages.back());
        auto sorted = cards;
        std::ranges::sort(sorted);
        std::ranges::sort(entries);
        EXPECT_EQ(entries, sorted) << path;
        for (const auto& [id, path] : cards) shown.push_back(path);
        EXPECT_THAT(pages.back(), HasSubstr(">305 files changed<"));
    }
    for (auto& path : shown) {
        for (size_t amp; (amp = path.find("&amp;")) != path.npos;) path.replace(amp, 5, "&");
    }
    EXPECT_EQ(shown, want);
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_THAT(pages[0], HasSubstr("<span>Files changed (1–300 of 305)</span>"));
    EXPECT_THAT(pages[1], HasSubstr("<span>Files changed (301–305 of 305)</span>"));
    EXPECT_THAT(pages[1],
                HasSubstr(R"(<a href=")" + patch +
                          R"(?tab=changes&amp;page=1" class="pagination-btn">← Previous)"));
    const auto first = testing::DiffCards(pages[0]);
    for (const std::string query : {"&page=3", "&page=0", "&page=x", "&page="}) {
        EXPECT_EQ(testing::DiffCards(get(patch + "?tab=changes" + query).body), first) << query;
    }
    // The conversation tab counts every file.
    EXPECT_THAT(get(patch).body, HasSubstr(R"(Changes <span class="tab-count">305</span>)"));
}

// Files and directories of one name, and paths of one anchor, on a commit page and a patch's
// Changes tab: as many entries as cards, each leading to its own card.
TEST_F(Paging, EveryChangedFileHasItsOwnEntry) {
    testing::CommitFiles(
        work, {{"docs", "docs\n"}, {"index.md", "one\n"}, {"lib/a.c", "a\n"}, {"lib/b.c", "b\n"}},
        "Files");
    MustGit({"-C", work, "rm", "-q", "docs"});
    std::filesystem::create_directory(work + "/docs");
    testing::WriteFile(work + "/docs/index.md", "the index\n");
    testing::WriteFile(work + "/index.md", "two\n");
    const std::string fileToDirectory = push("A file becomes a directory");
    MustGit({"-C", work, "rm", "-q", "-r", "lib"});
    testing::WriteFile(work + "/lib", "lib\n");
    const std::string directoryToFile = push("A directory becomes a file");
    testing::WriteFile(work + "/a.b", "dot\n");
    testing::WriteFile(work + "/a-b", "dash\n");
    const std::string oneAnchor = push("Two paths of one anchor");
    const std::string patch = upload(
        "diff --git a/docs b/docs\ndeleted file mode 100644\nindex 0000000..e69de29\n"
        "diff --git a/docs/index.md b/docs/index.md\nnew file mode 100644\n"
        "index 0000000..e69de29\n"
        "diff --git a/index.md b/index.md\nindex 5626abf..f719efd 100644\n--- a/index.md\n"
        "+++ b/index.md\n@@ -1 +1 @@\n-one\n+two\n");

    const struct {
        std::string page;
        testing::DiffItems cards;
    } cases[] = {
        {"/proj/commit/" + fileToDirectory,
         {{"diff-docs", "docs"},
          {"diff-docs-index-md", "docs/index.md"},
          {"diff-index-md", "index.md"}}},
        {"/proj/commit/" + directoryToFile,
         {{"diff-lib", "lib"}, {"diff-lib-a-c", "lib/a.c"}, {"diff-lib-b-c", "lib/b.c"}}},
        {"/proj/commit/" + oneAnchor, {{"diff-a-b", "a-b"}, {"diff-a-b-2", "a.b"}}},
        {patch + "?tab=changes",
         {{"diff-docs", "docs"},
          {"diff-docs-index-md", "docs/index.md"},
          {"diff-index-md", "index.md"}}},
    };
    for (const auto& c : cases) {
        const std::string page = get(c.page).body;
        EXPECT_EQ(testing::DiffCards(page), c.cards) << c.page;
        auto entries = testing::DiffEntries(page);
        auto cards = c.cards;
        std::ranges::sort(entries);
        std::ranges::sort(cards);
        EXPECT_EQ(entries, cards) << c.page;
    }
}

// Paths holding " b/" in files whose diff has no "---" and "+++" lines (a mode change, a binary,
// an empty file), on a commit page and a patch's Changes tab: each card, anchor and link names
// the whole path, where they once named only what followed its " b/".
TEST_F(Paging, PathsHoldingBSlashKeepTheirHead) {
    testing::CommitFiles(work, {{"Plan b/run.sh", "echo\n"}, {"Plan b/x.bin", "\x01\x02"}},
                         "Plans");
    std::filesystem::permissions(work + "/Plan b/run.sh", std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::add);
    testing::WriteFile(work + "/Plan b/x.bin", std::string("\x03\0\x04", 3));
    std::filesystem::create_directory(work + "/a b");
    testing::WriteFile(work + "/a b/e.txt", "");
    const std::string commit = push("Plans change");
    const std::string patch = upload(
        "diff --git a/Plan b/run.sh b/Plan b/run.sh\nold mode 100755\nnew mode 100644\n"
        "diff --git a/a b/e.txt b/a b/e.txt\ndeleted file mode 100644\nindex e69de29..0000000\n");

    const struct {
        std::string page;
        testing::DiffItems cards;
        std::string link;
    } cases[] = {
        {"/proj/commit/" + commit,
         {{"diff-Plan-b-run-sh", "Plan b/run.sh"},
          {"diff-Plan-b-x-bin", "Plan b/x.bin"},
          {"diff-a-b-e-txt", "a b/e.txt"}},
         "/proj/blob/" + commit + "/Plan%20b/x.bin"},
        {patch + "?tab=changes",
         {{"diff-Plan-b-run-sh", "Plan b/run.sh"}, {"diff-a-b-e-txt", "a b/e.txt"}},
         "/proj/blob/main/Plan%20b/run.sh"},
    };
    for (const auto& c : cases) {
        const std::string page = get(c.page).body;
        EXPECT_EQ(testing::DiffCards(page), c.cards) << c.page;
        EXPECT_THAT(page, HasSubstr("href=\"" + c.link + "\"")) << c.page;
        EXPECT_THAT(page, Not(HasSubstr("/blob/main/run.sh"))) << c.page;
    }
}

}  // namespace
}  // namespace vq
