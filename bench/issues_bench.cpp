// The data side of bench/issues.sh.
//   issues_bench fixture DB   fills DB (already made by `vellumquire init`) with one public
//                             repository "bench": 100,000 issues, 8 labels (one per issue),
//                             3 comments on each, issue 50000 with 500 comments and
//                             reactions, and issues 1 to 10 with 500 more comments each, every
//                             one distinct (more texts than the renderer keeps); all in one
//                             transaction. Prints the big issue's number.
//   issues_bench floor DB N   runs what the list page and the issue page ask of the database
//                             (and the issue page's 501 Markdown renders) N times in this
//                             process, through the same calls as the handlers; prints the
//                             median milliseconds of each, then the entries and bytes the
//                             renderer's text cache holds after issue 50000 and issues 1 to
//                             10 rendered once: "list ISSUE ENTRIES BYTES".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "markdown/markdown.hpp"
#include "web/items.hpp"

namespace {

constexpr int64_t kIssues = 100000;
constexpr int64_t kBigIssue = 50000;
constexpr int kBigComments = 500;

// Every statement of the fixture; the numbers come from recursive counters so SQLite makes
// the rows itself.
constexpr const char* kFixture[] = {
    "INSERT INTO users (username, password_hash, created_at) "
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20) "
    "SELECT 'user' || i, NULL, '2026-01-01T00:00:00.000Z' FROM n",

    "INSERT INTO repositories (name, description, is_private, default_branch, created_at, "
    "issue_seq, allow_user_labels) VALUES ('bench', 'issues', 0, 'main', "
    "'2026-01-01T00:00:00.000Z', 100000, 0)",

    "INSERT INTO labels (repo_id, name, color, created_at) "
    "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 7) "
    "SELECT (SELECT id FROM repositories WHERE name = 'bench'), "
    "'label ' || i, printf('#%02x%02x%02x', 40 + i * 25, 200 - i * 20, 90 + i * 15), "
    "'2026-01-01T00:00:00.000Z' FROM n",

    // Seven in ten open, two closed, one completed.
    "INSERT INTO issues (repo_id, author_id, number, title, body, status, created_at, "
    "updated_at) "
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
    "SELECT (SELECT id FROM repositories WHERE name = 'bench'), "
    "(SELECT id FROM users WHERE username = 'user' || (1 + i % 20)), i, "
    "'Transfer stalls after ' || i || ' redirects when the proxy closes the connection', "
    "'The transfer **stalls** at step ' || i || ' of `run()`.' || char(10) || char(10) || "
    "'- seen on main' || char(10) || '- not on the last release', "
    "CASE i % 10 WHEN 3 THEN 'closed' WHEN 6 THEN 'closed' WHEN 9 THEN 'completed' "
    "ELSE 'open' END, "
    "strftime('%Y-%m-%dT%H:%M:%fZ', '2020-01-01', '+' || (i * 30) || ' minutes'), "
    "strftime('%Y-%m-%dT%H:%M:%fZ', '2020-01-01', '+' || (i * 30) || ' minutes') FROM n",

    "INSERT INTO issue_labels (issue_id, label_id) "
    "SELECT issues.id, labels.id FROM issues JOIN labels ON labels.repo_id = issues.repo_id "
    "AND labels.name = 'label ' || (issues.number * 7 % 8)",

    "INSERT INTO issue_comments (issue_id, author_id, body, created_at) "
    "WITH RECURSIVE k(j) AS (SELECT 1 UNION ALL SELECT j + 1 FROM k WHERE j < 3) "
    "SELECT issues.id, (SELECT id FROM users WHERE username = 'user' || (1 + (issues.number + "
    "j) % 20)), 'I see this too, on step ' || j || '. The log says `timeout` and then:' || "
    "char(10) || char(10) || '> connection reset' || char(10) || char(10) || "
    "'A [workaround](https://example.org/w) is to **retry**.', "
    "strftime('%Y-%m-%dT%H:%M:%fZ', issues.created_at, '+' || j || ' hours') "
    "FROM issues, k WHERE issues.number != 50000 ORDER BY issues.id, j",

    "INSERT INTO issue_comments (issue_id, author_id, body, created_at) "
    "WITH RECURSIVE k(j) AS (SELECT 1 UNION ALL SELECT j + 1 FROM k WHERE j < 500) "
    "SELECT issues.id, (SELECT id FROM users WHERE username = 'user' || (1 + j % 20)), "
    "'Comment ' || j || ': the **retry** in `multi.c` does not help.' || char(10) || "
    "char(10) || '```c' || char(10) || 'rc = curl_multi_perform(m, &running);' || char(10) || "
    "'```' || char(10) || char(10) || '- first' || char(10) || '- [second](#c' || j || ')', "
    "strftime('%Y-%m-%dT%H:%M:%fZ', issues.created_at, '+' || j || ' minutes') "
    "FROM issues, k WHERE issues.number = 50000 ORDER BY j",

    // The cold walk's issues: 500 distinct comments on each of issues 1 to 10.
    "INSERT INTO issue_comments (issue_id, author_id, body, created_at) "
    "WITH RECURSIVE k(j) AS (SELECT 1 UNION ALL SELECT j + 1 FROM k WHERE j < 500) "
    "SELECT issues.id, (SELECT id FROM users WHERE username = 'user' || (1 + j % 20)), "
    "'Comment ' || j || ' on ' || issues.number || ': the **retry** in `multi.c` does not "
    "help.' || char(10) || char(10) || '```c' || char(10) || 'rc = curl_multi_perform(m, "
    "&running);' || char(10) || '```' || char(10) || char(10) || '- first' || char(10) || "
    "'- [second](#c' || j || ')', "
    "strftime('%Y-%m-%dT%H:%M:%fZ', issues.created_at, '+' || (j + 10) || ' hours') "
    "FROM issues, k WHERE issues.number <= 10 ORDER BY issues.id, j",

