// Issues, and comments, reactions and labels on issues and patches, through the running binary:
// alice, bob and the administrator sign in with curl cookie jars; repositories are made on disk
// and their privacy, label setting and labels written by SQL; every stored effect is read back
// with sqlite3.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "base/text.hpp"
#include "db/db.hpp"
#include "support/http_client.hpp"
#include "support/passwords.hpp"
#include "support/paths.hpp"
#include "support/server.hpp"

namespace vq {
namespace {

using testing::Answer;
using testing::CookieClient;
using testing::ExpectPlainLine;
using testing::Fetch;
using testing::FormFields;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ProcessOptions;
using testing::RunProcess;
using testing::ServeOptions;
using testing::ServerProcess;

const auto bg = Context::Background();
const std::string kThumbs = "\xF0\x9F\x91\x8D";
// The last three bytes are part of the accepted value: FormInputsAndQueryValues sends the first
// three alone and expects "Invalid emoji".
const std::string kHeart = "\xE2\x9D\xA4\xEF\xB8\x8F";

// Gives each test its own server process, a second connection to that server's database file,
// signed-in clients for three accounts, and three repositories. There is no SetUp: a test calls
// start() first, because the environment differs between tests, and until then the pointers are
// null and the IDs 0. Tests prepare state through `db`, act through post() and get(), and read the
// result back through sql().
class Items : public ::testing::Test {
protected:
    // Brings up the server and fills every member the tests use. A map passed in replaces the
    // default instead of adding to it, so a test that sets other variables has to repeat
    // RATE_LIMIT_DISABLED to keep the limits off. The function returns void because the ASSERT
    // macros need that.
    void start(std::map<std::string, std::optional<std::string>> env = {
                   {"RATE_LIMIT_DISABLED", "1"}}) {
        server =
            std::make_unique<ServerProcess>(testing::Binary(), ServeOptions{.env = std::move(env)});
        ASSERT_TRUE(server->Ready()) << server->Err();
        // The path and the connection come after Ready(), so the tests open the database of a
        // server that is already up.
        dbPath = server->DataDir() + "/vellumquire.db";
        auto opened = db::Open(dbPath);
        ASSERT_TRUE(opened) << opened.error().Message();
        db = std::move(*opened);
        // One hash serves all three accounts, and its password has to stay the same as the one
        // posted to /login below.
        const std::string hash = testing::CheapPasswordHash("password1");
        // The three accounts get the same arguments except for the name, so nothing but the name
        // and the order of creation sets the administrator apart. The ID is kept in `ids` for use
        // as an item's author, and the login fills the client's cookie jar for later requests.
        for (const char* name : {"admin", "alice", "bob"}) {
            auto id = db->CreateUser(bg, name, hash, db::NowISO(), false, std::nullopt);
            ASSERT_TRUE(id) << id.error().Message();
            ids[name] = *id;
            clients.emplace(name, std::make_unique<CookieClient>(server->URL("")));
            auto login =
                clients[name]->Post("/login", {{"username", name}, {"password", "password1"}});
            ASSERT_EQ(login.status, 302) << name << " " << login.body;
        }
        anon = std::make_unique<CookieClient>(server->URL(""));
        // The three repositories cover the cases the tests need: public with labelling by authors,
        // public without it, and private with it. The labels come in a fixed order as well:
        // FormInputsAndQueryValues looks for the values 1 and 2 in the form, which are bug and
        // docs as the first two labels of a fresh database.
        pub = repo("pub", false, true);
        plain = repo("plain", false, false);
        priv = repo("priv", true, true);
        bug = label(pub, "bug", "#d73a4a");
        docs = label(pub, "docs", "#a2eeef");
        privLabel = label(priv, "secret", "#000000");
    }

    // Makes a repository in two halves that must agree on the name: a bare git directory under
    // repos/ and a row in the database. Returns the row's ID. Failures are reported with EXPECT,
    // since a function with a return value cannot use ASSERT.
    int64_t repo(const std::string& name, bool isPrivate, bool userLabels) {
        const std::string dir = server->DataDir() + "/repos/" + name + ".git";
        EXPECT_EQ(RunProcess({"git", "init", "-q", "--bare", dir}).status, 0);
        auto made = db->CreateRepo(bg, name, std::nullopt, isPrivate, "main", db::NowISO());
        EXPECT_TRUE(made) << made.error().Message();
        // The setting is written by a separate UPDATE because the CreateRepo call above is given
        // no value for it.
        exec("UPDATE repositories SET allow_user_labels = ? WHERE id = ?",
             {int64_t(userLabels), made->ID});
        return made->ID;
    }

    // Creates a label and looks its ID up again by repository and name, since the result of
    // CreateLabel is used here only as success or failure. In the lookup, value() unwraps the
    // query's result and the leading star then unwraps the optional row, so a missing label is not
    // turned into an ID of 0.
    int64_t label(int64_t repoID, const std::string& name, const std::string& color) {
        EXPECT_TRUE(db->CreateLabel(bg, repoID, name, color, db::NowISO()));
        return *db->QueryInt(bg, "SELECT id FROM labels WHERE repo_id = ? AND name = ?",
                             {repoID, name})
                    .value();
    }

    // Runs a statement on the test's own connection, past the server's routes and their permission
    // checks. Values go in through `?` placeholders. The ASSERT leaves this function, not the test
    // that called it, so a failed statement marks the test as failed while the test runs on.
    void exec(const std::string& sql, db::Args args = {}) {
        auto done = db->Exec(bg, sql, args);
        ASSERT_TRUE(done) << sql << ": " << done.error().Message();
    }

    // One value read with the sqlite3 client.
    std::string sql(const std::string& query) {
        // The client is a separate process with its own connection, so it sees what has been
        // committed to the file and not what a connection still holds in an open transaction.
        auto out = RunProcess({"sqlite3", dbPath, query});
        EXPECT_EQ(out.status, 0) << out.err;
        // Only the one line end that sqlite3 prints after the row is removed. A value that itself
        // ends in a line feed keeps it, which TextsKeepTheirBytesAndEditsShowAtOnce needs for its
        // body ending in "lone CR\n".
        if (!out.out.empty() && out.out.back() == '\n') out.out.pop_back();
        return out.out;
    }

