// The repository list and creation through the running binary: the administrator signs in with
// a password and creates repositories with curl keeping a cookie jar, git clones and pushes
// them, visitors list, search, sort and page through them, and the ref picker's redirects.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/text.hpp"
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
using testing::CookieClient;
using testing::Count;
using testing::FormFields;
using testing::Git;
using ::testing::HasSubstr;
using testing::kAdminPassword;
using ::testing::Not;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::RunProcess;
using testing::ServeOptions;
using testing::ServerProcess;
using testing::TempDir;

// One value read with the sqlite3 command-line tool; "NULL" for a null.
std::string sqlite(const std::string& dbPath, const std::string& sql) {
    // The .nullvalue setting keeps a null apart from an empty string in the output. Several
    // columns come back joined by "|", the tool's default, which is why expected values read like
    // "0|NULL". A failed run is recorded but still returns text, since ASSERT macros need a void
    // function.
    auto result = RunProcess({"sqlite3", "-cmd", ".nullvalue NULL", dbPath, sql});
    EXPECT_EQ(result.status, 0) << result.err;
    return std::string(TrimSpace(result.out));
}

// True for files and directories alike; a failing stat for any reason counts as absent.
bool exists(const std::string& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0;
}

// The first four of a list.
std::vector<std::string> slicesOf(const std::vector<std::string>& names) {
    // The minimum matters for short lists: stepping four past the start of a two-element vector
    // would be undefined.
    return std::vector<std::string>(names.begin(),
                                    names.begin() + std::min<size_t>(4, names.size()));
}

// The repository names of a list page in their order.
std::vector<std::string> listed(const std::string& page) {
    std::vector<std::string> names;
    // The marker includes the closing quote and bracket, so the name starts right behind it and
    // runs to the next "<": for class="repo-name">r35</a> the result is r35. The text is taken as
    // it stands in the HTML, without unescaping.
    const std::string open = "class=\"repo-name\">";
    for (size_t at = page.find(open); at != std::string::npos; at = page.find(open, at + 1)) {
        const size_t start = at + open.size();
        names.push_back(page.substr(start, page.find('<', start) - start));
    }
    return names;
}

// Gives a test its own data directory, server process and signed-in administrator. There is no
// SetUp here: the test calls start() itself so that it can pass server options, and wraps the call
// in ASSERT_NO_FATAL_FAILURE, because a failed ASSERT inside start() only returns from start().
class RepoShell : public ::testing::Test {
protected:
    // Creates the administrator, then serves from the data directory.
    void start(ServeOptions options = {}) {
        data = dir / "data";
        // The data directory has to exist with its administrator before the server starts on it,
        // as signIn() below uses that account.
        auto made = testing::InitDataDir(data);
        ASSERT_EQ(made.status, 0) << made.err;
        // These two assignments replace whatever the caller put under the same keys, while its
        // other variables, such as BASE_URL or PATH, pass through. They must come before options
        // is moved into the server.
        options.env["DATA_DIR"] = data;
        options.env["RATE_LIMIT_DISABLED"] = "1";
        server = std::make_unique<ServerProcess>(testing::Binary(), std::move(options));
        // Opening the database and signing in both wait for the server to be up.
        ASSERT_TRUE(server->Ready());
        dbPath = data + "/vellumquire.db";
        // A second connection beside the server's own, used by user() to add an account without
        // going through HTTP.
        auto opened = db::Open(dbPath);
        ASSERT_TRUE(opened) << opened.error().Message();
        db = std::move(*opened);
        admin = std::make_unique<CookieClient>(server->URL(""));
        signIn(*admin, "admin", kAdminPassword);
    }

    // A redirect alone is not enough: the client's jar must also hold the session cookie, or later
    // requests would go out anonymous and fail in confusing places.
    void signIn(CookieClient& client, const std::string& name, const std::string& password) {
        auto answer = client.Post("/login", {{"username", name}, {"password", password}});
        ASSERT_EQ(answer.status, 302) << answer.body;
        ASSERT_TRUE(client.Cookie("session"));
    }

    // An ordinary account, signed in.
    std::unique_ptr<CookieClient> user() {
        // The account is written straight to the database, then signed in over HTTP like a real
        // visitor. start() must have run, as db is null until then. The name is fixed, so call
        // this once per test.
        EXPECT_TRUE(db->CreateUser(ctx, "alice", testing::CheapPasswordHash("password1"),
                                   db::NowISO(), false, std::nullopt));
        auto client = std::make_unique<CookieClient>(server->URL(""));
        signIn(*client, "alice", "password1");
        return client;
    }