    // One to four reactions on each of its comments, and seven on its body.
    "INSERT INTO issue_reactions (issue_id, comment_id, user_id, emoji) "
    "WITH RECURSIVE u(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM u WHERE v < 4), "
    "e(k, emoji) AS (VALUES (0, char(128077)), (1, char(10084, 65039)), (2, char(127881)), "
    "(3, char(128064))) "
    "SELECT c.issue_id, c.id, (SELECT id FROM users WHERE username = 'user' || v), "
    "(SELECT emoji FROM e WHERE k = (c.id + v) % 4) "
    "FROM issue_comments c JOIN issues ON issues.id = c.issue_id AND issues.number = 50000, u "
    "WHERE v <= 1 + c.id % 4 ORDER BY c.id, v",

    "INSERT INTO issue_reactions (issue_id, comment_id, user_id, emoji) "
    "WITH RECURSIVE u(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM u WHERE v < 7) "
    "SELECT issues.id, NULL, (SELECT id FROM users WHERE username = 'user' || v), "
    "CASE v % 2 WHEN 0 THEN char(128077) ELSE char(127881) END "
    "FROM issues, u WHERE issues.number = 50000",
};

int fail(const vq::Error& err) {
    std::fprintf(stderr, "issues_bench: %s\n", err.Message().c_str());
    return 1;
}

double millis(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int fixture(vq::db::DB& db) {
    auto ctx = vq::Context::Background();
    auto tx = db.Begin(ctx);
    if (!tx) return fail(tx.error());
    for (const char* sql : kFixture) {
        if (auto done = tx->Exec(ctx, sql); !done) return fail(done.error());
    }
    if (auto done = tx->Commit(); !done) return fail(done.error());
    std::printf("%lld\n", static_cast<long long>(kBigIssue));
    return 0;
}

// What issueList asks for: the repository, its labels, the counts, the first page of open
// issues and their labels.
vq::Result<void> listPage(vq::db::DB& db, const vq::Context& ctx) {
    auto repo = TRY(db.GetRepo(ctx, "bench", false));
    if (!repo) return vq::Fail(vq::Error("no repository bench"));
    auto labels = TRY(db.ListLabels(ctx, repo->ID));
    const auto filter = vq::web::labelFilterIDs({}, labels);
    auto counts = TRY(db.IssueCounts(ctx, repo->ID, *filter));
    auto issues = TRY(db.ListIssues(ctx, repo->ID, "open", *filter, 20, 0));
    std::vector<int64_t> ids;
    for (const auto& issue : issues) ids.push_back(issue.ID);
    TRY(db.IssueLabelsByIssue(ctx, ids));
    return {};
}

// What issueDetail asks for and renders before the page itself.
vq::Result<void> issuePage(vq::db::DB& db, vq::markdown::Renderer& md, const vq::Context& ctx,
                           int64_t number = kBigIssue) {
    auto repo = TRY(db.GetRepo(ctx, "bench", false));
    if (!repo) return vq::Fail(vq::Error("no repository bench"));
    auto issue = TRY(db.IssueByNumber(ctx, repo->ID, number));
    if (!issue) return vq::Fail(vq::Error("no issue " + std::to_string(number)));
    auto comments = TRY(db.ListIssueComments(ctx, issue->ID));
    auto reactions = TRY(db.ListIssueReactions(ctx, issue->ID));
    TRY(db.IssueLabels(ctx, issue->ID));
    TRY(db.ListLabels(ctx, repo->ID));
    size_t bytes = 0;
    for (const auto& c : comments) {
        bytes += vq::web::groupReactions(reactions, c.ID, 0).size();
        bytes += md.Render(c.Body).Str().size();
    }
    bytes += md.Render(issue->Body).Str().size();
    if (comments.size() < kBigComments || bytes == 0) {
        return vq::Fail(vq::Error("issue " + std::to_string(number) + " lacks its comments"));
    }
    return {};
}

int floors(vq::db::DB& db, int runs) {
    auto ctx = vq::Context::Background();
    auto md = vq::markdown::New();
    std::vector<double> list, issue;
    for (int i = 0; i < runs; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        if (auto done = listPage(db, ctx); !done) return fail(done.error());
        auto t1 = std::chrono::steady_clock::now();
        if (auto done = issuePage(db, *md, ctx); !done) return fail(done.error());
        auto t2 = std::chrono::steady_clock::now();
        list.push_back(millis(t1 - t0));
        issue.push_back(millis(t2 - t1));
    }
    for (int64_t number = 1; number <= 10; ++number) {
        if (auto done = issuePage(db, *md, ctx, number); !done) return fail(done.error());
    }
    std::printf("%.3f %.3f %d %lld\n", median(list), median(issue), md->TextCacheLen(),
                static_cast<long long>(md->TextCacheBytes()));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (!((mode == "fixture" && argc == 3) || (mode == "floor" && argc == 4))) {
        std::fprintf(stderr, "usage: issues_bench fixture DB | issues_bench floor DB RUNS\n");
        return 2;
    }
    auto db = vq::db::Open(argv[2]);
    if (!db) return fail(db.error());
    return mode == "fixture" ? fixture(**db) : floors(**db, std::atoi(argv[3]));
}
