// Costly pages under load, through the running binary: what the server holds for the pages its
// readers have not yet taken is bounded per client, however many connections one address opens,
// while other clients' pages and the administrator's sign-in are answered; and every page
// asked for is still sent whole.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "support/git.hpp"
#include "support/http_client.hpp"
#include "support/paths.hpp"
#include "support/server.hpp"
#include "support/watch.hpp"
#include "support/wait.hpp"

namespace vq {
namespace {

using testing::CookieClient;
using ::testing::HasSubstr;
using testing::MustGit;
using testing::ServerProcess;
using testing::TempDir;

// What one client's pages may hold for its readers at once.
constexpr int64_t kClientRoom = 16 << 20;

// A commit on main, made by fast-import after the one before it in the same stream, changing `files` files of src/ to `lines` lines each
// and adding `entries` empty files to wide/ (and small/ of three files with the first).
std::string commitOf(int files, int lines, int entries, bool first) {
    std::string in = "commit refs/heads/main\ncommitter A <a@example.com> 1700000000 +0000\n"
                     "data 4\nwide\n";
    for (int f = 0; f < files; ++f) {
        std::string content;
        for (int l = 0; l < lines; ++l)
            content += fmt::format("line {:04} of file {:03}: words {} the row\n", l, f,
                                   first ? "to fill" : "that fill");
        in += fmt::format("M 100644 inline src/f{:03}.txt\ndata {}\n{}\n", f, content.size(),
                          content);
    }
    for (int e = 0; e < entries; ++e) in += fmt::format("M 100644 inline wide/f{:05}\ndata 0\n\n", e);
    if (first) {
        for (const char* name : {"a", "b", "c"})
            in += fmt::format("M 100644 inline small/{}.txt\ndata 6\nhello\n\n", name);
    }
    return in + "\n";
}

// Two fenced JSON blocks of `lines` lines of "[" each.
std::string fencedBrackets(int lines) {
    std::string block = "```json\n";
    for (int i = 0; i < lines; ++i) block += "[\n";
    block += "```\n";
    return block + "\n" + block;
}

// Whether the socket has bytes to read now.
bool readable(int fd) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    return ::poll(&p, 1, 0) == 1;
}

class PageLoads : public ::testing::Test {
protected:
    void SetUp() override {
        data = dir / "data";
        auto init = testing::InitDataDir(data);
        ASSERT_EQ(init.status, 0) << init.err;
        const std::string repo = data + "/repos/proj.git";
        MustGit({"init", "-q", "--bare", "--initial-branch=main", repo});
        // A commit of a 3 MB diff, then one of a directory of three pages and a smaller diff.
        MustGit({"-C", repo, "fast-import", "--quiet"}, "", {},
                commitOf(200, 400, 0, true) + commitOf(40, 100, 2500, false));
        commit = MustGit({"-C", repo, "rev-parse", "main~1"});
        smallCommit = MustGit({"-C", repo, "rev-parse", "main"});
        // A finished run of ten steps of 100 KiB of log, and an issue whose comment is two
        // fenced blocks of brackets.
        auto made = testing::RunProcess(
            {"sqlite3", data + "/vellumquire.db",
             fmt::format(
                 "INSERT INTO repositories (name, is_private, created_at, issue_seq) "
                 "VALUES ('proj', 0, '2026-01-01T00:00:00.000Z', 1);"
                 "INSERT INTO issues (repo_id, number, title, body, created_at, updated_at) "
                 "VALUES (1, 1, 'Brackets', 'The description.', '2026-01-01T00:00:00.000Z', "
                 "'2026-01-01T00:00:00.000Z');"
                 "INSERT INTO issue_comments (issue_id, body, created_at) "
                 "VALUES (1, '{}', '2026-01-02T00:00:00.000Z');"
                 "INSERT INTO ci_runs (repo_id, trigger_source, status, repo_run_id, "
                 "started_at, finished_at) VALUES (1, 'push', 'success', 1, "
                 "'2026-01-01T00:00:00.000Z', '2026-01-01T01:00:00.000Z');"
                 "WITH RECURSIVE k(j) AS (SELECT 1 UNION ALL SELECT j + 1 FROM k WHERE j < 10),"
                 " logs(j, log) AS (SELECT j, substr(printf('%08d', j) || "
                 "replace(hex(zeroblob(3200)), '00', ' output of the step, line .... ' || "
                 "char(10)), 1, 102400) FROM k) "
                 "INSERT INTO ci_steps (run_id, name, status, started_at, finished_at, "
                 "log_size, log) SELECT 1, 'step ' || j, 'success', '2026-01-01T00:00:00.000Z', "
                 "'2026-01-01T00:01:00.000Z', length(CAST(log AS BLOB)), log FROM logs;",
                 fencedBrackets(2000))});
        ASSERT_EQ(made.status, 0) << made.err;
        server = std::make_unique<ServerProcess>(testing::Binary(),
                                                 testing::ServeOptions{.env = {{"DATA_DIR", data}}});
        ASSERT_TRUE(server->Ready()) << server->Err();
    }