    // Posts as the administrator. The extra arguments go to the client beside the fields, as with
    // the "-H" and Origin header of the cross-site case.
    Answer create(const FormFields& fields, const std::vector<std::string>& args = {}) {
        return admin->Post("/new", fields, args);
    }
    Answer create(const std::string& name, const FormFields& more = {}) {
        // The name goes first and the further fields follow in the given order.
        FormFields fields = {{"name", name}};
        fields.insert(fields.end(), more.begin(), more.end());
        return create(fields);
    }

    // Reads with the command-line tool, so it sees what the server has committed. The name is
    // pasted into the SQL and must not contain a single quote. A missing row gives an empty
    // string.
    std::string row(const std::string& name, const std::string& columns) {
        return sqlite(dbPath,
                      "SELECT " + columns + " FROM repositories WHERE name = '" + name + "'");
    }
    std::string repoDir(const std::string& name) { return data + "/repos/" + name + ".git"; }
    // Git takes the credentials from the URL, so the password is percent-encoded: a space becomes
    // %20. It has to match the password start() signs in with.
    std::string url(const std::string& path, bool asAdmin = true) {
        return "http://" + std::string(asAdmin ? "admin:s3cret%20pass@" : "") +
               "127.0.0.1:" + std::to_string(server->Port()) + path;
    }

    Context ctx = Context::Background();
    // Members are destroyed in reverse order, so the clients, the database connection and the
    // server go before the directory they work in. Keep dir declared ahead of them.
    TempDir dir;
    std::string data;
    std::string dbPath;
    std::unique_ptr<ServerProcess> server;
    std::unique_ptr<db::DB> db;
    std::unique_ptr<CookieClient> admin;
};

