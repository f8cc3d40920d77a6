// Pages whose cost a user sets with what they upload, through the running binary: a patch that
// adds a file fifteen thousand directories deep, and one that adds a JSON file of 250,000
// nested brackets. While such pages are drawn the server keeps answering /health and its memory,
// with its children's, stays within bounds; every page answers.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "db/db.hpp"
#include "support/git.hpp"
#include "support/http_client.hpp"
#include "support/passwords.hpp"
#include "support/paths.hpp"
#include "support/server.hpp"
#include "support/text.hpp"
#include "support/watch.hpp"

namespace vq {
namespace {

using testing::Answer;
using testing::CookieClient;
using testing::Count;
using testing::Fetch;
using testing::MustGit;
using testing::ServerProcess;
using testing::TempDir;

std::string patchAdding(const std::string& path, const std::string& lines, size_t count) {
    return "From 0000000000000000000000000000000000000000 Mon Sep 17 00:00:00 2001\n"
           "From: Alice Liddell <alice@example.org>\n"
           "Date: Wed, 31 Jan 2024 13:05:09 +0000\n"
           "Subject: [PATCH] Add a file\n\n---\n"
           "diff --git a/" +
           path + " b/" + path + "\nnew file mode 100644\n--- /dev/null\n+++ b/" + path +
           "\n@@ -0,0 +1," + std::to_string(count) + " @@\n" + lines;
}

std::string rawID(const std::string& hex) {
    std::string raw;
    for (size_t i = 0; i < hex.size(); i += 2) {
        raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return raw;
}

std::string sha1(std::string_view data) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

// Git objects as a pack stream, whole objects only, for `git index-pack --stdin`: git reads
// fifteen thousand trees from a pack in a tenth of the time it takes from loose files.
class Pack {
public:
    static constexpr int tree = 2;
    static constexpr int blob = 3;

    Pack() {
        if (deflateInit(&stream_, Z_BEST_SPEED) != Z_OK) throw std::runtime_error("deflateInit");
    }
    ~Pack() { deflateEnd(&stream_); }

    // Adds the object; its id in hex.
    std::string Add(int type, std::string_view body) {
        ++count_;
        size_t size = body.size();
        unsigned char byte = static_cast<unsigned char>(type << 4 | (size & 15));
        for (size >>= 4; size > 0; size >>= 7) {
            objects_ += static_cast<char>(byte | 0x80);
            byte = static_cast<unsigned char>(size & 127);
        }
        objects_ += static_cast<char>(byte);
        // One stream for all: one set up anew for each small object costs milliseconds.
        deflateReset(&stream_);
        std::string packed(deflateBound(&stream_, body.size()), '\0');
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
        stream_.avail_in = static_cast<uInt>(body.size());
        stream_.next_out = reinterpret_cast<Bytef*>(packed.data());
        stream_.avail_out = static_cast<uInt>(packed.size());
        if (deflate(&stream_, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
        objects_.append(packed.data(), packed.size() - stream_.avail_out);
        const std::string name = type == tree ? "tree" : "blob";
        std::string hex;
        for (unsigned char c :
             sha1(name + " " + std::to_string(body.size()) + '\0' + std::string(body))) {
            hex += fmt::format("{:02x}", c);
        }
        return hex;
    }

    std::string Finish() const {
        std::string out = "PACK";
        for (uint32_t word : {2u, count_}) {
            for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(word >> shift);
        }
        out += objects_;
        return out + sha1(out);
    }

private:
    z_stream stream_{};
    std::string objects_;
    uint32_t count_ = 0;
};

class CostlyPages : public ::testing::Test {
protected:
    void SetUp() override {
        data = dir / "data";
        auto init = testing::InitDataDir(data);
        ASSERT_EQ(init.status, 0) << init.err;
        const std::string work = dir / "work";
        MustGit({"init", "-q", "--initial-branch=main", work});
        testing::CommitFiles(work, {{"small.py", "def f(x):\n    return x + 1\n"}}, "Start");
        MustGit({"clone", "-q", "--bare", work, bare()});
        auto row = testing::RunProcess(
            {"sqlite3", data + "/vellumquire.db",
             "INSERT INTO repositories (name, is_private, created_at) VALUES ('proj', 0, "
             "'2026-01-01T00:00:00.000Z')"});
        ASSERT_EQ(row.status, 0) << row.err;
        auto opened = db::Open(data + "/vellumquire.db");
        ASSERT_TRUE(opened) << opened.error().Message();
        store = std::move(*opened);
        auto alice = store->CreateUser(Context::Background(), "alice",
                                       testing::CheapPasswordHash(testing::kAdminPassword),
                                       db::NowISO(), false, std::nullopt);
        ASSERT_TRUE(alice) << alice.error().Message();
        aliceID = *alice;

        server = std::make_unique<ServerProcess>(
            testing::Binary(),
            testing::ServeOptions{.env = {{"DATA_DIR", data}, {"RATE_LIMIT_DISABLED", "1"}}});
        ASSERT_TRUE(server->Ready()) << server->Err();
        client = std::make_unique<CookieClient>(server->URL(""));
        auto login =
            client->Post("/login", {{"username", "alice"}, {"password", testing::kAdminPassword}});
        ASSERT_EQ(login.status, 302) << login.body;
    }

    std::string bare() const { return data + "/repos/proj.git"; }

    // Alice's upload of the patch text: the new patch's path.
    std::string upload(const std::string& patch) {
        const std::string file = dir / "upload.patch";
        testing::WriteFile(file, patch);
        auto made = client->Get("/proj/patches", {"-F", "title=Add", "-F", "patch_file=@" + file});
        EXPECT_EQ(made.status, 302) << made.body;
        return made.Header("location");
    }

    // A patch stored as it stands, the way one uploaded before its bounds existed is: its path.
    std::string storePatch(const std::string& patch) {
        const Context bg = Context::Background();
        auto repo = store->RepoByName(bg, "proj");
        EXPECT_TRUE(repo && *repo);
        auto made = store->CreatePatch(bg, (*repo)->ID, aliceID, "Stored", "", patch, "Alice",
                                       "alice@example.org", db::newVersion(), db::NowISO(), {});
        EXPECT_TRUE(made) << made.error().Message();
        return fmt::format("/proj/patches/{}", made->Number);
    }

    // The commit that merging a patch adding `depth` directories "a" around x.txt makes, its
    // objects written straight into the repository as one pack: git's own merge of such a patch
    // (its index and tree writes) costs the square of the depth, a minute here, and so do its
    // commands that write objects one by one.
    std::string deepCommit(size_t depth) {
        Pack pack;
        std::string id = pack.Add(Pack::blob, "hello\n");
        std::string entry = "100644 x.txt";
        for (size_t level = 0; level < depth; ++level) {
            id = pack.Add(Pack::tree, entry + '\0' + rawID(id));
            entry = "40000 a";
        }
        MustGit({"-C", bare(), "index-pack", "--stdin"}, "", {}, pack.Finish());
        const std::string root =
            MustGit({"-C", bare(), "mktree"}, "", {},
                    MustGit({"-C", bare(), "ls-tree", "main"}) + "\n040000 tree " + id + "\ta\n");
        return MustGit({"-C", bare(), "commit-tree", root, "-p", "main", "-m", "Add a file"});
    }

    TempDir dir;
    std::string data;
    std::unique_ptr<db::DB> store;
    int64_t aliceID = 0;
    std::unique_ptr<ServerProcess> server;
    std::unique_ptr<CookieClient> client;
};

// Each directory level once cost a stack frame to draw and one to free the changed-file tree
// (past some 14,000 the server died, and again on every restart), and the breadcrumb of the
// file page linked every level with the whole path so far: 226 MB of HTML. To diff the commit,
// git holds the path of every directory above the file for each lookup of its attributes,
// 455 MB; it stops at its data limit, and the commit page shows its card with the notice for
// changes too costly to show.
TEST_F(CostlyPages, AFileFifteenThousandDirectoriesDeep) {
    constexpr size_t depth = 15000;
    std::string dirs;
    for (size_t i = 0; i < depth; ++i) dirs += "a/";
    const std::string path = dirs + "x.txt";
    // No clone could check such a path out: it is refused at upload, and shown when stored.
    const std::string file = dir / "deep.patch";
    testing::WriteFile(file, patchAdding(path, "+hello\n", 1));
    auto refused = client->Get("/proj/patches", {"-F", "title=Add", "-F", "patch_file=@" + file});
    EXPECT_EQ(refused.status, 200);
    EXPECT_NE(refused.body.find("Patch has a path longer than 4096 bytes"), std::string::npos);
    const std::string patch = storePatch(patchAdding(path, "+hello\n", 1));
    const std::string commit = deepCommit(depth);

    testing::ServerWatch watch(*server);
    struct Page {
        std::string what, url;
        std::string shows;
    } pages[] = {
        {"changes tab", patch + "?tab=changes", "<span class=\"file-nav-name\">"},
        {"commit page", "/proj/commit/" + commit, "changes are too costly to show here"},
        {"file page", "/proj/blob/" + commit + "/" + path,
         "<span class=\"breadcrumb-current\">x.txt"},
        {"directory page", "/proj/tree/" + commit + "/" + dirs.substr(0, dirs.size() - 1),
         "<span class=\"breadcrumb-sep\">…</span>"},
    };
    for (const auto& page : pages) {
        Answer answer = Fetch({"--max-time", "120", server->URL(page.url)});
        ASSERT_EQ(answer.status, 200) << page.what << ": " << server->Err();
        EXPECT_NE(answer.body.find(page.shows), std::string::npos) << page.what;
        // A page shows the path a bounded number of times, whatever its depth.
        EXPECT_LT(answer.body.size(), 30 * path.size()) << page.what;
        EXPECT_LE(Count(answer.body, "<li class=\"file-nav-dir\">"), 32u) << page.what;
        EXPECT_LE(Count(answer.body, "<a href=\"/proj/tree/"), 32u) << page.what;
    }
    watch.Stop();
    EXPECT_EQ(Fetch({server->URL("/health")}).status, 200);
    watch.Expect("deep path", 450 * 1024);
}

// Commits git cannot diff within its bounds keep their page and card: sixteen thousand
// directories overflow git's stack, and a file of 3.3 million one-character lines (a patch of
// 9.9 MB, within MAX_RENDER_BYTES) takes more than its data limit to diff. Once "Commit not
// found" and the notice for a patch past the render limit; that notice stays for such a patch.
TEST_F(CostlyPages, CommitsGitCannotDiff) {
    const std::string work = dir / "work";
    auto committed = [&](const std::string& file, const std::string& line, size_t count) {
        std::string text;
        text.reserve(line.size() * count);
        for (size_t i = 0; i < count; ++i) text += line;
        testing::CommitFiles(work, {{file, text}}, "Add " + file);
        MustGit({"-C", work, "push", "-q", bare(), "main"});
        return MustGit({"-C", work, "rev-parse", "HEAD"});
    };
    const std::string tooCostly = "This commit&#39;s changes are too costly to show here.";
    const struct {
        std::string what, commit, subject, shows;
    } pages[] = {
        {"16,000 directories", deepCommit(16000), "Add a file", tooCostly},
        {"3.3 million lines", committed("lines.txt", "a\n", 3300000), "Add lines.txt", tooCostly},
        {"past MAX_RENDER_BYTES",
         committed("long.txt", "a line of text that makes a patch pass the render limit\n", 200000),
         "Add long.txt", "Diff is too large to render inline (over 10.0 MB)."},
    };
    testing::ServerWatch watch(*server);
    for (const auto& page : pages) {
        Answer answer = Fetch({"--max-time", "120", server->URL("/proj/commit/" + page.commit)});
        ASSERT_EQ(answer.status, 200) << page.what << ": " << server->Err();
        EXPECT_NE(answer.body.find("<h2 class=\"commit-card-subject\">" + page.subject + "</h2>"),
                  std::string::npos)
            << page.what;
        EXPECT_NE(answer.body.find(page.shows), std::string::npos) << page.what;
        const bool costly = page.shows == tooCostly;
        EXPECT_EQ(Count(answer.body, "href=\"/proj/tree/" + page.commit + "\""), costly ? 2u : 1u)
            << page.what;
        EXPECT_EQ(Count(answer.body, "Diff is too large"), costly ? 0u : 1u) << page.what;
    }
    watch.Stop();
    watch.Expect("commits git cannot diff");
}

// Each line cost the highlighter in proportion to the brackets still open: 250,000 lines of "["
// (500 KB, under INLINE_MAX_BYTES) went unanswered for minutes, holding one of the highlighter's
// few tokenisers, and every viewer started the work anew. Here 100,000 brackets in lines of four,
// whose rows fit on one page of the diff.
TEST_F(CostlyPages, DeeplyNestedTextInAPatch) {
    constexpr size_t lines = 25000;
    std::string text;
    for (size_t i = 0; i < lines; ++i) text += "+[[[[\n";
    const std::string patch = upload(patchAdding("x.json", text, lines));

    testing::ServerWatch watch(*server);
    Answer views[2];
    std::thread viewers[2];
    for (int i = 0; i < 2; ++i) {
        viewers[i] = std::thread([&, i] {
            views[i] = Fetch({"--max-time", "120", server->URL(patch + "?tab=changes")});
        });
    }
    // A small file's view, highlighted, while the patch is drawn.
    Answer small = Fetch({"--max-time", "120", server->URL("/proj/blob/main/small.py")});
    for (auto& viewer : viewers) viewer.join();
    watch.Stop();

    EXPECT_EQ(small.status, 200);
    EXPECT_NE(small.body.find("<span class=\"ch-k"), std::string::npos) << small.body;
    for (const auto& view : views) {
        ASSERT_EQ(view.status, 200) << server->Err();
        EXPECT_EQ(Count(view.body, "<div class=\"diff-row diff-row-add\">"), lines);
        // The last lines are past the highlighter's budget: escaped text alone.
        EXPECT_NE(view.body.find("data-new=\"25000\"></span><span class=\"diff-code\">[[[[</span>"),
                  std::string::npos);
    }
    watch.Expect("nested brackets");
}

// Rows of short lines drew some sixty times their text: a 2 MB patch of empty lines made a
// page of 122 MB, and a commit adding 3.4 million lines of one character, within
// MAX_RENDER_BYTES, one of 410 MB with 800 MB of server memory, on every view. Such a file
// gives way to its notice while the files beside it keep their rows.
TEST_F(CostlyPages, DiffsOfShortLinesShowANoticeForTheLargeFile) {
    constexpr size_t lines = 1000000;
    const std::string shown =
        "diff --git a/shown.txt b/shown.txt\nnew file mode 100644\n--- /dev/null\n"
        "+++ b/shown.txt\n@@ -0,0 +1 @@\n+SHOWN\n";
    std::string empty;
    for (size_t i = 0; i < lines; ++i) empty += "+\n";
    const std::string patch = upload(patchAdding("empty.txt", empty, lines) + shown);
    std::string ones;
    for (size_t i = 0; i < lines; ++i) ones += "x\n";
    const std::string work = dir / "work";
    testing::CommitFiles(work, {{"ones.txt", ones}, {"shown.txt", "SHOWN\n"}}, "Add files");
    MustGit({"-C", work, "push", "-q", bare(), "main"});
    const std::string commit = MustGit({"-C", work, "rev-parse", "HEAD"});

    testing::ServerWatch watch(*server);
    const std::string pages[] = {patch + "?tab=changes", "/proj/commit/" + commit};
    for (const auto& page : pages) {
        for (int view = 0; view < 2; ++view) {
            Answer answer = Fetch({"--max-time", "120", server->URL(page)});
            ASSERT_EQ(answer.status, 200) << page << ": " << server->Err();
            EXPECT_LT(answer.body.size(), 1u << 20) << page;
            EXPECT_EQ(Count(answer.body, "File too large to display inline ("), 1u) << page;
            EXPECT_NE(answer.body.find("<span class=\"diff-code\">SHOWN</span>"), std::string::npos)
                << page;
        }
    }
    watch.Stop();
    watch.Expect("short lines", 200 * 1024);
}

}  // namespace
}  // namespace vq