    TempDir dir;
    std::string data, commit, smallCommit;
    std::unique_ptr<ServerProcess> server;
};

// Readers from one address that take nothing hold at most their client's room of built pages:
// the rest of their requests wait to be built, while another address's page and sign-in are
// answered. Once they read, every one gets its whole page.
TEST_F(PageLoads, SlowReadersOfOneAddressHoldTheirRoomAndOthersAreAnswered) {
    const std::string path = "/proj/commit/" + commit;
    const auto whole = CookieClient(server->URL("")).Get(path);
    ASSERT_EQ(whole.status, 200);
    const auto pageBytes = static_cast<int64_t>(whole.body.size());
    ASSERT_GT(pageBytes, 2 << 20) << "the page must outweigh the sockets' buffers";

    testing::ServerWatch watch(*server);
    constexpr int kReaders = 24;
    std::vector<int> readers;
    for (int i = 0; i < kReaders; ++i) {
        // A small window and small segments: what the reader leaves untaken stays with the server.
        const int fd = testing::ConnectFrom("127.0.3.1", server->Port(), 4096, 1024);
        ASSERT_GE(fd, 0);
        readers.push_back(fd);
        const std::string request =
            fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", path);
        ASSERT_EQ(::write(fd, request.data(), request.size()),
                  static_cast<ssize_t>(request.size()));
    }
    auto started = [&] {
        int64_t n = 0;
        for (int fd : readers) n += readable(fd) ? 1 : 0;
        return n;
    };
    const auto deadline = vq::testing::Deadline(std::chrono::minutes(2)).At();
    while (started() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(started(), 0);

    CookieClient other(server->URL(""));
    EXPECT_EQ(other.Get("/proj/issues", {"--interface", "127.0.4.1"}).status, 200);
    EXPECT_EQ(other.Get("/proj/tree/main/src", {"--interface", "127.0.4.1"}).status, 200);
    EXPECT_EQ(CookieClient(server->URL(""))
                  .Post("/login",
                        {{"username", "admin"}, {"password", testing::kAdminPassword}},
                        {"--interface", "127.0.5.1"})
                  .status,
              302);
    EXPECT_LE(started() * pageBytes, kClientRoom + pageBytes)
        << started() << " pages of " << pageBytes << " bytes built for one address";

    // Read at last, every request is answered whole.
    std::vector<std::string> answers(readers.size());
    std::vector<bool> ended(readers.size(), false);
    size_t open = readers.size();
    char buffer[1 << 16];
    while (open > 0 && std::chrono::steady_clock::now() < deadline + std::chrono::minutes(2)) {
        std::vector<pollfd> waits;
        for (size_t i = 0; i < readers.size(); ++i) {
            if (!ended[i]) waits.push_back({.fd = readers[i], .events = POLLIN, .revents = 0});
        }
        ::poll(waits.data(), waits.size(), 1000);
        for (size_t i = 0; i < readers.size(); ++i) {
            if (ended[i] || !readable(readers[i])) continue;
            const ssize_t n = ::read(readers[i], buffer, sizeof buffer);
            if (n > 0) {
                answers[i].append(buffer, static_cast<size_t>(n));
            } else {
                ended[i] = true;
                --open;
            }
        }
    }
    for (int fd : readers) ::close(fd);
    watch.Stop();
    watch.Expect("slow readers of one address");
    for (const auto& answer : answers) {
        EXPECT_THAT(answer.substr(0, 15), HasSubstr("HTTP/1.1 200"));
        EXPECT_GE(static_cast<int64_t>(answer.size()), pageBytes);
        EXPECT_TRUE(answer.ends_with("0\r\n\r\n")) << "a page cut short";
    }
}

// Each costly page under each load: one view, 40 readers from one address taking 1 MB/s each,
// 12 visitors of addresses of their own reloading it. During each the server keeps answering
// /health and stays under 600 MB, another address's issue list and small directory and the
// administrator's sign-in are answered, and every view of the page is answered whole.
TEST_F(PageLoads, CostlyPagesUnderEachLoad) {
    CookieClient first(server->URL(""));
    const auto wide = first.Get("/proj/tree/main/wide");
    ASSERT_EQ(wide.status, 200);
    const std::string next = testing::NextPage(wide.body);
    ASSERT_FALSE(next.empty()) << "the directory must take more than a page";

    struct Row {
        std::string page, path;
    };
    const std::vector<Row> rows = {
        {"directory, first page", "/proj/tree/main/wide"},
        {"directory, a later page", next},
        {"a commit's changes", "/proj/commit/" + smallCommit},
        {"a finished run's logs", "/proj/ci/1"},
        {"an issue of fenced brackets", "/proj/issues/1"},
    };
    // A view from `address` by curl at `rate` (empty: at full speed); the body's size, or -1
    // when the answer is not a whole 200.
    auto view = [&](const std::string& path, const std::string& address, const std::string& rate) {
        std::vector<std::string> argv = {"curl", "-s", "-o", "/dev/null", "-w",
                                         "%{http_code} %{size_download}", "--max-time", "50",
                                         "--interface", address};
        if (!rate.empty()) argv.insert(argv.end(), {"--limit-rate", rate});
        argv.push_back(server->URL(path));
        const auto run = testing::RunProcess(argv);
        const auto space = run.out.find(' ');
        if (run.status != 0 || run.out.substr(0, space) != "200") return int64_t{-1};
        return static_cast<int64_t>(std::stoll(run.out.substr(space + 1)));
    };
    using Load = std::function<std::vector<int64_t>(const std::string&)>;
    auto together = [&](int n, const std::function<int64_t(int)>& one) {
        std::vector<int64_t> sizes(static_cast<size_t>(n));
        std::vector<std::thread> threads;
        for (int i = 0; i < n; ++i) threads.emplace_back([&, i] { sizes[i] = one(i); });
        for (auto& thread : threads) thread.join();
        return sizes;
    };
    const std::vector<std::pair<std::string, Load>> loads = {
        {"one view", [&](const std::string& path) {
             return std::vector<int64_t>{view(path, "127.0.6.1", "")};
         }},
        {"40 readers of one address at 1 MB/s", [&](const std::string& path) {
             return together(40, [&](int) { return view(path, "127.0.7.1", "1M"); });
         }},
        {"12 visitors reloading", [&](const std::string& path) {
             auto sizes = together(12, [&](int i) {
                 int64_t least = -1;
                 for (int k = 0; k < 3; ++k) {
                     const int64_t size = view(path, fmt::format("127.0.8.{}", i + 1), "");
                     least = k == 0 ? size : std::min(least, size);
                 }
                 return least;
             });
             return sizes;
         }},
    };

    // The sign-in limit counts by address: each cell signs in from an address of its own.
    int cells = 0;
    for (const auto& row : rows) {
        const int64_t whole = view(row.path, "127.0.6.1", "");
        ASSERT_GT(whole, 0) << row.page;
        for (const auto& [load, run] : loads) {
            const std::string cell = row.page + " / " + load;
            testing::ServerWatch watch(*server);
            std::vector<int64_t> sizes;
            std::thread loaded([&, run = run] { sizes = run(row.path); });
            CookieClient other(server->URL(""));
            EXPECT_EQ(other.Get("/proj/issues", {"--interface", "127.0.4.1"}).status, 200) << cell;
            EXPECT_EQ(other.Get("/proj/tree/main/small", {"--interface", "127.0.4.1"}).status, 200)
                << cell;
            EXPECT_EQ(CookieClient(server->URL(""))
                          .Post("/login",
                                {{"username", "admin"}, {"password", testing::kAdminPassword}},
                                {"--interface", fmt::format("127.0.5.{}", ++cells)})
                          .status,
                      302)
                << cell;
            loaded.join();
            watch.Stop();
            watch.Expect(cell);
            // A page differs from view to view by a few bytes at most (the time it shows).
            for (int64_t size : sizes) EXPECT_GT(size, whole - 64) << cell;
        }
    }
}

}  // namespace
}  // namespace vq