    // A fresh issue or patch with the status, by `author` (none: a deleted account), with one
    // comment by the same author. Returns the number; `itemID` and `commentID` are set.
    int64_t item(const std::string& kind, int64_t repoID, const std::string& status,
                 std::optional<int64_t> author, int64_t* itemID = nullptr,
                 int64_t* commentID = nullptr) {
        int64_t number = 0;
        int64_t id = 0;
        if (kind == "issues") {
            // CreateIssue hands back the number within the repository, so the row's ID takes a
            // second query. CreatePatch below returns both.
            number = db->CreateIssue(bg, repoID, author, "Title", "Body", db::NowISO(), {}).value();
            id = *db->QueryInt(bg, "SELECT id FROM issues WHERE repo_id = ? AND number = ?",
                               {repoID, number})
                      .value();
            // Status and comment are written straight to the database. That is how a closed or
            // merged item can have a comment at all, since the routes refuse new comments there to
            // everyone but the administrator.
            exec("UPDATE issues SET status = ? WHERE id = ?", {status, id});
            EXPECT_TRUE(db->AddIssueComment(bg, id, author, "first", db::NowISO()));
        } else {
            auto made = db->CreatePatch(bg, repoID, author, "Title", "", "diff", "A", "a@x",
                                        db::newVersion(), db::NowISO(), {})
                            .value();
            number = made.Number;
            id = made.ID;
            exec("UPDATE patches SET status = ? WHERE id = ?", {status, id});
            EXPECT_TRUE(db->AddPatchComment(bg, id, author, "first", db::NowISO()));
        }
        const std::string table = kind == "issues" ? "issue_comments" : "patch_comments";
        const std::string column = kind == "issues" ? "issue_id" : "patch_id";
        if (itemID) *itemID = id;
        // The item is new and has had one comment added, so the highest ID among its comments is
        // that comment.
        if (commentID) {
            *commentID =
                *db->QueryInt(bg, "SELECT MAX(id) FROM " + table + " WHERE " + column + " = ?",
                              {id})
                     .value();
        }
        return number;
    }

    // Sends a form as the named account, or as an anonymous visitor when `who` is empty. The
    // lookup uses at(), so a mistyped name throws instead of inserting a null client as operator[]
    // would.
    Answer post(const std::string& who, const std::string& path, const FormFields& fields = {}) {
        if (who.empty()) return anon->Post(path, fields);
        return clients.at(who)->Post(path, fields);
    }
    Answer get(const std::string& who, const std::string& path) {
        if (who.empty()) return anon->Get(path);
        return clients.at(who)->Get(path);
    }

