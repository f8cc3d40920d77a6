// What hostile Markdown and long threads cost the running binary: 10 MiB files made to be dear
// to parse hold up no other page's render and stop or are kept when their client leaves; an
// issue of a thousand 98 KB comments is a page of bounded size, viewed at once by several
// clients while /health keeps answering and the server stays within its memory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/text.hpp"
#include "db/db.hpp"
#include "support/build.hpp"
#include "support/git.hpp"
#include "support/http_client.hpp"
#include "support/passwords.hpp"
#include "support/paths.hpp"
#include "support/server.hpp"
#include "support/text.hpp"
#include "support/watch.hpp"
#include "support/wait.hpp"

namespace vq {
namespace {

using testing::Answer;
using testing::Count;
using testing::Fetch;
using testing::Git;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ServeOptions;
using testing::ServerProcess;
using testing::TempDir;
using testing::WriteFile;
using Clock = std::chrono::steady_clock;

const std::string kNotice = "This document is too large to render, so it is shown as plain text.";

std::string repeat(std::string_view piece, size_t bytes) {
    std::string out;
    out.reserve(bytes);
    while (out.size() + piece.size() <= bytes) out += piece;
    return out;
}

// A page, given as long as a sanitized build on a loaded machine may take to render it behind
// other clients' costly renders.
Answer fetchPage(const std::string& url) {
    return Fetch({"--max-time", testing::kSanitized ? "600" : "120", url});
}

// The processor time the process has used, in clock ticks.
long cpuTicks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The fields after the command (which may hold blanks) in parentheses; utime and stime are
    // the 14th and 15th of the line.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i >= 14) ticks += std::stol(field);
    }
    return ticks;
}

// Waits until the process has used no more than a few ticks of processor time over half a
// second, for at most `limit`; whether it has.
bool waitIdle(pid_t pid, std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    long before = cpuTicks(pid);
    while (Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const long now = cpuTicks(pid);
        if (now - before <= 5) return true;
        before = now;
    }
    return false;
}

class RenderCost : public ::testing::Test {
protected:
    void SetUp() override {
        data = dir / "data";
        auto init = testing::InitDataDir(data);
        ASSERT_EQ(init.status, 0) << init.err;
    }

    // A public repository whose main branch holds the files.
    void publish(const std::string& name, const std::map<std::string, std::string>& files) {
        const std::string work = dir / ("work-" + name);
        ASSERT_EQ(Git({"init", "-q", "--initial-branch=main", work}).status, 0);
        for (const auto& [file, content] : files) WriteFile(work + "/" + file, content);
        ASSERT_EQ(Git({"add", "-A"}, work).status, 0);
        ASSERT_EQ(Git({"commit", "-q", "-m", "first"}, work).status, 0);
        ASSERT_EQ(Git({"clone", "-q", "--bare", work, data + "/repos/" + name + ".git"}).status, 0);
        exec(
            "INSERT INTO repositories (name, is_private, default_branch, created_at) VALUES (?, "
            "0, 'main', '2026-01-01T00:00:00.000Z')",
            {name});
    }

    void exec(const std::string& sql, db::Args args = {}) {
        if (!handle) {
            auto opened = db::Open(data + "/vellumquire.db");
            ASSERT_TRUE(opened) << opened.error().Message();
            handle = std::move(*opened);
        }
        auto done = handle->Exec(Context::Background(), sql, args);
        ASSERT_TRUE(done) << sql << ": " << done.error().Message();
    }

    std::unique_ptr<ServerProcess> serve() {
        auto server = std::make_unique<ServerProcess>(
            testing::Binary(),
            ServeOptions{.env = {{"DATA_DIR", data}, {"RATE_LIMIT_DISABLED", "1"}}});
        EXPECT_TRUE(server->Ready()) << server->Err();
        return server;
    }

    TempDir dir;
    std::string data;
    std::unique_ptr<db::DB> handle;
};

// 10 MiB of "*a", which a naive parse turns into millions of nodes: in one paragraph, or in
// paragraphs of 2 KB (each parsed until the budget is spent); each file its own text.
std::string costlyMarkdown(int n, bool paragraphs) {
    const std::string head = std::to_string(n) + " ";
    if (!paragraphs) return head + repeat("*a", (10 << 20) - head.size());
    return head + repeat(repeat("*a", 1000) + "\n\n", (10 << 20) - head.size());
}

// A README of about 2 KB with 30 struck words and bare links.
std::string readme(int n) {
    std::string text = "# Project " + std::to_string(n) + "\n\n";
    for (int i = 0; i < 30; ++i) {
        text += "Some ~~gone~~ words and https://example.com/" + std::to_string(n) + " too.\n";
    }
    return text;
}