// The table runs in order against one server and later rows lean on earlier ones: the "already
// taken" answers need Repo-1.x_y to have been created just before.
TEST_F(RepoShell, CreationFormAndItsAnswers) {
    ASSERT_NO_FATAL_FAILURE(start());
    auto form = admin->Get("/new");
    EXPECT_EQ(form.status, 200);
    EXPECT_THAT(form.body, HasSubstr("<title>New repository — Vellumquire</title>"));
    // The browser applies this pattern, curl does not, so the cases below reach the server's own
    // check. That check is stricter: "v2", "a..b" and "." fit the pattern and are still refused.
    EXPECT_THAT(form.body, HasSubstr("pattern=\"[a-zA-Z0-9._\\-]+\""));

    struct Case {
        // The name must be the first field, because the loop reads fields[0] for the redirect and
        // for the refilled input.
        FormFields fields;
        std::string error;  // empty: created, redirected to the repository
    };
    const std::string invalid = "Invalid repository name";
    // The accepted rows also probe how values are read. Only "1" makes a repository private, while
    // "on" and "true" do not. The branch filter drops characters: "  feature/new thing  " becomes
    // "feature/newthing", "ümlaut" becomes "mlaut", and "ü !" leaves nothing, which falls back to
    // "main".
    const std::vector<Case> cases = {
        {{{"name", " lead"}}, invalid},
        {{{"name", "trail "}}, invalid},
        {{{"name", "v2"}}, invalid},
        {{{"name", "a..b"}}, invalid},
        {{{"name", "."}}, invalid},
        {{{"name", ""}}, invalid},
        {{{"name", "a/b"}}, invalid},
        {{{"name", "ok"}, {"object_format", "SHA256"}}, "Invalid hash format"},
        {{{"name", "ok"}, {"object_format", "md5"}}, "Invalid hash format"},
        {{{"name", "Repo-1.x_y"}, {"is_private", "1"}, {"description", "  spaced  "}}, ""},
        {{{"name", "Repo-1.x_y"}}, "Repository name already taken"},
        // Registry names are lower case: one name would reach both.
        {{{"name", "repo-1.x_y"}}, "Repository name already taken"},
        {{{"name", "other-1.x_y"}, {"is_private", "on"}, {"description", ""}}, ""},
        {{{"name", "branchy"},
          {"default_branch", "  feature/new thing  "},
          {"object_format", "sha256"}},
         ""},
        {{{"name", "umlaut"}, {"default_branch", "ümlaut"}, {"is_private", "true"}}, ""},
        {{{"name", "plain"}, {"default_branch", "ü !"}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::EncodeForm(c.fields));
        auto answer = create(c.fields);
        if (c.error.empty()) {
            EXPECT_EQ(answer.status, 302) << answer.body;
            EXPECT_EQ(answer.Header("location"), "/" + c.fields[0].second);
            continue;
        }
        // A refusal is the form again with status 200, so the status alone tells it from the
        // redirect of a creation.
        EXPECT_EQ(answer.status, 200);
        EXPECT_THAT(answer.body, HasSubstr("<p class=\"form-error\">" + c.error + "</p>"));
        // The form comes back with what was typed.
        if (c.fields[0].second.empty()) continue;
        // The typed name is compared unescaped, which works as no name in the table has a
        // character HTML would escape. " lead" must come back with its blank still there.
        EXPECT_THAT(answer.body,
                    HasSubstr("id=\"name\" name=\"name\" type=\"text\" value=\"" +
                              c.fields[0].second + "\""));
    }
    // The five are Repo-1.x_y, other-1.x_y, branchy, umlaut and plain; a refused case that left a
    // row would raise the count.
    EXPECT_EQ(sqlite(dbPath, "SELECT Count(*) FROM repositories"), "5");
    EXPECT_EQ(row("Repo-1.x_y", "is_private, description, default_branch, is_pinned"),
              "1|spaced|main|0");  // trimmed, as every later save of the settings stores it
    // An empty description is stored as null, not as an empty string.
    EXPECT_EQ(row("other-1.x_y", "is_private, description"), "0|NULL");
    EXPECT_EQ(row("branchy", "default_branch"), "feature/newthing");
    EXPECT_EQ(row("umlaut", "default_branch, is_private"), "mlaut|0");
    EXPECT_EQ(row("plain", "default_branch"), "main");
    // Timestamps as every row is written: milliseconds and "Z".
    EXPECT_THAT(row("plain", "created_at"),
                ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\\.[0-9]{3}Z"));

    // Each bare repository is on its chosen branch and format, with no commits.
    const std::vector<std::tuple<std::string, std::string, std::string>> disk = {
        {"Repo-1.x_y", "refs/heads/main", "sha1"},
        {"other-1.x_y", "refs/heads/main", "sha1"},
        {"branchy", "refs/heads/feature/newthing", "sha256"},
        {"umlaut", "refs/heads/mlaut", "sha1"},
    };
    // The row and the bare repository are written separately, so the disk is checked on its own:
    // the filtered branch name has to be in HEAD too, not just in the table.
    for (const auto& [name, head, format] : disk) {
        auto symbolic = Git({"symbolic-ref", "HEAD"}, repoDir(name));
        EXPECT_EQ(TrimSpace(symbolic.out), head) << name;
        auto shown = Git({"rev-parse", "--show-object-format"}, repoDir(name));
        EXPECT_EQ(TrimSpace(shown.out), format) << name;
        // HEAD names a branch that has no commit yet, so resolving it must fail.
        EXPECT_NE(Git({"rev-parse", "--verify", "-q", "HEAD"}, repoDir(name)).status, 0);
    }
    // "ok" is a valid name that was refused only for its hash format, so this shows that the
    // format is checked without leaving a directory behind.
    EXPECT_FALSE(exists(repoDir("ok")));

    // A branch the filter keeps but git refuses: the form says so, and no row and no
    // directory stay behind.
    auto refused = create("dashed", {{"default_branch", "-dev"}});
    EXPECT_EQ(refused.status, 200);
    EXPECT_THAT(refused.body, HasSubstr("<p class=\"form-error\">Invalid default branch</p>"));
    EXPECT_EQ(sqlite(dbPath, "SELECT Count(*) FROM repositories WHERE name = 'dashed'"), "0");
    EXPECT_FALSE(exists(repoDir("dashed")));

    // A post from another site is refused before it changes anything.
    auto foreign = create({{"name", "foreign"}}, {"-H", "Origin: http://evil.example"});
    EXPECT_EQ(foreign.status, 403);
    EXPECT_EQ(sqlite(dbPath, "SELECT Count(*) FROM repositories WHERE name = 'foreign'"), "0");
    EXPECT_FALSE(exists(repoDir("foreign")));

    // Only the administrator reaches the form and its post.
    CookieClient anonymous(server->URL(""));
    // Both requests are made while the list is built, before the first check runs. A visitor
    // without a session is sent to sign in.
    for (auto answer : {anonymous.Get("/new"), anonymous.Post("/new", {{"name", "anon"}})}) {
        EXPECT_EQ(answer.status, 302);
        EXPECT_EQ(answer.Header("location"), "/login");
    }
    auto alice = user();
    // Alice is signed in, so a redirect to the login page would not help her; she gets a plain 403
    // instead.
    for (auto answer : {alice->Get("/new"), alice->Post("/new", {{"name", "alices"}})}) {
        EXPECT_EQ(answer.status, 403);
        EXPECT_EQ(answer.body, "Forbidden\n");
    }
    // Still the five from the table: none of the refused posts since then has added a row.
    EXPECT_EQ(sqlite(dbPath, "SELECT Count(*) FROM repositories"), "5");
}

// Two administrators' sessions post the same name at once, over three rounds with a fresh name
// each, to give the race several chances to fall either way. One must win and the other must fail
// without harming the winner.
TEST_F(RepoShell, SimultaneousCreationsOfOneName) {
    ASSERT_NO_FATAL_FAILURE(start());
    // One signed-in client each: curl rewrites its cookie jar as it ends, so two requests
    // sharing one jar can read it half-written and go out signed out.
    CookieClient other(server->URL(""));
    ASSERT_NO_FATAL_FAILURE(signIn(other, "admin", kAdminPassword));
    for (int round = 0; round < 3; ++round) {
        const std::string name = "race" + std::to_string(round);
        // Sized before the threads start, so each writes its own element and neither needs a lock.
        std::vector<Answer> answers(2);
        {
            // A jthread joins when it is destroyed, so the inner braces make both answers complete
            // before they are read below.
            std::jthread first([&] { answers[0] = create(name); });
            std::jthread second([&] { answers[1] = other.Post("/new", {{"name", name}}); });
        }
        int created = 0;
        for (const auto& answer : answers) {
            if (answer.status == 302) {
                EXPECT_EQ(answer.Header("location"), "/" + name);
                ++created;
                continue;
            }
            // The loser either saw the row already or lost at the insert.
            const bool taken =
                answer.status == 200 &&
                answer.body.find("Repository name already taken") != std::string::npos;
            EXPECT_TRUE(taken || (answer.status == 500 && answer.body == "Database error\n"))
                << answer.status << " " << answer.body;
        }
        // Exactly one: zero would mean that the two requests defeated each other, two that both
        // were told they had created it.
        EXPECT_EQ(created, 1);
        EXPECT_EQ(sqlite(dbPath, "SELECT Count(*) FROM repositories WHERE name = '" + name + "'"),
                  "1");
        // The loser's cleanup must not take the winner's directory with it, and what remains must
        // still be a repository git can read, not just an empty directory.
        EXPECT_TRUE(exists(repoDir(name)));
        EXPECT_EQ(Git({"symbolic-ref", "HEAD"}, repoDir(name)).status, 0);
    }
}

// Goes through git's own HTTP transport in both hash formats, from an empty clone to a push and a
// second clone.
TEST_F(RepoShell, GitClonesAndPushesNewRepositories) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(create("fresh", {{"default_branch", "trunk"}}).status, 302);

    // An empty clone already follows the chosen default branch.
    const std::string empty = dir / "empty";
    auto cloned = Git({"clone", "-q", url("/fresh"), empty});
    ASSERT_EQ(cloned.status, 0) << cloned.err;
    EXPECT_EQ(TrimSpace(Git({"symbolic-ref", "HEAD"}, empty).out), "refs/heads/trunk");

    testing::WriteFile(empty + "/README.md", "# fresh\n");
    ASSERT_EQ(Git({"add", "."}, empty).status, 0);
    ASSERT_EQ(Git({"commit", "-q", "-m", "first"}, empty).status, 0);
    // The branch is named in full because the repository was created with "trunk"; the later clone
    // checks it out only if HEAD on the server points there.
    auto pushed = Git({"push", "-q", "origin", "trunk"}, empty);
    ASSERT_EQ(pushed.status, 0) << pushed.err;
    const std::string again = dir / "again";
    // The address works with and without the ".git" suffix; the first clone left it out.
    ASSERT_EQ(Git({"clone", "-q", url("/fresh.git"), again}).status, 0);
    EXPECT_EQ(testing::ReadFile(again + "/README.md"), "# fresh\n");
    EXPECT_EQ(TrimSpace(Git({"log", "--format=%s"}, again).out), "first");

    // A SHA-256 repository takes a push from a SHA-256 work tree and clones back.
    ASSERT_EQ(create("wide", {{"object_format", "sha256"}}).status, 302);
    const std::string local = dir / "local";
    // A repository's hash format is fixed when it is initialised, and git does not push between
    // different formats, so the work tree has to be SHA-256 from the start.
    ASSERT_EQ(Git({"init", "-q", "--object-format=sha256", "--initial-branch=main", local}).status,
              0);
    testing::WriteFile(local + "/a.txt", "wide\n");
    ASSERT_EQ(Git({"add", "."}, local).status, 0);
    ASSERT_EQ(Git({"commit", "-q", "-m", "wide one"}, local).status, 0);
    const std::string head = std::string(TrimSpace(Git({"rev-parse", "HEAD"}, local).out));
    // 64 hex digits are a SHA-256 id; a SHA-1 id would have 40.
    EXPECT_EQ(head.size(), 64u);
    auto wide = Git({"push", "-q", url("/wide"), "main"}, local);
    ASSERT_EQ(wide.status, 0) << wide.err;
    const std::string back = dir / "back";
    auto wideClone = Git({"clone", "-q", url("/wide"), back});
    ASSERT_EQ(wideClone.status, 0) << wideClone.err;
    // The same id after the round trip means that the commit, and the tree and file it names,
    // arrived unchanged.
    EXPECT_EQ(TrimSpace(Git({"rev-parse", "HEAD"}, back).out), head);
    EXPECT_EQ(TrimSpace(Git({"rev-parse", "--show-object-format"}, back).out), "sha256");
}

// 45 repositories r00 (oldest) to r44, four private, two pinned, descriptions in groups.
class RepoListPages : public RepoShell {
protected:
    // Rows are inserted directly, after start() because the table must exist. No repositories are
    // made on disk, so these tests suit list pages only and not pages that open a repository.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(start());
        // One transaction for the whole batch, so the list never shows half of it.
        std::string sql = "BEGIN;";
        for (int i = 0; i < 45; ++i) {
            const std::string name = fmt::format("r{:02}", i);
            std::string description = "NULL";
            // The group sizes sit on either side of the page size of 20: "grp a b" covers 0 to 20
            // and needs two pages, "set twenty" covers 21 to 40 and fills exactly one.
            if (i <= 20)
                description = "'grp a b'";  // 21 rows
            else if (i <= 40)
                description = "'set twenty'";  // 20 rows
            // Three near misses for a search on "50%_off". If "%" and "_" acted as LIKE wildcards,
            // all three descriptions would match; taken literally, only r41 does.
            if (i == 41) description = "'save 50%_off now'";
            if (i == 42) description = "'50% off'";
            if (i == 43) description = "'50x_off'";
            // Two private rows fall in each description group, so a visitor's search for "twenty"
            // finds 18 of the 20.
            const bool isPrivate = i == 5 || i == 15 || i == 25 || i == 35;
            const bool pinned = i == 10 || i == 30;
            // The description is pasted without quotes around it, since it already carries its own
            // or is the bare word NULL. The day is 1 + i % 28: r27 gets January 28, and r28 gets
            // day 1, which the update below moves to February.
            sql += fmt::format(
                "INSERT INTO repositories (name, description, is_private, is_pinned, "
                "default_branch, "
                "created_at) VALUES ('{}', {}, {}, {}, 'main', '2024-01-{:02}T10:00:00.000Z');",
                i == 44 ? "API" : name, description, isPrivate ? 1 : 0, pinned ? 1 : 0, 1 + i % 28);
        }
        // Days wrap after 28; the month separates them.
        sql +=
            "UPDATE repositories SET created_at = replace(created_at, '2024-01', '2024-02') "
            "WHERE CAST(substr(name, 2) AS INTEGER) >= 28 OR name = 'API';";
        // The update has to name API separately: its name without the first letter is "PI", which
        // casts to 0 and would leave the newest row in January.
        sql += "COMMIT;";
        auto done = RunProcess({"sqlite3", dbPath, sql});
        ASSERT_EQ(done.status, 0) << done.err;
    }

    // The query brings its own "?" or is empty for the plain first page.
    Answer page(CookieClient& client, const std::string& query) { return client.Get("/" + query); }
};