    // Members are destroyed in reverse order of declaration, so the clients and the database
    // connection go before the server process. Keep the server first when adding members.
    std::unique_ptr<ServerProcess> server;
    std::string dbPath;
    std::unique_ptr<db::DB> db;
    std::map<std::string, int64_t> ids;
    std::map<std::string, std::unique_ptr<CookieClient>> clients;
    std::unique_ptr<CookieClient> anon;
    int64_t pub = 0, plain = 0, priv = 0, bug = 0, docs = 0, privLabel = 0;
};

// The limiter's answer: its 36 bytes carry no line end.
void expectLimited(const Answer& a, const std::string& what) {
    EXPECT_EQ(a.status, 429) << what;
    EXPECT_EQ(a.body, "Too many requests. Please slow down.") << what;
}

// Who may do what to an item of each status; the administrator may do everything everywhere.
TEST_F(Items, PermissionsFollowTheItemStatus) {
    start();
    // The two lists differ because the edit and delete steps below read the issues table only.
    // Each word selects one branch in the loop and is looked up in the rows' permission lists.
    const std::vector<std::string> issueActions = {"edit",  "delete", "comment",
                                                   "editc", "react",  "label"};
    const std::vector<std::string> patchActions = {"comment", "editc", "react", "label"};
    struct Row {
        std::string kind, status;
        bool deletedAuthor;
        std::string alice, bob;  // what each may do; alice is the author unless deleted
    } rows[] = {
        {"issues", "open", false, "edit delete comment editc react label", "comment react"},
        {"issues", "completed", false, "comment react label", "comment react"},
        {"issues", "closed", false, "react label", "react"},
        {"patches", "open", false, "comment editc react label", "comment react"},
        {"patches", "merged", false, "react label", "react"},
        {"patches", "closed", false, "react label", "react"},
        // Nobody but the administrator may edit, delete or label what a deleted account wrote.
        {"issues", "open", true, "comment react", "comment react"},
        {"patches", "open", true, "comment react", "comment react"},
    };
    // Runs every action of the row's kind as each of three accounts: four issue rows with six
    // actions and four patch rows with four give 4 * 6 * 3 + 4 * 4 * 3 = 120 requests.
    for (const auto& row : rows) {
        const auto& actions = row.kind == "issues" ? issueActions : patchActions;
        for (const std::string who : {"alice", "bob", "admin"}) {
            const std::string may = who == "alice" ? row.alice : who == "bob" ? row.bob : "all";
            for (const auto& action : actions) {
                // Both sides are padded with spaces so that whole words are compared. Without
                // that, "edit" would be found inside "editc": a row with "comment editc react
                // label" must not count as allowing "edit".
                const bool allowed =
                    may == "all" || (" " + may + " ").find(" " + action + " ") != std::string::npos;
                int64_t id = 0, cid = 0;
                const std::optional<int64_t> author =
                    row.deletedAuthor ? std::nullopt : std::optional<int64_t>(ids["alice"]);
                // Every combination gets an item of its own. A reaction, label or deletion from
                // one step would otherwise change what the next one finds, and a second reaction
                // with the same emoji would take the first one back.
                const int64_t n = item(row.kind, pub, row.status, author, &id, &cid);
                const std::string base = "/pub/" + row.kind + "/" + std::to_string(n);
                const std::string what = row.kind + " " + row.status +
                                         (row.deletedAuthor ? " (deleted author) " : " ") + who +
                                         " " + action;
                const std::string table = row.kind == "issues" ? "issue" : "patch";
                const std::string where = " WHERE " + table + "_id = " + std::to_string(id);
                Answer a;
                // `stored` is what the database holds after the request and `effect` what it holds
                // if the action took place. Both outcomes are judged with this pair: equal when
                // the action is allowed, different when it is refused.
                std::string stored;
                std::string effect;
                if (action == "edit") {
                    a = post(who, base + "/edit", {{"title", "Changed"}, {"edit_body", "B"}});
                    stored = sql("SELECT title FROM issues WHERE id = " + std::to_string(id));
                    effect = "Changed";
                } else if (action == "delete") {
                    a = post(who, base + "/delete");
                    // The count runs the other way round from the others: 0 means the deletion
                    // worked, and a refused one leaves 1.
                    stored = sql("SELECT COUNT(*) FROM issues WHERE id = " + std::to_string(id));
                    effect = "0";
                } else if (action == "comment") {
                    // The body is sent with outer spaces and searched for without them, so the
                    // check also covers trimming. The comment that item() wrote says "first" and
                    // is not counted.
                    a = post(who, base + "/comments", {{"body", " hello "}});
                    stored = sql("SELECT COUNT(*) FROM " + table + "_comments" + where +
                                 " AND body = 'hello'");
                    effect = "1";
                } else if (action == "editc") {
                    a = post(who, base + "/comments/" + std::to_string(cid) + "/edit",
                             {{"edit_body", "changed"}});
                    stored = sql("SELECT body FROM " + table +
                                 "_comments WHERE id = " + std::to_string(cid));
                    effect = "changed";
                } else if (action == "react") {
                    a = post(who, base + "/react", {{"emoji", kThumbs}});
                    stored = sql("SELECT COUNT(*) FROM " + table + "_reactions" + where);
                    effect = "1";
                } else {
                    // The label has to belong to the item's repository. With one from elsewhere
                    // the route also answers 302 but links nothing, as the guard test below shows.
                    a = post(who, base + "/labels/add", {{"label_id", std::to_string(bug)}});
                    stored = sql("SELECT COUNT(*) FROM " + table + "_labels" + where);
                    effect = "1";
                }
                if (allowed) {
                    EXPECT_EQ(a.status, action == "react" ? 303 : 302) << what << ": " << a.body;
                    // An edited comment is shown on the page around it, a new one on the
                    // newest page, scrolled to it.
                    const std::string held =
                        "?comment=" + std::to_string(cid) + "#comment-" + std::to_string(cid);
                    const std::string added =
                        "#comment-" + sql("SELECT MAX(id) FROM " + table + "_comments" + where);
                    // A deleted issue leads to the list, since its own page is gone. The reaction
                    // here names no comment, so it goes back to the plain item page, like edits
                    // and label changes.
                    EXPECT_EQ(a.Header("location"), action == "delete"    ? "/pub/issues"
                                                    : action == "editc"   ? base + held
                                                    : action == "comment" ? base + added
                                                                          : base)
                        << what;
                    EXPECT_EQ(stored, effect) << what;
                } else {
                    // A comment is refused only for the item's status, and says so.
                    const std::string why = action != "comment" ? "Forbidden"
                                            : row.kind == "issues"
                                                ? "This issue is closed to new comments."
                                                : "This patch is closed to new comments.";
                    ExpectPlainLine(a, 403, why, what);
                    // The answer alone would not show that a refused action left the data
                    // untouched, so the stored value is checked too.
                    EXPECT_NE(stored, effect) << what;
                }
            }
        }
    }
}

TEST_F(Items, AdministratorMovesIssuesAndLabelsItems) {
    start();
    int64_t id = 0;
    const int64_t n = item("issues", pub, "open", ids["alice"], &id);
    const std::string base = "/pub/issues/" + std::to_string(n);
    const std::string status = "SELECT status FROM issues WHERE id = " + std::to_string(id);
    // Each step starts from the status the one before left: open, closed, completed, completed,
    // open, closed, open. "complete" sets its status and may be repeated, while "close" closes an
    // open issue and reopens one that is closed or completed.
    struct Step {
        std::string action, after;
    } steps[] = {{"close", "closed"}, {"complete", "completed"}, {"complete", "completed"},
                 {"close", "open"},   {"close", "closed"},       {"close", "open"}};
    for (const auto& step : steps) {
        auto a = post("admin", base + "/" + step.action);
        EXPECT_EQ(a.status, 302) << step.action;
        EXPECT_EQ(a.Header("location"), base);
        EXPECT_EQ(sql(status), step.after) << step.action;
    }
    // Status changes touch the update time, never the edit time.
    EXPECT_EQ(sql("SELECT edited_at IS NULL FROM issues WHERE id = " + std::to_string(id)), "1");

    // Labels on both kinds of item: adding twice links once, removing a missing link is no
    // error, and neither touches the item's times.
    for (const std::string kind : {"issues", "patches"}) {
        int64_t itemID = 0;
        const int64_t number = item(kind, pub, "open", ids["alice"], &itemID);
        const std::string page = "/pub/" + kind + "/" + std::to_string(number);
        const std::string table = kind == "issues" ? "issue" : "patch";
        const std::string links = "SELECT COUNT(*) FROM " + table + "_labels WHERE " + table +
                                  "_id = " + std::to_string(itemID);
        // In SQL, joining text with NULL gives NULL, and edited_at is NULL on an item never
        // edited. Without the coalesce both readings would come out empty and the comparison after
        // the loop would pass whatever happened to updated_at.
        const std::string times = "SELECT updated_at || coalesce(edited_at, '') FROM " + kind +
                                  " WHERE id = " + std::to_string(itemID);
        const std::string before = sql(times);
        for (const std::string path :
             {"/labels/add", "/labels/add", "/labels/remove", "/labels/remove"}) {
            auto a = post("admin", page + path, {{"label_id", std::to_string(docs)}});
            EXPECT_EQ(a.status, 302) << kind << path;
            EXPECT_EQ(a.Header("location"), page);
            // The count after the four posts runs 1, 1, 0, 0.
            EXPECT_EQ(sql(links), path == "/labels/add" ? "1" : "0") << kind << path;
        }
        EXPECT_EQ(sql(times), before) << kind;
    }
}

TEST_F(Items, GuardsAndLookupsRefuseWithoutChangingAnything) {
    start();
    int64_t privIssue = 0, privComment = 0, pubIssue = 0, pubComment = 0, otherComment = 0;
    // Bob is the author of this private issue. The 404 answers below therefore show that a
    // repository's privacy outweighs authorship.
    const int64_t pn = item("issues", priv, "open", ids["bob"], &privIssue, &privComment);
    const int64_t n = item("issues", pub, "open", ids["alice"], &pubIssue, &pubComment);
    // A second issue in the same repository supplies a comment that exists but belongs to another
    // item, for the reaction case that must not find it.
    item("issues", pub, "open", ids["alice"], nullptr, &otherComment);
    const int64_t patchN = item("patches", pub, "open", ids["alice"]);
    const std::string privBase = "/priv/issues/" + std::to_string(pn);
    const std::string base = "/pub/issues/" + std::to_string(n);
    const std::string patchBase = "/pub/patches/" + std::to_string(patchN);
    // Gathers the row counts and texts of the issue tables into one string, so that a single
    // comparison covers all the cases. Patches are not part of it: the patch cases are judged by
    // status, body and location.
    auto snapshot = [&] {
        return sql(
            "SELECT (SELECT COUNT(*) FROM issues) || ' ' || (SELECT COUNT(*) FROM "
            "issue_comments) || ' ' || (SELECT COUNT(*) FROM issue_reactions) || ' ' || "
            "(SELECT COUNT(*) FROM issue_labels) || ' ' || (SELECT group_concat(title || "
            "status || body) FROM issues) || (SELECT group_concat(body) FROM "
            "issue_comments)");
    };
    // This issue has to exist before `before` is read, or its own creation would show up as a
    // change at the end.
    const int64_t plainN = item("issues", plain, "open", ids["alice"]);
    const std::string before = snapshot();

    // One request and its expected answer. An empty `who` is an anonymous visitor, `body` is given
    // without the line end the server adds, and `location` has a default so that most rows can
    // leave it out.
    struct Case {
        std::string who, method, path;
        FormFields fields;
        int status;
        std::string body;  // plain-text answers; empty: only the status (and Location) checked
        std::string location = "";
    } cases[] = {
        // A private repository does not exist for bob.
        {"bob", "GET", "/priv/issues", {}, 404, "Not found"},
        {"bob", "GET", privBase, {}, 404, "Not found"},
        {"bob", "GET", "/priv/issues/new", {}, 404, "Not found"},
        {"bob", "POST", "/priv/issues", {{"title", "x"}}, 404, "Not found"},
        {"bob", "POST", privBase + "/comments", {{"body", "x"}}, 404, "Not found"},
        {"bob",
         "POST",
         privBase + "/comments/" + std::to_string(privComment) + "/edit",
         {{"edit_body", "x"}},
         404,
         "Not found"},
        {"bob", "POST", privBase + "/react", {{"emoji", kThumbs}}, 404, "Not found"},
        {"bob", "POST", privBase + "/edit", {{"title", "x"}}, 404, "Not found"},
        {"bob", "POST", privBase + "/delete", {}, 404, "Not found"},
        {"bob",
         "POST",
         privBase + "/labels/add",
         {{"label_id", std::to_string(privLabel)}},
         404,
         "Not found"},
        {"bob", "POST", privBase + "/labels/remove", {{"label_id", "1"}}, 404, "Not found"},
        // Lookups stay inside the repository and the item.
        {"admin",
         "POST",
         base + "/comments/" + std::to_string(privComment) + "/edit",
         {{"edit_body", "x"}},
         404,
         "Not found"},
        {"admin",
         "POST",
         base + "/react",
         {{"emoji", kThumbs}, {"comment_id", std::to_string(otherComment)}},
         404,
         "Not found"},
        {"admin",
         "POST",
         base + "/react",
         {{"emoji", kThumbs}, {"comment_id", "x"}},
         404,
         "Not found"},
        {"admin",
         "POST",
         base + "/labels/add",
         {{"label_id", std::to_string(privLabel)}},
         302,
         "",
         base},
        {"admin", "POST", "/pub/issues/999/edit", {{"title", "x"}}, 404, "Not found"},
        {"admin", "POST", "/nope/issues/1/delete", {}, 404, "Not found"},
        // Only the administrator completes, closes and merges.
        {"bob", "POST", base + "/complete", {}, 403, "Forbidden"},
        {"bob", "POST", base + "/close", {}, 403, "Forbidden"},
        {"alice", "POST", base + "/close", {}, 403, "Forbidden"},
        {"bob", "POST", patchBase + "/merge", {}, 403, "Forbidden"},
        {"bob", "POST", patchBase + "/close", {}, 403, "Forbidden"},
        // Authors label only where the repository allows it.
        {"alice",
         "POST",
         "/plain/issues/" + std::to_string(plainN) + "/labels/add",
         {{"label_id", "1"}},
         403,
         "Forbidden"},
        // Anonymous visitors: the label routes answer 401, the others send them to sign in.
        {"",
         "POST",
         base + "/labels/add",
         {{"label_id", std::to_string(bug)}},
         401,
         "Unauthorized"},
        {"",
         "POST",
         base + "/labels/remove",
         {{"label_id", std::to_string(bug)}},
         401,
         "Unauthorized"},
        {"",
         "POST",
         patchBase + "/labels/add",
         {{"label_id", std::to_string(bug)}},
         401,
         "Unauthorized"},
        {"", "GET", "/pub/issues/new", {}, 302, "", "/login"},
        {"", "POST", "/pub/issues", {{"title", "x"}}, 302, "", "/login"},
        {"", "POST", base + "/comments", {{"body", "x"}}, 302, "", "/login"},
        {"",
         "POST",
         base + "/comments/" + std::to_string(pubComment) + "/edit",
         {{"edit_body", "x"}},
         302,
         "",
         "/login"},
        {"", "POST", base + "/react", {{"emoji", kThumbs}}, 302, "", "/login"},
        {"", "POST", base + "/edit", {{"title", "x"}}, 302, "", "/login"},
        {"", "POST", base + "/delete", {}, 302, "", "/login"},
        {"", "POST", base + "/complete", {}, 302, "", "/login"},
        {"", "POST", base + "/close", {}, 302, "", "/login"},
        {"", "GET", "/pub/patches/new", {}, 302, "", "/login"},
        {"", "POST", "/pub/patches", {}, 302, "", "/login"},
        {"", "POST", patchBase + "/upload", {}, 302, "", "/login"},
        {"", "POST", patchBase + "/comments", {{"body", "x"}}, 302, "", "/login"},
        {"", "POST", patchBase + "/react", {{"emoji", kThumbs}}, 302, "", "/login"},
        {"", "POST", patchBase + "/merge", {}, 302, "", "/login"},
    };
    for (const auto& c : cases) {
        const std::string what =
            (c.who.empty() ? "anonymous" : c.who) + " " + c.method + " " + c.path;
        // The fields matter for posts only; a GET row leaves them empty.
        auto a = c.method == "GET" ? get(c.who, c.path) : post(c.who, c.path, c.fields);
        EXPECT_EQ(a.status, c.status) << what << ": " << a.body;
        if (!c.body.empty()) {
            EXPECT_EQ(a.body, c.body + "\n") << what;
        }
        if (!c.location.empty()) {
            EXPECT_EQ(a.Header("location"), c.location) << what;
        }
    }
    // This also settles the case of the foreign label, which answers 302 like a success: the
    // number of label links has to be the same as before.
    EXPECT_EQ(snapshot(), before);

    // A post from another site is refused before any handler runs.
    auto cross =
        clients["admin"]->Post(base + "/delete", {}, {"-H", "Origin: http://evil.example"});
    // The administrator may delete this issue, and the same client is used successfully elsewhere,
    // so the Origin header is what the refusal rests on. The row count then shows that the
    // deletion did not run.
    EXPECT_EQ(cross.status, 403);
    EXPECT_EQ(sql("SELECT COUNT(*) FROM issues WHERE id = " + std::to_string(pubIssue)), "1");
}

TEST_F(Items, FormInputsAndQueryValues) {
    // Small limits keep the test strings short: 10 bytes for a title and 20 for a text.
    start({{"RATE_LIMIT_DISABLED", "1"}, {"MAX_TITLE_BYTES", "10"}, {"MAX_TEXT_BODY_BYTES", "20"}});
    exec("UPDATE repositories SET issue_template = 'Steps:' WHERE id = ?", {pub});
    // Seven issues come first so that number 7 exists for the "7x" request and the next one is
    // number 8. The later checks for numbers 9 and 10 depend on this count as well.
    for (int i = 0; i < 7; ++i) item("issues", pub, "open", ids["alice"]);
    int64_t id = 0, cid = 0;
    const int64_t n = item("issues", pub, "open", ids["alice"], &id, &cid);  // #8
    const std::string base = "/pub/issues/" + std::to_string(n);

    // Numbers are their leading digits.
    auto seven = get("bob", "/pub/issues/7x");
    EXPECT_EQ(seven.status, 200);
    EXPECT_THAT(seven.body, HasSubstr("<span class=\"issue-number\">#7</span>"));
    ExpectPlainLine(get("bob", "/pub/issues/abc"), 404, "Not found", "abc");

    // One string exactly at each limit and one a byte over it, so that an off-by-one error in
    // either direction is caught.
    const std::string over(11, 't'), exact(10, 't'), body20(20, 'b'), body21(21, 'b');
    struct Case {
        std::string path;
        FormFields fields;
        int status;
        std::string body;
    } cases[] = {
        {"/pub/issues", {{"title", over}}, 422, "Bad Request"},
        {"/pub/issues", {{"title", "t"}, {"body", body21}}, 422, "Bad Request"},
        {base + "/edit", {{"title", over}, {"edit_body", ""}}, 422, "Bad Request"},
        {base + "/edit", {{"title", "t"}, {"edit_body", body21}}, 422, "Bad Request"},
        {base + "/edit", {{"title", "  "}, {"edit_body", ""}}, 422, "Title is required"},
        {base + "/comments", {{"body", body21}}, 422, "Bad Request"},
        {base + "/comments/" + std::to_string(cid) + "/edit",
         {{"edit_body", body21}},
         422,
         "Bad Request"},
        {base + "/comments/" + std::to_string(cid) + "/edit",
         {{"edit_body", " \n "}},
         422,
         "Comment is required"},
        {base + "/react", {{"emoji", kThumbs + " "}}, 400, "Invalid emoji"},
        {base + "/react", {{"emoji", "\xE2\x9D\xA4"}}, 400, "Invalid emoji"},
        {base + "/react", {{"emoji", ""}}, 400, "Invalid emoji"},
    };
    // Alice wrote the issue and its comment, so permission is not what stops these posts. The
    // emoji rows show that the value has to match exactly: a trailing space is enough to refuse
    // it.
    for (const auto& c : cases) {
        ExpectPlainLine(post("alice", c.path, c.fields), c.status, c.body, c.path);
    }
    // Still the eight issues made above, so neither refused post to /pub/issues left a row behind.
    EXPECT_EQ(sql("SELECT COUNT(*) FROM issues"), "8");
    EXPECT_EQ(sql("SELECT title || body FROM issues WHERE id = " + std::to_string(id)),
              "TitleBody");
    EXPECT_EQ(sql("SELECT COUNT(*) FROM issue_reactions"), "0");

    // Exactly at the limits passes; the title is stored trimmed, the body as sent.
    auto made = post("alice", "/pub/issues", {{"title", exact}, {"body", body20}});
    EXPECT_EQ(made.status, 302);
    // Number 9 follows 8 directly, which shows that the refused posts used up no number.
    EXPECT_EQ(made.Header("location"), "/pub/issues/9");
    auto spaced = post("alice", "/pub/issues", {{"title", " x "}, {"body", "\n\nb\n\n"}});
    EXPECT_EQ(spaced.Header("location"), "/pub/issues/10");
    // The five characters are two line feeds, the letter b and two more line feeds: the body kept
    // its outer line ends while the title lost its spaces.
    EXPECT_EQ(sql("SELECT title || '|' || length(body) FROM issues WHERE number = 10"), "x|5");
    EXPECT_EQ(post("alice", base + "/edit", {{"title", exact}, {"edit_body", body20}}).status, 302);
    EXPECT_EQ(post("alice", base + "/comments", {{"body", body20}}).status, 302);
    EXPECT_EQ(post("alice", base + "/react", {{"emoji", kHeart}}).status, 303);

    // An empty title shows the form again with the message and what was typed: the text, not
    // the template, and the chosen labels checked; a blank comment is dropped.
    auto empty =
        post("alice", "/pub/issues", {{"title", "   "}, {"body", "<typed>"}, {"label_ids", "2"}});
    // A new issue without a title gets its form back with status 200, unlike an edit without one,
    // which was answered above with 422 and a plain line.
    EXPECT_EQ(empty.status, 200);
    EXPECT_THAT(empty.body, HasSubstr("<p class=\"form-error\">Title is required</p>"));
    EXPECT_THAT(empty.body, HasSubstr(">\n&lt;typed&gt;</textarea>"));
    // Label 1 was not sent, so its value is followed directly by the end of the tag, with no
    // "checked" in between. Label 2 was sent and has it.
    EXPECT_THAT(empty.body, HasSubstr("name=\"label_ids\" value=\"1\"><span"));
    EXPECT_THAT(empty.body, HasSubstr("name=\"label_ids\" value=\"2\" checked><span"));
    EXPECT_THAT(empty.body, Not(HasSubstr("Steps:")));
    EXPECT_THAT(get("alice", "/pub/issues/new").body, HasSubstr(">\nSteps:</textarea>"));
    // The count is read here and not written as a number, because an earlier post in this test has
    // already added a comment.
    const std::string comments = sql("SELECT COUNT(*) FROM issue_comments");
    auto blank = post("alice", base + "/comments", {{"body", " \n\t "}});
    EXPECT_EQ(blank.status, 302);
    EXPECT_EQ(blank.Header("location"), base);
    EXPECT_EQ(sql("SELECT COUNT(*) FROM issue_comments"), comments);
    // Eight from the setup and two accepted posts; the form shown again created nothing.
    EXPECT_EQ(sql("SELECT COUNT(*) FROM issues"), "10");
}

// Titles and comments made only of Unicode white space are empty, on issues and patches alike;
// surrounding white space goes, a zero-width space (not white space) stays.
TEST_F(Items, UnicodeBlankTextsCountAsEmpty) {
    start();
    int64_t id = 0, cid = 0, pid = 0, pcid = 0;
    // The call to item() inside this expression also fills `id` and `cid`, so it has to run before
    // either is used.
    const std::string base =
        "/pub/issues/" + std::to_string(item("issues", pub, "open", ids["alice"], &id, &cid));
    const std::string pbase =
        "/pub/patches/" + std::to_string(item("patches", pub, "open", ids["alice"], &pid, &pcid));
    // All four tables need at least one row before this is read. group_concat over no rows gives
    // NULL, which would turn the whole joined text into NULL and make the two readings equal
    // whatever changed. The two item() calls above see to that.
    const std::string stored =
        "SELECT (SELECT group_concat(title || body, '|') FROM issues) || (SELECT "
        "group_concat(title || description, '|') FROM patches) || (SELECT group_concat(body, "
        "'|') FROM issue_comments) || (SELECT group_concat(body, '|') FROM patch_comments)";
    const std::string before = sql(stored);
    // The values cover single Unicode spaces and separators, two of them together, and a mix with
    // an ordinary space and a tab, so trimming has to handle both sorts in one text.
    for (const std::string blank : {"\u00a0\u3000", "\u2003", "\u2028", "\u0085", "\u00a0 \t"}) {
        const std::string what = Quote(blank);
        auto made = post("admin", "/pub/issues", {{"title", blank}, {"body", "typed"}});
        EXPECT_EQ(made.status, 200) << what;
        EXPECT_THAT(made.body, HasSubstr("<p class=\"form-error\">Title is required</p>")) << what;
        // Issues and patches name their text field differently, so each path is paired with its
        // own. The text is valid here, which leaves the blank title as the reason for the refusal.
        for (const auto& [path, field] : {std::pair{base + "/edit", "edit_body"},
                                          std::pair{pbase + "/edit", "edit_description"}}) {
            ExpectPlainLine(post("admin", path, {{"title", blank}, {field, "b"}}), 422,
                            "Title is required", what + " " + path);
        }
        // A blank new comment is dropped and the visitor sent back to the page, while a blank edit
        // is refused with 422: accepting it would leave an existing comment empty.
        for (const auto& [page, comment] : {std::pair{base, cid}, std::pair{pbase, pcid}}) {
            auto posted = post("admin", page + "/comments", {{"body", blank}});
            EXPECT_EQ(posted.status, 302) << what;
            EXPECT_EQ(posted.Header("location"), page) << what;
            ExpectPlainLine(post("admin", page + "/comments/" + std::to_string(comment) + "/edit",
                                 {{"edit_body", blank}}),
                            422, "Comment is required", what + " " + page);
        }
    }
    EXPECT_EQ(sql(stored), before);

    EXPECT_EQ(post("admin", "/pub/issues", {{"title", "\u00a0Fix\u3000"}}).status, 302);
    EXPECT_EQ(sql("SELECT title FROM issues ORDER BY id DESC LIMIT 1"), "Fix");
    EXPECT_EQ(post("admin", "/pub/issues", {{"title", "\u200b"}}).status, 302);
    // The title is read as hex because a zero-width space would not be visible in a failure
    // message. E2808B is U+200B in UTF-8.
    EXPECT_EQ(sql("SELECT hex(title) FROM issues ORDER BY id DESC LIMIT 1"), "E2808B");
}

// Over-size item posts answer 413 like every other form, text fields that are not UTF-8 or
// hold control characters 400; none stores anything.
TEST_F(Items, OversizeAndInvalidTextPostsChangeNothing) {
    // The request limit of 4096 bytes lies below the 5000-byte text used here, so those posts are
    // refused for their size as a whole, with 413, and not with the 422 that a too long field
    // gets.
    start({{"RATE_LIMIT_DISABLED", "1"}, {"MAX_UPLOAD_BYTES", "4096"}});
    int64_t id = 0, cid = 0, pid = 0, pcid = 0;
    const std::string base =
        "/pub/issues/" + std::to_string(item("issues", pub, "open", ids["alice"], &id, &cid));
    const std::string pbase =
        "/pub/patches/" + std::to_string(item("patches", pub, "open", ids["alice"], &pid, &pcid));
    const std::string cedit = base + "/comments/" + std::to_string(cid) + "/edit";
    const std::string pcedit = pbase + "/comments/" + std::to_string(pcid) + "/edit";
    const std::string big(5000, 'x');
    // The bytes FF and FE occur nowhere in valid UTF-8.
    const std::string bad = "bad\xff\xfe";
    const std::string tooLarge = "Request too large", notUTF8 = "Text must be valid UTF-8.";
    const std::string control = "Text must not contain control characters.";
    // The length is given because the constructor without it stops at the first NUL and would
    // leave just "a".
    const std::string nul("a\0b", 3);
    // One post and its refusal. In the last row the literal is split after \x0c because a hex
    // escape takes in every hex digit that follows, and the letter b is one.
    struct Case {
        std::string path;
        FormFields fields;
        int status;
        std::string body;
    } cases[] = {
        {"/pub/issues", {{"title", "t"}, {"body", big}}, 413, tooLarge},
        {base + "/edit", {{"title", "t"}, {"edit_body", big}}, 413, tooLarge},
        {base + "/comments", {{"body", big}}, 413, tooLarge},
        {cedit, {{"edit_body", big}}, 413, tooLarge},
        {base + "/react", {{"emoji", kThumbs}, {"pad", big}}, 413, tooLarge},
        {base + "/labels/add", {{"label_id", std::to_string(bug)}, {"pad", big}}, 413, tooLarge},
        {pbase + "/edit", {{"title", "t"}, {"edit_description", big}}, 413, tooLarge},
        {pbase + "/comments", {{"body", big}}, 413, tooLarge},
        {pcedit, {{"edit_body", big}}, 413, tooLarge},
        {pbase + "/merge", {{"version", "v"}, {"pad", big}}, 413, tooLarge},
        {"/pub/issues", {{"title", bad}}, 400, notUTF8},
        {"/pub/issues", {{"title", "t"}, {"body", bad}}, 400, notUTF8},
        {base + "/edit", {{"title", bad}, {"edit_body", ""}}, 400, notUTF8},
        {base + "/edit", {{"title", "t"}, {"edit_body", bad}}, 400, notUTF8},
        {base + "/comments", {{"body", bad}}, 400, notUTF8},
        {cedit, {{"edit_body", bad}}, 400, notUTF8},
        {pbase + "/edit", {{"title", bad}, {"edit_description", ""}}, 400, notUTF8},
        {pbase + "/edit", {{"title", "t"}, {"edit_description", bad}}, 400, notUTF8},
        {pbase + "/comments", {{"body", bad}}, 400, notUTF8},
        {pcedit, {{"edit_body", bad}}, 400, notUTF8},
        // What a browser would save otherwise: a NUL as U+FFFD, a title's line end not at all.
        {"/pub/issues", {{"title", nul}}, 400, control},
        {"/pub/issues", {{"title", "a\nb"}}, 400, control},
        {base + "/edit", {{"title", "t"}, {"edit_body", nul}}, 400, control},
        {base + "/comments", {{"body", "\x1b[2J"}}, 400, control},
        {pbase + "/edit", {{"title", "a\rb"}, {"edit_description", ""}}, 400, control},
        {pcedit,
         {{"edit_body",
           "a\x0c"
           "b"}},
         400,
         control},
    };
    // The status columns are included for the merge case, and the counts of reactions and labels
    // for the posts that carry a valid emoji or label next to the oversized padding.
    const std::string stored =
        "SELECT (SELECT group_concat(title || body || status, '|') FROM issues) || (SELECT "
        "group_concat(title || description || status, '|') FROM patches) || (SELECT "
        "group_concat(body, '|') FROM issue_comments) || (SELECT group_concat(body, '|') FROM "
        "patch_comments) || (SELECT COUNT(*) FROM issue_reactions) || (SELECT COUNT(*) FROM "
        "issue_labels)";
    const std::string before = sql(stored);
    // The posts come from the administrator, who may take all these actions, so the size or the
    // text is the reason for each refusal.
    for (const auto& c : cases) {
        ExpectPlainLine(post("admin", c.path, c.fields), c.status, c.body,
                        c.path + " " + std::to_string(c.status));
    }
    EXPECT_EQ(sql(stored), before);
}

// A text is stored as typed, with every line end made the LF a browser shows (CR LF and a lone
// CR alike), and shown in its edit box after a line feed that the HTML parser drops; an edit
// shows its new rendering on the next view although every text's rendering is kept.
TEST_F(Items, TextsKeepTheirBytesAndEditsShowAtOnce) {
    start();
    int64_t id = 0, cid = 0;
    const std::string base =
        "/pub/issues/" + std::to_string(item("issues", pub, "open", ids["alice"], &id, &cid));
    // Holds CR LF, two lone CRs in a row, indentation, and line ends at both edges. Each CR LF
    // becomes one LF and each lone CR becomes one as well, so "code\r\rlone" is stored as
    // "code\n\nlone".
    const std::string body = "\r\nSecond line after a blank\r\n    indented code\r\rlone CR\r\n";
    EXPECT_EQ(post("alice", base + "/edit", {{"title", "T"}, {"edit_body", body}}).status, 302);
    EXPECT_EQ(sql("SELECT body FROM issues WHERE id = " + std::to_string(id)),
              "\nSecond line after a blank\n    indented code\n\nlone CR\n");
    // Two line feeds follow the opening tag: the parser drops the first, and the second is the
    // text's own blank first line. With just one, that line would vanish from the edit box and be
    // lost on the next save.
    EXPECT_THAT(
        get("alice", base).body,
        HasSubstr(">\n\nSecond line after a blank\n    indented code\n\nlone CR\n</textarea>"));

    const std::string edit = base + "/comments/" + std::to_string(cid) + "/edit";
    // Going back to "one" matters: its rendering was already made in the first round, so the third
    // round shows that a return to an earlier text is displayed correctly too.
    for (const std::string word : {"one", "two", "one"}) {
        EXPECT_EQ(post("alice", edit, {{"edit_body", "**" + word + "**"}}).status, 302);
        const std::string page = get("", base).body;
        EXPECT_THAT(page, HasSubstr("<strong>" + word + "</strong>")) << word;
        // The other word must be gone, which rules out a page that still shows the previous
        // rendering.
        EXPECT_THAT(page, Not(HasSubstr(word == "one" ? "<strong>two" : "<strong>one"))) << word;
    }
}

// An edit of, or a reaction to, a comment older than the newest page's leads back to the page
// that holds it; a reaction to the item itself to the newest page.
TEST_F(Items, ActionsOnAnOlderCommentReturnToItsPage) {
    start();
    int64_t id = 0, cid = 0;
    const std::string base =
        "/pub/issues/" + std::to_string(item("issues", pub, "open", ids["alice"], &id, &cid));
    // One statement adds 120 comments, far quicker than as many posts. The recursive part counts j
    // from 1 to 120, and each comment is dated j minutes into the year 2100, so all of them sort
    // after the one item() wrote with the current time.
    exec(
        "INSERT INTO issue_comments (issue_id, body, created_at) "
        "WITH RECURSIVE k(j) AS (SELECT 1 UNION ALL SELECT j + 1 FROM k WHERE j < 120) "
        "SELECT ?, 'later ' || j, strftime('%Y-%m-%dT%H:%M:%fZ', '2100-01-01', '+' || j || "
        "' minutes') FROM k",
        {id});
    const std::string held =
        base + "?comment=" + std::to_string(cid) + "#comment-" + std::to_string(cid);
    const std::string shown = "id=\"comment-" + std::to_string(cid) + "\"";
    // Makes sure the setup works: with 121 comments the first one is no longer on the newest page.
    // If it were, the checks below would prove nothing about finding its page.
    EXPECT_THAT(get("alice", base).body, Not(HasSubstr(shown)));

    const Answer edited = post("alice", base + "/comments/" + std::to_string(cid) + "/edit",
                               {{"edit_body", "changed"}});
    EXPECT_EQ(edited.status, 302) << edited.body;
    EXPECT_EQ(edited.Target(), held);
    const Answer reacted =
        post("alice", base + "/react", {{"emoji", kThumbs}, {"comment_id", std::to_string(cid)}});
    EXPECT_EQ(reacted.status, 303) << reacted.body;
    EXPECT_EQ(reacted.Target(), held);
    // The part from '#' on is for the browser and not sent to a server, so it is cut off before
    // the page is requested.
    EXPECT_THAT(get("alice", held.substr(0, held.find('#'))).body, HasSubstr(shown));
    // Without a comment_id the reaction is to the issue itself, and the redirect carries no
    // comment.
    EXPECT_EQ(post("alice", base + "/react", {{"emoji", kThumbs}}).Target(), base);
}

TEST_F(Items, LabelFilterReadsBothFormsAndAnyNumberOfIds) {
    start();
    int64_t a = 0, b = 0;
    // One open issue with bug, one closed issue with docs, and one open issue without labels.
    // Filtering by both labels must give one open and one closed: the third issue would raise the
    // open count to 2 if the filter were ignored, and asking for both labels at once would find
    // none.
    item("issues", pub, "open", ids["alice"], &a);
    item("issues", pub, "closed", ids["alice"], &b);
    item("issues", pub, "open", ids["alice"]);
    ASSERT_TRUE(db->AddIssueLabel(bg, a, bug));
    ASSERT_TRUE(db->AddIssueLabel(bg, b, docs));
    const std::string bugID = std::to_string(bug), docsID = std::to_string(docs);

    // The same two IDs in both spellings, mixed with entries that are not numbers. "x" and the
    // empty entry are skipped without an error.
    auto comma = get("", "/pub/issues?labels=" + bugID + ",x,," + docsID);
    auto repeated = get("", "/pub/issues?labels=" + bugID + "&labels=x&labels=" + docsID);
    for (const auto* page : {&comma, &repeated}) {
        EXPECT_EQ(page->status, 200);
        // Whichever form came in, the page's own links use the comma form with the two valid IDs.
        // The ampersand is escaped because it stands in an HTML attribute.
        const std::string suffix = "&amp;labels=" + bugID + "," + docsID;
        EXPECT_THAT(page->body, HasSubstr("href=\"/pub/issues?status=open" + suffix +
                                          "\">Open <span class=\"tab-count\">1</span></a>"));
        EXPECT_THAT(page->body, HasSubstr("href=\"/pub/issues?status=closed" + suffix +
                                          "\">Closed <span class=\"tab-count\">1</span></a>"));
        EXPECT_THAT(page->body, HasSubstr("Filter by label<span class=\"tab-count\">2</span>"));
        EXPECT_THAT(page->body, HasSubstr("href=\"/pub/issues?status=open\">Clear</a>"));
    }
    // A filter of foreign ids only matches nothing.
    auto foreign = get("", "/pub/issues?labels=" + std::to_string(privLabel));
    // The filter is kept in the links although it matches nothing here, and a count of zero is
    // left out: "Open" is followed directly by the closing tag.
    EXPECT_THAT(foreign.body, HasSubstr("No open issues."));
    EXPECT_THAT(foreign.body,
                HasSubstr("status=open&amp;labels=" + std::to_string(privLabel) + "\">Open </a>"));
    EXPECT_THAT(foreign.body, HasSubstr("\">Closed </a>"));

    // More ids than a statement takes variables: the same answer as the ids that matter.
    std::string query = "labels=";
    // SQLite takes 32766 variables in a statement by default, and 40000 IDs go beyond that. The
    // range includes the small IDs of the labels made in start(), so the issue labelled bug still
    // has to be found.
    for (int i = 1; i <= 40000; ++i) query += std::to_string(i) + ",";
    testing::TempDir dir;
    testing::WriteFile(dir / "query", query);
    // The query is about 229 kB, more than Linux accepts as a single program argument. curl
    // therefore reads it from a file, and -G moves it into the URL instead of sending it as a
    // body.
    auto many = Fetch({"-G", "--data-binary", "@" + (dir / "query"), server->URL("/pub/issues")});
    EXPECT_EQ(many.status, 200) << many.body.substr(0, 200);
    EXPECT_THAT(many.body, HasSubstr("Open <span class=\"tab-count\">1</span>"));
    // The filter's counter shows the IDs asked for, whether or not a label with that ID exists.
    EXPECT_THAT(many.body, HasSubstr("Filter by label<span class=\"tab-count\">40000</span>"));
}

TEST_F(Items, LimitersCountPerUserAcrossRepositories) {
    // nullopt takes the place of the "1" in the default map, so this server runs with its limits
    // on.
    start({{"RATE_LIMIT_DISABLED", std::nullopt}});
    // Ten new issues, three of them refused by validation, over two repositories.
    for (int i = 0; i < 10; ++i) {
        // For i = 0, 3, 6 and 9 the title is blank and the form comes back with 200; the other six
        // create an issue and answer 302. Odd values of i go to pub and even ones to plain, five
        // each.
        FormFields fields = {{"title", i % 3 == 0 ? " " : "t"}};
        auto a = post("alice", i % 2 ? "/pub/issues" : "/plain/issues", fields);
        EXPECT_EQ(a.status, i % 3 == 0 ? 200 : 302) << i;
    }
    // Plain has received only five of the ten posts, so a refusal here means that both
    // repositories, and the blank titles too, count towards one limit.
    auto eleventh = post("alice", "/plain/issues", {{"title", "t"}});
    expectLimited(eleventh, "11th issue");
    // Bob's post passes while alice is held back, so the count is kept for each user.
    EXPECT_EQ(post("bob", "/pub/issues", {{"title", "t"}}).status, 302);

    // Written straight to the database, so this issue is not a post that counts against bob's
    // limit.
    const int64_t n = item("issues", pub, "open", ids["bob"]);
    const std::string base = "/pub/issues/" + std::to_string(n);
    // Sixty in one go: one at a time, a loaded machine can stretch them past the minute.
    const std::vector<std::pair<std::string, FormFields>> reactions(
        60, {base + "/react", {{"emoji", kThumbs}}});
    EXPECT_EQ(clients.at("bob")->PostEach(reactions), std::vector<int>(60, 303));
    expectLimited(post("bob", base + "/react", {{"emoji", kThumbs}}), "61st reaction");

    // Anonymous label posts stop at the sign-in check and spend nothing.
    for (int i = 0; i < 31; ++i) {
        // 31 posts are one more than the limit of 30 tested below, and every one still has to
        // answer 401 and not 429.
        ASSERT_EQ(post("", base + "/labels/add", {{"label_id", "1"}}).status, 401) << i;
    }
    std::vector<std::pair<std::string, FormFields>> changes;
    for (int i = 0; i < 30; ++i) {
        // Even steps add the label and odd ones remove it. Thirty accepted changes followed by a
        // refusal show that the two routes share one count.
        changes.push_back({base + (i % 2 ? "/labels/remove" : "/labels/add"),
                           {{"label_id", std::to_string(bug)}}});
    }
    EXPECT_EQ(clients.at("admin")->PostEach(changes), std::vector<int>(30, 302));
    expectLimited(post("admin", base + "/labels/add", {{"label_id", std::to_string(bug)}}),
                  "31st label change");
}

TEST_F(Items, ParallelTogglesLeaveOneReactionAndNumbersAreNeverReused) {
    start();
    int64_t id = 0;
    const int64_t n = item("issues", pub, "open", ids["alice"], &id);
    // The session cookie is copied out so that each thread can send it with its own request,
    // without sharing alice's client and its cookie jar.
    const std::string cookie = "session=" + clients["alice"]->Cookie("session").value();
    const std::string url = server->URL("/pub/issues/" + std::to_string(n) + "/react");
    std::vector<std::thread> threads;
    // Twenty threads raise this counter, so it has to be atomic.
    std::atomic<int> redirected = 0;
    for (int i = 0; i < 20; ++i) {
        threads.emplace_back([&, i] {
            // Ten requests carry one emoji and ten the other, so the race covers both taking a
            // reaction back and swapping it for a different one.
            auto a = Fetch({"-X", "POST", "-H", "Cookie: " + cookie, "--data-urlencode",
                            "emoji=" + (i % 2 ? kThumbs : kHeart), url});
            if (a.status == 303) ++redirected;
        });
    }
    // All threads must have ended before the counter and the table are read; destroying a thread
    // that was not joined would also end the program.
    for (auto& t : threads) t.join();
    EXPECT_EQ(redirected, 20);
    // Whether a reaction is left depends on the order in which the requests arrived, so both 0 and
    // 1 are right. Two would mean that alice holds both emoji, or one of them twice.
    EXPECT_LE(std::stoi(sql("SELECT COUNT(*) FROM issue_reactions WHERE issue_id = " +
                            std::to_string(id) + " AND user_id = " + std::to_string(ids["alice"]))),
              1);

    for (int i = 0; i < 4; ++i) item("issues", pub, "open", ids["alice"]);  // #2 to #5
    auto deleted = post("admin", "/pub/issues/5/delete");
    EXPECT_EQ(deleted.Header("location"), "/pub/issues");
    auto next = post("alice", "/pub/issues", {{"title", "next"}});
    // Deleting number 5 leaves 4 as the highest in the table. Taking the highest plus one would
    // hand out 5 again, and old links to the deleted issue would then lead to a different one.
    EXPECT_EQ(next.Header("location"), "/pub/issues/6");
}

TEST_F(Items, PagesShowControlsOnlyWhereThePostsWouldPass) {
    start();
    int64_t closedID = 0;
    // On a closed issue the author may still react and label but not comment or edit, as the
    // permission test has it. The checks below look for the same split in the page.
    const int64_t closed = item("issues", pub, "closed", ids["alice"], &closedID);
    const std::string page = "/pub/issues/" + std::to_string(closed);
    // The comment rule decides the add-comment card; anonymous viewers get the prompt.
    EXPECT_THAT(get("bob", page).body, Not(HasSubstr("Add a comment")));
    EXPECT_THAT(get("alice", page).body, Not(HasSubstr("Add a comment")));
    EXPECT_THAT(get("admin", page).body, HasSubstr("Add a comment"));
    EXPECT_THAT(get("", page).body,
                HasSubstr("<a href=\"/login\">Sign in</a> to leave a comment."));
    auto alice = get("alice", page).body;
    EXPECT_THAT(alice, Not(HasSubstr("Edit title")));
    EXPECT_THAT(alice, HasSubstr("label-add-inline-form"));

    const int64_t open = item("issues", pub, "open", ids["alice"]);
    // The list is read as bob, who wrote none of these issues: a signed-in visitor is offered "New
    // issue" and an anonymous one is not.
    auto list = get("bob", "/pub/issues");
    EXPECT_THAT(list.body, HasSubstr("<title>Issues — pub — Vellumquire</title>"));
    EXPECT_THAT(list.body, HasSubstr("href=\"/pub/issues/" + std::to_string(open) + "\""));
    EXPECT_THAT(list.body, HasSubstr("New issue"));
    EXPECT_THAT(get("", "/pub/issues").body, Not(HasSubstr("New issue")));
    // On her own open issue alice gets the controls to edit and delete, but not the one to close,
    // because that post answers 403 to her.
    auto mine = get("alice", "/pub/issues/" + std::to_string(open)).body;
    EXPECT_THAT(mine, HasSubstr("Edit title"));
    EXPECT_THAT(mine, HasSubstr("Yes, delete"));
    EXPECT_THAT(mine, Not(HasSubstr("Close issue")));
    // The same page for the administrator adds the two status controls that an author does not
    // get.
    auto admin = get("admin", "/pub/issues/" + std::to_string(open)).body;
    EXPECT_THAT(admin, HasSubstr("Completed"));
    EXPECT_THAT(admin, HasSubstr("Close issue"));
}

}  // namespace
}  // namespace vq