TEST_F(RenderCost, ACostlyMarkdownFileHoldsUpNoOtherRender) {
    std::map<std::string, std::string> costly;
    for (int i = 0; i < 4; ++i)
        costly["big" + std::to_string(i) + ".md"] = costlyMarkdown(i, i > 0);
    publish("big", costly);
    for (int i = 0; i < 5; ++i) publish("small" + std::to_string(i), {{"README.md", readme(i)}});
    auto server = serve();
    const pid_t pid = server->Pid();

    // Views of two costly files at once; once the server has spent a third of a second on
    // them, the repository pages of five other READMEs, each rendered afresh, one after another.
    std::atomic<int> bigLeft = 2;
    std::vector<std::thread> bigViews;
    std::vector<Answer> bigAnswers(2);
    const long startTicks = cpuTicks(pid);
    for (int i = 0; i < 2; ++i) {
        bigViews.emplace_back([&, i] {
            bigAnswers[i] =
                fetchPage(server->URL("/big/blob/main/big" + std::to_string(i) + ".md"));
            --bigLeft;
        });
    }
    const auto until = vq::testing::Deadline(std::chrono::seconds(60)).At();
    while (cpuTicks(pid) - startTicks < 33 && bigLeft > 0 && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    int answeredMeanwhile = 0;
    std::chrono::milliseconds slowest{0};
    for (int i = 0; i < 5; ++i) {
        const auto began = Clock::now();
        const Answer page = fetchPage(server->URL("/small" + std::to_string(i)));
        slowest = std::max(
            slowest, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began));
        if (bigLeft > 0) ++answeredMeanwhile;
        EXPECT_EQ(page.status, 200);
        EXPECT_EQ(Count(page.body, "<del>gone</del>"), 30u) << i;
        EXPECT_EQ(Count(page.body, "<a href=\"https://example.com/"), 30u) << i;
    }
    for (auto& view : bigViews) view.join();
    std::cout << "READMEs answered during the costly renders: " << answeredMeanwhile
              << " of 5, slowest " << slowest.count() << " ms; the server's peak resident memory "
              << testing::StatusKB(pid, "VmHWM") / 1024 << " MB\n";
    // Before, a README's render waited for each costly one's inline pass: 14 to 21 s.
    EXPECT_GE(answeredMeanwhile, 2);
    EXPECT_LT(slowest, std::chrono::seconds(5));
    for (const Answer& answer : bigAnswers) {
        EXPECT_EQ(answer.status, 200);
        EXPECT_THAT(answer.body, HasSubstr("<p><em>" + kNotice + "</em></p>"));
        EXPECT_THAT(answer.body, HasSubstr(" *a*a*a"));
    }

    // A view whose client leaves after a fifth of what a whole view takes: the server stops
    // working on it soon, or keeps what it did for the next view. Each is measured on its own
    // against half a whole view, a margin that a loaded machine's slower processor time does
    // not cross: a view neither stopped nor kept costs a whole view twice.
    ASSERT_TRUE(waitIdle(pid, std::chrono::seconds(60)));
    long before = cpuTicks(pid);
    ASSERT_EQ(fetchPage(server->URL("/big/blob/main/big2.md")).status, 200);
    const long whole = cpuTicks(pid) - before;
    before = cpuTicks(pid);
    const auto left = Clock::now();
    const double cutAfter = std::max(0.1, static_cast<double>(whole) / 100 / 5);
    auto cut = testing::Curl({"--max-time", std::to_string(cutAfter), "-o", "/dev/null",
                              server->URL("/big/blob/main/big3.md")});
    EXPECT_NE(cut.status, 0) << "the view ended before its client left";
    EXPECT_TRUE(waitIdle(pid, std::chrono::seconds(20)));
    const auto idleAfter =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - left);
    const long cutCost = cpuTicks(pid) - before;
    before = cpuTicks(pid);
    const Answer again = fetchPage(server->URL("/big/blob/main/big3.md"));
    EXPECT_EQ(again.status, 200);
    EXPECT_THAT(again.body, HasSubstr(kNotice));
    const long againCost = cpuTicks(pid) - before;
    std::cout << "a whole view " << whole * 10 << " ms of processor time; the view left after "
              << cutAfter << " s " << cutCost * 10 << " ms and the next view of its file "
              << againCost * 10 << " ms; idle " << idleAfter.count()
              << " ms after the client left\n";
    EXPECT_LT(std::min(cutCost, againCost), whole / 2 + 5);
}