TEST_F(RepoListPages, PagingForEachViewer) {
    // Newest first, pinned first: r30 and r10, then API (r44) down to r00.
    std::vector<std::string> all = {"r30", "r10", "API"};
    // Pinned rows already stand at the front, newest first, and must not appear again at their
    // place by date.
    for (int i = 43; i >= 0; --i) {
        if (i != 10 && i != 30) all.push_back(fmt::format("r{:02}", i));
    }
    // The start must lie within the list, while the length is cut at its end: from 40 with 20
    // asked, 45 names give the last 5.
    auto slice = [&](const std::vector<std::string>& names, size_t from, size_t n) {
        return std::vector<std::string>(names.begin() + from,
                                        names.begin() + std::min(names.size(), from + n));
    };

    struct Case {
        std::string query;
        std::vector<std::string> rows;
        std::string info;
    };
    // 45 rows at 20 a page make three pages. A number past the end gives the last page, and zero,
    // negative or unreadable ones give the first, so no value ends in an error or an empty list.
    const std::vector<Case> cases = {
        {"", slice(all, 0, 20), "Page 1 of 3"},
        {"?page=2", slice(all, 20, 20), "Page 2 of 3"},
        {"?page=3", slice(all, 40, 5), "Page 3 of 3"},
        {"?page=9", slice(all, 40, 5), "Page 3 of 3"},
        {"?page=0", slice(all, 0, 20), "Page 1 of 3"},
        {"?page=-2", slice(all, 0, 20), "Page 1 of 3"},
        {"?page=abc", slice(all, 0, 20), "Page 1 of 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto answer = page(*admin, c.query);
        ASSERT_EQ(answer.status, 200);
        EXPECT_EQ(listed(answer.body), c.rows);
        EXPECT_THAT(answer.body, HasSubstr("<span class=\"pagination-info\">" + c.info));
    }

    // The administrator's view: badges, dates, the button.
    auto first = page(*admin, "");
    EXPECT_THAT(first.body,
                HasSubstr("<a href=\"/new\" class=\"btn btn-primary\">New repository</a>"));
    EXPECT_EQ(Count(first.body, "badge badge-pinned"), 2u);
    // The date shown is the day part of the full timestamp: i = 35 gives day 1 + 7 = 8, in
    // February.
    EXPECT_THAT(first.body,
                HasSubstr("<a href=\"/r35\" class=\"repo-name\">r35</a><span class=\"badge "
                          "badge-private\">Private</span></div><p class=\"repo-description\">set "
                          "twenty</p></div><div class=\"repo-card-meta\"><time class=\"repo-date\" "
                          "datetime=\"2024-02-08T10:00:00.000Z\">2024-02-08</time>"));
    EXPECT_THAT(first.body, HasSubstr("<a href=\"/r30\" class=\"repo-name\">r30</a><span "
                                      "class=\"badge badge-pinned\">Pinned</span></div>"));
    // No description, no description line.
    EXPECT_THAT(first.body, HasSubstr("<a href=\"/API\" class=\"repo-name\">API</a></div></div>"));

    // Everyone else sees neither the private rows nor their count.
    std::vector<std::string> visible;
    // 41 rows remain, so the third page still exists and holds a single one.
    for (const auto& name : all) {
        if (name != "r05" && name != "r15" && name != "r25" && name != "r35")
            visible.push_back(name);
    }
    CookieClient anonymous(server->URL(""));
    auto alice = user();
    // Being signed in gives an ordinary account nothing extra here: both clients must see the same
    // rows.
    for (auto* client : {&anonymous, alice.get()}) {
        std::vector<std::string> seen;
        for (const char* query : {"", "?page=2", "?page=3"}) {
            auto answer = page(*client, query);
            ASSERT_EQ(answer.status, 200);
            EXPECT_THAT(answer.body, Not(HasSubstr("Private")));
            EXPECT_THAT(answer.body, Not(HasSubstr("New repository")));
            for (auto& name : listed(answer.body)) seen.push_back(name);
        }
        // Joining the three pages and comparing them in order catches a row that is repeated or
        // skipped at a page border, as well as a private one that leaves a gap.
        EXPECT_EQ(seen, visible);
        EXPECT_EQ(listed(page(*client, "?q=twenty").body).size(), 18u);
    }
}

TEST_F(RepoListPages, Search) {
    struct Case {
        std::string query;
        // Left empty, the rows are not compared; the two 20-row results are counted after the loop
        // instead.
        std::vector<std::string> rows;
        std::string pagination;  // the previous and next links, "" for none
    };
    // In a query "+" is a blank, so "a+b" searches for "a b", and "%25" is a percent sign. "api"
    // finds API, so case does not matter and names are searched as well as descriptions. The 21st
    // match for "a b" is r00, the oldest, alone on page two. Links keep the search text, with "&"
    // escaped for HTML.
    const std::vector<Case> cases = {
        {"?q=50%25_off", {"r41"}, ""},
        {"?q=api", {"API"}, ""},
        {"?q=%20%20API%20", {"API"}, ""},
        {"?q=nothing", {}, ""},
        // Exactly 20 rows: one page; 21: two.
        {"?q=twenty", {}, ""},
        {"?q=a+b", {}, "next:/?page=2&amp;q=a+b"},
        {"?q=a+b&page=2", {"r00"}, "prev:/?page=1&amp;q=a+b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto answer = page(*admin, c.query);
        ASSERT_EQ(answer.status, 200);
        auto rows = listed(answer.body);
        if (!c.rows.empty()) {
            EXPECT_EQ(rows, c.rows);
        }
        if (c.pagination.empty()) {
            EXPECT_THAT(answer.body, Not(HasSubstr("class=\"pagination\"")));
        } else {
            // "next:" and "prev:" are both five characters long, so this leaves just the link.
            const std::string link = c.pagination.substr(5);
            EXPECT_THAT(answer.body,
                        HasSubstr("<a href=\"" + link + "\" class=\"pagination-btn\">"));
        }
    }
    EXPECT_EQ(listed(page(*admin, "?q=twenty").body).size(), 20u);
    EXPECT_EQ(listed(page(*admin, "?q=a+b").body).size(), 20u);

    // The box shows the trimmed text; a miss names it, escaped.
    auto trimmed = page(*admin, "?q=%20%20API%20");
    EXPECT_THAT(trimmed.body, HasSubstr("name=\"q\" value=\"API\""));
    auto miss = page(*admin, "?q=%3Cb%3Enone%20");
    EXPECT_THAT(miss.body, HasSubstr("<div class=\"empty-state\"><p>No repositories match "
                                     "<strong>&lt;b&gt;none</strong>.</p></div>"));

    // Any length of text answers, to anyone; blanks of any kind around it go.
    CookieClient visitor(server->URL(""));
    // Decodes to 25000 percent signs. Used as wildcards they would match rows, so the "No
    // repositories match" answer also shows that they are taken literally.
    std::string escapedPercents;
    for (int i = 0; i < 25000; ++i) escapedPercents += "%25";
    // %E3%80%80 is the ideographic space U+3000, and the %C2%A0 further down is the no-break
    // space; trimming ASCII blanks alone would leave both in the search text.
    for (const std::string& query :
         {"?q=" + std::string(50000, 'a'), "?q=" + escapedPercents, "?q=" + std::string(25000, '_'),
          "?q=%E3%80%80" + std::string(50000, 'b') + "%E3%80%80"}) {
        auto answer = page(visitor, query);
        EXPECT_EQ(answer.status, 200) << query.substr(0, 20);
        EXPECT_THAT(answer.body, HasSubstr("No repositories match ")) << query.substr(0, 20);
    }
    EXPECT_EQ(listed(page(visitor, "?q=%E3%80%80API%C2%A0").body),
              (std::vector<std::string>{"API"}));
}

TEST_F(RepoListPages, SortCookie) {
    // Pinned rows stay in front in this order too, sorted by name among themselves: r10 before
    // r30, where the default order has r30 first.
    const std::vector<std::string> nameOrder = {"r10", "r30", "API", "r00", "r01", "r02"};
    // Fetches the first page in whichever order the client's cookie currently selects.
    auto newest = [&](CookieClient& client) { return listed(page(client, "").body); };

    CookieClient visitor(server->URL(""));
    EXPECT_EQ(slicesOf(newest(visitor)), (std::vector<std::string>{"r30", "r10", "API", "r43"}));
    auto sorted = visitor.Post("/sort", {{"sort", "name"}});
    EXPECT_EQ(sorted.status, 302);
    EXPECT_EQ(sorted.Header("location"), "/");
    // The whole header is compared, so any added or missing attribute fails. 31536000 seconds are
    // 365 days.
    EXPECT_EQ(sorted.Header("set-cookie"),
              "repo_sort=name; Path=/; Max-Age=31536000; SameSite=Lax");
    auto names = newest(visitor);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 6), nameOrder);

    // Only the exact word counts, in the form and in the cookie.
    auto upper = visitor.Post("/sort", {{"sort", "NAME"}});
    // An unknown word is not ignored: it overwrites the stored choice with "created", so the
    // earlier "name" is gone.
    EXPECT_EQ(upper.Header("set-cookie"),
              "repo_sort=created; Path=/; Max-Age=31536000; SameSite=Lax");
    EXPECT_EQ(slicesOf(newest(visitor)), (std::vector<std::string>{"r30", "r10", "API", "r43"}));
    // Sends the cookie by hand, since the form would never store "Name"; this tests the reading
    // side by itself, which falls back to the default order.
    auto capital = testing::Fetch({"-H", "Cookie: repo_sort=Name", server->URL("/")});
    EXPECT_EQ(slicesOf(listed(capital.body)),
              (std::vector<std::string>{"r30", "r10", "API", "r43"}));
    auto exact = testing::Fetch({"-H", "Cookie: repo_sort=name", server->URL("/")});
    EXPECT_EQ(slicesOf(listed(exact.body)), (std::vector<std::string>{"r10", "r30", "API", "r00"}));
    EXPECT_THAT(exact.body, HasSubstr("<option value=\"name\" selected>Name (A–Z)</option>"));

    // The order is kept in the browser; the search text and page are dropped.
    auto fromSearch = visitor.Post("/sort?q=x&page=2", {{"sort", "name"}});
    EXPECT_EQ(fromSearch.Header("location"), "/");
}

TEST_F(RepoShell, SortCookieIsSecureBehindHTTPS) {
    ASSERT_NO_FATAL_FAILURE(start({.env = {{"BASE_URL", "https://git.example.org"}}}));
    // The request itself goes to the local server, so Secure has to come from the configured
    // BASE_URL, not from the connection. Passing data makes curl send a POST.
    auto sorted = testing::Fetch({"--data-raw", "sort=name", server->URL("/sort")});
    EXPECT_EQ(sorted.status, 302);
    EXPECT_EQ(sorted.Header("set-cookie"),
              "repo_sort=name; Path=/; Max-Age=31536000; Secure; SameSite=Lax");
}

// The repository has no commits, so none of the branches and paths below exist: the redirect is
// worked out from the query alone, and the page it leads to has to deal with a missing revision.
TEST_F(RepoShell, BranchSwitchRedirects) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(create("r").status, 302);
    ASSERT_EQ(create("p", {{"is_private", "1"}}).status, 302);
    CookieClient anonymous(server->URL(""));
    // A slash in the revision becomes %2F so that it stays one segment, while slashes in the path
    // remain separators. A blank revision leads to the repository page. "blob" without a path and
    // unknown views fall back to the tree, and "commits" drops the path.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"rev=%20%20&view=tree&path=a", "/r"},
        {"", "/r"},
        {"rev=main", "/r/tree/main"},
        {"rev=%20main%20&view=tree", "/r/tree/main"},
        {"rev=main&view=blob", "/r/tree/main"},
        {"rev=main&view=blob&path=docs/my%20file.md", "/r/blob/main/docs/my%20file.md"},
        {"rev=main&view=tree&path=a%20b/c", "/r/tree/main/a%20b/c"},
        {"rev=main&view=other&path=src", "/r/tree/main/src"},
        {"rev=feature/x&view=tree", "/r/tree/feature%2Fx"},
        {"rev=feature/x&view=commits&path=ignored", "/r/commits/feature%2Fx"},
        {"rev=release/next%20beta&view=blob&path=100%25.txt",
         "/r/blob/release%2Fnext%20beta/100%25.txt"},
    };
    for (const auto& [query, location] : cases) {
        SCOPED_TRACE(query);
        auto answer = anonymous.Get("/r/branch-switch?" + query);
        EXPECT_EQ(answer.status, 302);
        EXPECT_EQ(answer.Header("location"), location);
    }
    // To a visitor a private repository answers 404, the same status as the missing one below, so
    // the redirect does not reveal that it exists.
    auto hidden = anonymous.Get("/p/branch-switch?rev=main");
    EXPECT_EQ(hidden.status, 404);
    EXPECT_EQ(hidden.body, "Not found\n");
    EXPECT_EQ(admin->Get("/p/branch-switch?rev=main").Header("location"), "/p/tree/main");
    EXPECT_EQ(anonymous.Get("/missing/branch-switch?rev=main").status, 404);
}