// Fenced blocks of nested brackets in issues (made in the database before the server starts):
// a view whose client leaves after 0.3 s leaves the render to end and be kept, so twenty such
// views of a new comment cost what one whole view does and the next view takes it from the
// cache; a document's blocks share one budget, so ten cost what one does.
TEST_F(RenderCost, FencedCodeIsPaidOncePerDocument) {
    publish("pub", {{"README.md", "pub\n"}});
    auto brackets = [](const std::string& first, int blocks) {
        std::string text = first + "\n\n";
        for (int i = 0; i < blocks; ++i) {
            text += "```json\n" + testing::Repeat("[\n", 21000) + "```\n\n";
        }
        return text;
    };
    // 1 and 2: a comment of two blocks (84 KB); 3: ten blocks; 4: one; 5: a line of text.
    const std::vector<std::string> bodies = {brackets("cut", 2), brackets("whole", 2),
                                             brackets("ten", 10), brackets("one", 1), "Plain."};
    for (size_t i = 0; i < bodies.size(); ++i) {
        exec(
            "INSERT INTO issues (repo_id, number, title, body, created_at, updated_at) SELECT id, "
            "?, 'Issue', ?, '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z' FROM "
            "repositories WHERE name = 'pub'",
            {static_cast<int64_t>(i + 1), i < 2 ? std::string("See below.") : bodies[i]});
    }
    for (int number : {1, 2}) {
        exec(
            "INSERT INTO issue_comments (issue_id, body, created_at) SELECT id, ?, "
            "'2026-01-02T00:00:00.000Z' FROM issues WHERE number = ?",
            {bodies[number - 1], number});
    }
    exec("UPDATE repositories SET issue_seq = 5 WHERE name = 'pub'");
    handle.reset();
    auto server = serve();
    const pid_t pid = server->Pid();
    // The processor time of one view, in clock ticks, measured from a quiet server, and how
    // long the view took.
    struct View {
        long ticks;
        std::string body;
        std::chrono::milliseconds took;
    };
    auto viewCost = [&](int number) {
        EXPECT_TRUE(waitIdle(pid, std::chrono::seconds(60)));
        const long before = cpuTicks(pid);
        const auto began = Clock::now();
        const Answer page = fetchPage(server->URL("/pub/issues/" + std::to_string(number)));
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
        EXPECT_EQ(page.status, 200) << number;
        return View{cpuTicks(pid) - before, page.body, took};
    };

    const long plain = viewCost(5).ticks;
    const View whole = viewCost(2);
    EXPECT_THAT(whole.body, HasSubstr(R"(<pre><code class="language-json"><span class="ch-)"));
    ASSERT_TRUE(waitIdle(pid, std::chrono::seconds(60)));
    long before = cpuTicks(pid);
    for (int view = 0; view < 20; ++view) {
        (void)testing::Curl({"--max-time", "0.3", "-o", "/dev/null", server->URL("/pub/issues/1")});
    }
    EXPECT_TRUE(waitIdle(pid, std::chrono::seconds(60)));
    const long cut = cpuTicks(pid) - before;
    const View next = viewCost(1);
    EXPECT_THAT(next.body, HasSubstr(R"(<pre><code class="language-json"><span class="ch-)"));
    const long one = viewCost(4).ticks;
    const long ten = viewCost(3).ticks;
    std::cout << "processor time: a whole view " << whole.ticks * 10 << " ms ("
              << whole.took.count() << " ms), 20 views cut at 0.3 s " << cut * 10
              << " ms, the next view " << next.ticks * 10 << " ms (" << next.took.count()
              << " ms), a view of one block " << one * 10 << " ms and of ten " << ten * 10
              << " ms, of a plain issue " << plain * 10 << " ms\n";
    // Each cut view pays its page's own work besides, as a plain view does.
    EXPECT_LE(cut, whole.ticks + whole.ticks / 4 + 20 * plain + 10);
    EXPECT_LE(next.ticks, 5 * plain + 5);
    // Without the shared budget, ten cost ten times one; the margin is for a loaded machine,
    // where one view's processor time varies by more than half.
    EXPECT_LE(ten, 3 * one + 10);
}

// A thousand comments of 98 KB of "*a" (made in the database before the server starts) and an
// issue of ordinary comments: three anonymous clients view the large one's pages at once
// while another views the small one, and /health answers throughout; the server's resident
// memory, children included, stays under 600 MB. Each page shows a bounded part of the
// comments, and its links lead to the others.
TEST_F(RenderCost, AnIssueOfManyLargeCommentsIsABoundedPage) {
    publish("pub", {{"README.md", "pub\n"}});
    exec(
        "INSERT INTO issues (repo_id, number, title, body, created_at, updated_at) "
        "SELECT id, n, 'Issue ' || n, 'The **description**.', '2026-01-01T00:00:00.000Z', "
        "'2026-01-01T00:00:00.000Z' FROM repositories, (SELECT 1 AS n UNION SELECT 2) "
        "WHERE name = 'pub'");
    exec("UPDATE repositories SET issue_seq = 2 WHERE name = 'pub'");
    // Every comment its own text, so that none is the rendering of another.
    exec(
        "INSERT INTO issue_comments (issue_id, body, created_at) "
        "WITH RECURSIVE k(j) AS (SELECT 1 UNION ALL SELECT j + 1 FROM k WHERE j < 1000) "
        "SELECT issues.id, j || ' ' || substr(replace(hex(zeroblob(49000)), '00', '*a'), 1, "
        "98000 - length(j) - 1), strftime('%Y-%m-%dT%H:%M:%fZ', '2026-01-02', '+' || j || "
        "' minutes') FROM issues, k WHERE issues.number = 1");
    exec(
        "INSERT INTO issue_comments (issue_id, body, created_at) "
        "WITH RECURSIVE k(j) AS (SELECT 1 UNION ALL SELECT j + 1 FROM k WHERE j < 300) "
        "SELECT issues.id, 'Comment ' || j || ': the **retry** does not help.', "
        "strftime('%Y-%m-%dT%H:%M:%fZ', '2026-01-02', '+' || j || ' minutes') "
        "FROM issues, k WHERE issues.number = 2");
    handle.reset();
    auto server = serve();

    testing::ServerWatch watch(*server);

    // Three clients walk from the newest page back through the earlier ones at once; one
    // views the issue of ordinary comments meanwhile.
    std::mutex mu;
    std::vector<std::string> newest;
    std::vector<int> shownPerPage;
    std::vector<std::thread> clients;
    for (int c = 0; c < 3; ++c) {
        clients.emplace_back([&] {
            std::string path = "/pub/issues/1";
            for (int page = 0; page < 4; ++page) {
                const Answer answer = fetchPage(server->URL(path));
                std::lock_guard lock(mu);
                EXPECT_EQ(answer.status, 200) << path;
                if (page == 0) newest.push_back(answer.body);
                shownPerPage.push_back(static_cast<int>(Count(answer.body, "id=\"comment-")));
                const std::string link =
                    testing::Between(answer.body, "id=\"earlier-comments\">", "</p>");
                const std::string href = testing::Between(link, "<a href=\"", "\"");
                if (href.empty()) break;
                path = href.substr(0, href.find('#'));
            }
        });
    }
    const Answer small = fetchPage(server->URL("/pub/issues/2"));
    for (auto& client : clients) client.join();
    watch.Stop();
    std::cout << "peak resident memory " << watch.PeakKB() / 1024 << " MB; /health answered "
              << watch.Checks() - watch.Failures() << " of " << watch.Checks() << "\n";
    watch.Expect("issue pages");

    // The newest page: the description first, then the notice of the earlier comments and
    // the newest comments, oldest first, the last one last.
    ASSERT_EQ(newest.size(), 3u);
    const std::string& page = newest.front();
    EXPECT_LT(page.find("<strong>description</strong>"), page.find("id=\"earlier-comments\""));
    EXPECT_LT(page.find("id=\"earlier-comments\""), page.find("id=\"comment-"));
    EXPECT_THAT(page, HasSubstr("earlier comments are not shown here."));
    EXPECT_THAT(page, HasSubstr(">1000 <em>a</em>"));
    EXPECT_LT(page.size(), 4u << 20);
    for (int shown : shownPerPage) {
        EXPECT_GE(shown, 1);
        EXPECT_LE(shown, 6);
    }
    EXPECT_EQ(shownPerPage.size(), 12u);

    // The ordinary thread's newest hundred comments, and a link to a comment's own page.
    EXPECT_EQ(small.status, 200);
    EXPECT_EQ(Count(small.body, "id=\"comment-"), 100u);
    EXPECT_THAT(small.body, HasSubstr("200 earlier comments are not shown here."));
    EXPECT_THAT(small.body, HasSubstr("Comment 300: the <strong>retry</strong>"));
    const std::string first = testing::Between(small.body, "id=\"comment-", "\"");
    const std::string early = std::to_string(std::stoll(first) - 150);
    // Around comment 51: 49 before it and 50 after.
    const Answer held = fetchPage(server->URL("/pub/issues/2?comment=" + early));
    EXPECT_EQ(Count(held.body, "id=\"comment-"), 100u);
    EXPECT_THAT(held.body, HasSubstr("id=\"comment-" + early + "\""));
    EXPECT_THAT(held.body, HasSubstr("Comment 51: the"));
    EXPECT_THAT(held.body, HasSubstr("1 earlier comment is not shown here."));
    EXPECT_THAT(held.body, HasSubstr("199 later comments are not shown here."));
}

}  // namespace
}  // namespace vq