// Listing is database work only: a git wrapper first on the server's PATH counts every git
// process, and list, search and sort requests add none.
TEST_F(RepoShell, ListingStartsNoGitProcess) {
    const std::string bin = dir / "bin";
    std::filesystem::create_directories(bin);
    const std::string counter = dir / "git-runs";
    // The wrapper adds one line per start and then hands over to git by absolute path; looked up
    // by name, it would find itself again through PATH.
    testing::WriteFile(bin + "/git",
                       "#!/bin/sh\necho run >> '" + counter + "'\nexec /usr/bin/git \"$@\"\n");
    std::filesystem::permissions(bin + "/git", std::filesystem::perms::owner_all);
    // The old PATH is kept behind the wrapper's directory so that the server still finds other
    // programs. Without one, a plain default is used, as building a string from a null pointer is
    // undefined.
    const char* path = std::getenv("PATH");
    ASSERT_NO_FATAL_FAILURE(
        start({.env = {{"PATH", bin + ":" + (path ? std::string(path) : "/usr/bin:/bin")}}}));
    ASSERT_EQ(create("counted", {{"description", "one"}}).status, 302);
    const auto runs = [&] { return Count(testing::ReadFile(counter), "run"); };
    // Taken after the creation, which runs git itself; only the difference from here on counts.
    const size_t before = runs();
    // Creation itself ran git through the wrapper.
    ASSERT_GT(before, 0u);

    CookieClient anonymous(server->URL(""));
    // Visitor and administrator both go through the listing, since they may see different rows.
    // Page 2 of a single match must still answer 200.
    for (auto* client : {&anonymous, admin.get()}) {
        EXPECT_EQ(client->Get("/").status, 200);
        EXPECT_EQ(client->Get("/?q=one&page=2").status, 200);
        EXPECT_EQ(client->Post("/sort", {{"sort", "name"}}).status, 302);
        EXPECT_EQ(listed(client->Get("/").body), std::vector<std::string>{"counted"});
    }
    // Equality means something only because the earlier check proved that the wrapper is in use; a
    // wrapper never reached would also give equal counts.
    EXPECT_EQ(runs(), before);
}

}  // namespace
}  // namespace vq
