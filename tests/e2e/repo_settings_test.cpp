// The repository settings page and its posts through the running binary: the administrator
// signs in and posts with curl keeping a cookie jar, the real git client pushes and clones, and
// sqlite3 on the data directory's database reads rows and injects failures with triggers.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/text.hpp"
#include "support/git.hpp"
#include "support/http_client.hpp"
#include "support/passwords.hpp"
#include "support/paths.hpp"
#include "support/server.hpp"
#include "support/text.hpp"
#include "support/wait.hpp"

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
using testing::Notice;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::RunProcess;
using testing::ServeOptions;
using testing::ServerProcess;
using testing::TempDir;

namespace fs = std::filesystem;

// Whether anything, a dangling link too, is at the path.
bool lexists(const std::string& path) {
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0;
}

// Waits until the condition holds, for at most a minute (a loaded machine may be slow).
bool eventually(const std::function<bool()>& condition) {
    const auto deadline = vq::testing::Deadline(std::chrono::seconds(60)).At();
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

class RepoSettings : public ::testing::Test {
protected:
    void start(std::map<std::string, std::optional<std::string>> env = {}) {
        data = dir / "data";
        auto made = testing::InitDataDir(data);
        ASSERT_EQ(made.status, 0) << made.err;
        env["DATA_DIR"] = data;
        env["RATE_LIMIT_DISABLED"] = "1";
        serveEnv = env;
        server = std::make_unique<ServerProcess>(testing::Binary(), ServeOptions{.env = env});
        ASSERT_TRUE(server->Ready());
        dbPath = data + "/vellumquire.db";
        admin = std::make_unique<CookieClient>(server->URL(""));
        signIn(*admin, "admin", kAdminPassword);
    }

    void restart() {
        server->Stop();
        server = std::make_unique<ServerProcess>(testing::Binary(), ServeOptions{.env = serveEnv});
        ASSERT_TRUE(server->Ready());
        admin = std::make_unique<CookieClient>(server->URL(""));
        signIn(*admin, "admin", kAdminPassword);
    }

    void signIn(CookieClient& client, const std::string& name, const std::string& password) {
        auto answer = client.Post("/login", {{"username", name}, {"password", password}});
        ASSERT_EQ(answer.status, 302) << answer.body;
    }

    std::unique_ptr<CookieClient> user() {
        sql("INSERT INTO users (username, password_hash, created_at) VALUES ('alice', '" +
            testing::CheapPasswordHash("password1") + "', '2026-01-01T00:00:00.000Z')");
        auto client = std::make_unique<CookieClient>(server->URL(""));
        signIn(*client, "alice", "password1");
        return client;
    }

    // The sqlite3 tool's output for the statement; "NULL" for a null.
    std::string sql(const std::string& statement) {
        auto result = RunProcess(
            {"sqlite3", "-cmd", ".nullvalue NULL", "-cmd", ".timeout 10000", dbPath, statement});
        EXPECT_EQ(result.status, 0) << statement << ": " << result.err;
        return std::string(TrimSpace(result.out));
    }
    std::string row(const std::string& name, const std::string& columns) {
        return sql("SELECT " + columns + " FROM repositories WHERE name = '" + name + "'");
    }
    std::string id(const std::string& name) { return row(name, "id"); }

    void create(const std::string& name, const std::string& format = "sha1") {
        auto answer = admin->Post("/new", {{"name", name}, {"object_format", format}});
        ASSERT_EQ(answer.status, 302) << answer.body;
    }

    // A work tree with one commit on `branch`, pushed to the repository.
    std::string push(const std::string& name, const std::string& branch = "main",
                     const std::string& format = "sha1") {
        const std::string work = dir / ("work-" + name + "-" + std::to_string(++works));
        EXPECT_EQ(
            Git({"init", "-q", "--object-format=" + format, "--initial-branch=" + branch, work})
                .status,
            0);
        testing::WriteFile(work + "/README.md", "# " + name + "\n");
        EXPECT_EQ(Git({"add", "."}, work).status, 0);
        EXPECT_EQ(Git({"commit", "-q", "-m", "first of " + name}, work).status, 0);
        auto pushed = Git({"push", "-q", url("/" + name), branch}, work);
        EXPECT_EQ(pushed.status, 0) << pushed.err;
        return work;
    }

    // A repository whose only reference is a tag.
    void pushTagOnly(const std::string& name) {
        const std::string work = dir / ("tag-" + name);
        ASSERT_EQ(Git({"init", "-q", work}).status, 0);
        ASSERT_EQ(Git({"commit", "-q", "--allow-empty", "-m", "tagged"}, work).status, 0);
        ASSERT_EQ(Git({"tag", "v1"}, work).status, 0);
        auto pushed = Git({"push", "-q", url("/" + name), "v1"}, work);
        ASSERT_EQ(pushed.status, 0) << pushed.err;
    }

    ProcessResult clone(const std::string& name, const std::string& into) {
        return Git({"clone", "-q", url("/" + name), dir / into});
    }

    std::string repoDir(const std::string& name) { return data + "/repos/" + name + ".git"; }
    std::string url(const std::string& path) {
        return "http://admin:s3cret%20pass@127.0.0.1:" + std::to_string(server->Port()) + path;
    }
    std::string settings(const std::string& name) { return "/" + name + "/settings"; }

    TempDir dir;
    std::string data;
    std::string dbPath;
    std::map<std::string, std::optional<std::string>> serveEnv;
    std::unique_ptr<ServerProcess> server;
    std::unique_ptr<CookieClient> admin;
    int works = 0;
};

TEST_F(RepoSettings, PageOfEachStateAndNotices) {
    ASSERT_NO_FATAL_FAILURE(start());
    create("empty");
    create("pushed");
    push("pushed", "trunk");
    create("tagonly");
    ASSERT_NO_FATAL_FAILURE(pushTagOnly("tagonly"));

    auto empty = admin->Get(settings("empty"));
    EXPECT_EQ(empty.status, 200);
    EXPECT_THAT(empty.body, HasSubstr("<title>Settings — empty — Vellumquire</title>"));
    EXPECT_THAT(empty.body, HasSubstr("No branches yet — push your first commit"));
    EXPECT_THAT(empty.body, HasSubstr("action=\"/empty/settings/object-format\""));
    EXPECT_THAT(empty.body, HasSubstr("<option value=\"sha1\" selected>SHA-1</option>"));

    auto pushed = admin->Get(settings("pushed"));
    // Its first push named the default branch.
    EXPECT_THAT(pushed.body, HasSubstr("<option value=\"trunk\" selected>trunk</option>"));
    EXPECT_THAT(pushed.body, Not(HasSubstr("No branches yet")));
    EXPECT_THAT(pushed.body, HasSubstr("This repository uses SHA-1. The format can only change"));
    EXPECT_THAT(pushed.body, Not(HasSubstr("object-format")));

    // Tags alone are no branch: the hint and the form, though the change will be refused.
    auto tagged = admin->Get(settings("tagonly"));
    EXPECT_THAT(tagged.body, HasSubstr("No branches yet"));
    EXPECT_THAT(tagged.body, HasSubstr("action=\"/tagonly/settings/object-format\""));

    // The page shows the notice the save redirected with, and none written by hand.
    auto saved = admin->Post(settings("empty"), {{"default_branch", "main"}});
    auto one = admin->Get(saved.Header("location"));
    EXPECT_THAT(one.body, HasSubstr("<p class=\"form-success\">Settings saved.</p>"));
    EXPECT_THAT(one.body, Not(HasSubstr("form-error")));
    auto forged = admin->Get(settings("empty") + "?error=Oh%20no&success=Fine&success=Second");
    EXPECT_THAT(forged.body, Not(HasSubstr("form-success")));
    EXPECT_THAT(forged.body, Not(HasSubstr("form-error")));
    EXPECT_THAT(admin->Get(settings("empty") + "?success=&error=").body,
                Not(HasSubstr("form-success")));
    EXPECT_EQ(admin->Get(settings("missing")).status, 404);
}

TEST_F(RepoSettings, SavingSettings) {
    ASSERT_NO_FATAL_FAILURE(start({{"MAX_TEXT_BODY_BYTES", "16"}, {"MAX_UPLOAD_BYTES", "4096"}}));
    create("r");
    create("bare");
    const std::string page = settings("r");
    const std::string saved = page + "?success=Settings%20saved.";
    struct Case {
        FormFields fields;
        std::string answer;  // as Notice gives it
        std::string stored;  // description, flags, default branch, templates; empty: unchanged
    };
    const std::string sixteen(16, 'x');
    const std::string invalidBranch = "200 form: Invalid branch name.";
    const std::vector<Case> cases = {
        {{{"issue_template", sixteen}, {"patch_template", sixteen}},
         "success: Settings saved.",
         "NULL|0|0|0|main|" + sixteen + "|" + sixteen},
        {{{"issue_template", sixteen + "y"}}, "422 Bad Request\n", ""},
        {{{"patch_template", sixteen + "y"}}, "422 Bad Request\n", ""},
        // The limit counts the raw text, blanks included.
        {{{"issue_template", "  " + std::string(15, 'z')}}, "422 Bad Request\n", ""},
        {{{"description", "  \t "}, {"issue_template", " \n "}, {"patch_template", "   "}},
         "success: Settings saved.",
         "NULL|0|0|0|main|NULL|NULL"},
        {{{"description", "  hello  "},
          {"is_private", "on"},
          {"is_pinned", "true"},
          {"allow_user_labels", "1"}},
         "success: Settings saved.",
         "hello|0|0|1|main|NULL|NULL"},
        {{{"is_private", "1"}, {"is_pinned", "1"}},
         "success: Settings saved.",
         "NULL|1|1|0|main|NULL|NULL"},
        // Without branches any name is kept without a check, but none that no branch could
        // have: stored, "main~1" would later be read as main's parent.
        {{{"default_branch", "  trunk/x "}},
         "success: Settings saved.",
         "NULL|0|0|0|trunk/x|NULL|NULL"},
        {{{"default_branch", "  anything at all "}}, invalidBranch, ""},
        {{{"default_branch", "main~1"}}, invalidBranch, ""},
    };
    const std::string columns =
        "description, is_private, is_pinned, allow_user_labels, default_branch, issue_template, "
        "patch_template";
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::EncodeForm(c.fields));
        const std::string before = row("r", columns);
        EXPECT_EQ(Notice(admin->Post(page, c.fields)), c.answer);
        EXPECT_EQ(row("r", columns), c.stored.empty() ? before : c.stored);
    }

    // With branches: the default must be one of them, named in the refusal, and the form comes
    // back with everything else that was sent in it, escaped.
    push("r", "main");
    const std::string work = push("r", "dev");
    ASSERT_EQ(sql("UPDATE repositories SET default_branch = 'main' WHERE name = 'r'"), "");
    auto refused = admin->Post(page, {{"default_branch", "nope"},
                                      {"description", "kept <b>"},
                                      {"is_pinned", "1"},
                                      {"issue_template", "## Typed & kept"},
                                      {"patch_template", "## Tested"}});
    EXPECT_EQ(Notice(refused), "200 form: Branch &#34;nope&#34; does not exist.");
    EXPECT_EQ(row("r", "description, is_pinned, issue_template"), "NULL|0|NULL");
    EXPECT_THAT(refused.body,
                HasSubstr(R"(name="description" type="text" value="kept &lt;b&gt;")"));
    EXPECT_THAT(refused.body, HasSubstr(R"(name="is_pinned" value="1" checked>)"));
    EXPECT_THAT(refused.body, HasSubstr(R"(name="is_private" value="1">)"));
    EXPECT_THAT(refused.body, HasSubstr(">\n## Typed &amp; kept</textarea>"));
    EXPECT_THAT(refused.body, HasSubstr(">\n## Tested</textarea>"));
    // The branch sent is none to choose: the stored default stays chosen.
    EXPECT_THAT(refused.body, HasSubstr(R"(<option value="main" selected>)"));
    // An empty field keeps the current default, which must still exist.
    ASSERT_EQ(sql("UPDATE repositories SET default_branch = 'gone' WHERE name = 'r'"), "");
    EXPECT_EQ(Notice(admin->Post(page, {{"default_branch", " "}})),
              "200 form: Branch &#34;gone&#34; does not exist.");

    // A new default moves HEAD: a fresh clone checks it out.
    EXPECT_EQ(admin->Post(page, {{"default_branch", "dev"}}).Target(), saved);
    EXPECT_EQ(row("r", "default_branch"), "dev");
    ASSERT_EQ(clone("r", "fresh").status, 0);
    EXPECT_EQ(TrimSpace(Git({"symbolic-ref", "HEAD"}, dir / "fresh").out), "refs/heads/dev");

    // HEAD cannot move: the row is saved and the notice says what is off.
    testing::WriteFile(repoDir("r") + "/HEAD.lock", "");
    auto locked = admin->Post(page, {{"default_branch", "main"}, {"description", "kept"}});
    EXPECT_EQ(locked.status, 302);
    EXPECT_EQ(locked.Target(),
              page +
                  "?error=Settings%20saved%2C%20but%20the%20default%20branch%20could%20not%20"
                  "be%20set%20in%20the%20repository.");
    EXPECT_EQ(row("r", "default_branch, description"), "main|kept");
    EXPECT_EQ(TrimSpace(Git({"symbolic-ref", "HEAD"}, repoDir("r")).out), "refs/heads/dev");
    fs::remove(repoDir("r") + "/HEAD.lock");

    // A body over the upload limit is not read, and nothing is saved.
    const std::string before = row("r", columns);
    auto huge = admin->Post(page, {{"description", std::string(5000, 'd')}});
    EXPECT_EQ(huge.status, 400);
    EXPECT_EQ(huge.body, "Bad request\n");
    EXPECT_EQ(row("r", columns), before);
    (void)work;
}

// Every form of the settings and of repository creation keeps its texts by one rule: Unicode
// blanks around a text go, a text of blanks is none, several lines keep LF as their only line
// end, and a NUL, another control character or invalid UTF-8 is refused before anything is
// stored.
TEST_F(RepoSettings, TextsByOneRule) {
    ASSERT_NO_FATAL_FAILURE(start());
    create("r");
    const std::string page = settings("r");
    const std::string blanks = "\u3000\u00a0";  // ideographic and no-break spaces
    const std::string nul("a\0b", 3);
    const std::string notUTF8 = "400 Text must be valid UTF-8.\n";
    const std::string control = "400 Text must not contain control characters.\n";
    const std::string saved = "success: Settings saved.";
    const std::string secretSaved = "success: Secret saved.";
    const std::string settingsRow =
        "SELECT quote(description), quote(issue_template), quote(hex(patch_template)) FROM "
        "repositories "
        "WHERE name = 'r'";
    struct Case {
        std::string path;
        FormFields fields;
        std::string answer;  // as Notice gives it
        std::string query;
        std::string stored;
    };
    const std::vector<Case> cases = {
        {page + "/labels",
         {{"name", blanks}, {"color", "#808080"}},
         "200 form: Label name must be 1–50 characters.",
         "SELECT Count(*) FROM labels",
         "0"},
        {page + "/labels",
         {{"name", nul}, {"color", "#808080"}},
         control,
         "SELECT Count(*) FROM labels",
         "0"},
        {page + "/labels",
         {{"name",
           "\xff"
           "bad"},
          {"color", "#808080"}},
         notUTF8,
         "SELECT Count(*) FROM labels",
         "0"},
        {page + "/labels",
         {{"name", "a\nb"}, {"color", "#808080"}},
         control,
         "SELECT Count(*) FROM labels",
         "0"},
        {page + "/labels",
         {{"name", blanks + "ok\tfine" + blanks}, {"color", blanks + "#808080"}},
         "success: Label created.",
         "SELECT name || '|' || color FROM labels",
         "ok\tfine|#808080"},
        {page,
         {{"description", blanks},
          {"issue_template", blanks + "\r\n" + blanks},
          {"patch_template", blanks + "a\r\nb\rc\td\n" + blanks}},
         saved,
         settingsRow,
         "NULL|NULL|'610A620A630964'"},
        {page, {{"description", nul}}, control, settingsRow, "NULL|NULL|'610A620A630964'"},
        {page, {{"description", "x\ny"}}, control, settingsRow, "NULL|NULL|'610A620A630964'"},
        {page, {{"issue_template", "\xff"}}, notUTF8, settingsRow, "NULL|NULL|'610A620A630964'"},
        {page,
         {{"patch_template", "a\x1b[31m"}},
         control,
         settingsRow,
         "NULL|NULL|'610A620A630964'"},
        {page, {{"description", blanks + "kept" + blanks}}, saved, settingsRow, "'kept'|NULL|''"},
        {page + "/ci-secrets",
         {{"name", "TOKEN"}, {"value", "v"}, {"description", "\xff"}},
         notUTF8,
         "SELECT Count(*) FROM ci_secrets",
         "0"},
        {page + "/ci-secrets",
         {{"name", std::string(501, 'A')}, {"value", "v"}},
         "422 Bad Request\n",
         "SELECT Count(*) FROM ci_secrets",
         "0"},
        {page + "/ci-secrets",
         {{"name", blanks + "TOKEN" + blanks}, {"value", "v"}, {"description", blanks}},
         secretSaved,
         "SELECT name || '|' || quote(description) FROM ci_secrets",
         "TOKEN|NULL"},
        {"/new",
         {{"name", "d"}, {"description", blanks + "d" + blanks}},
         "/d",
         "SELECT quote(description) FROM repositories WHERE name = 'd'",
         "'d'"},
        {"/new",
         {{"name", "e"}, {"description", blanks}},
         "/e",
         "SELECT quote(description) FROM repositories WHERE name = 'e'",
         "NULL"},
        {"/new",
         {{"name", "f"}, {"description", nul}},
         control,
         "SELECT Count(*) FROM repositories WHERE name = 'f'",
         "0"},
        {"/r/releases",
         {{"name", "release"}, {"notes", nul}},
         control,
         "SELECT Count(*) FROM releases",
         "0"},
        {page + "/rename",
         {{"new_name", blanks + "s" + blanks}},
         "success: Repository renamed.",
         "SELECT Count(*) FROM repositories WHERE name = 's'",
         "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + Quote(testing::EncodeForm(c.fields)));
        EXPECT_EQ(Notice(admin->Post(c.path, c.fields)), c.answer);
        EXPECT_EQ(sql(c.query), c.stored);
    }
    // The kept label as its row shows it.
    EXPECT_THAT(admin->Get(settings("s")).body,
                HasSubstr("<span class=\"label-settings-name\">ok\tfine</span>"));
}

TEST_F(RepoSettings, HashFormat) {
    ASSERT_NO_FATAL_FAILURE(start());
    create("e");
    const std::string page = settings("e");
    for (const std::string format : {"", "SHA256", "md5"}) {
        EXPECT_EQ(admin->Post(page + "/object-format", {{"object_format", format}}).Target(),
                  page + "?error=Invalid%20hash%20format.")
            << format;
    }
    EXPECT_EQ(admin->Post(page + "/object-format", {{"object_format", "sha256"}}).Target(),
              page + "?success=Hash%20format%20changed.");
    EXPECT_THAT(admin->Get(page).body, HasSubstr("<option value=\"sha256\" selected>SHA-256"));
    EXPECT_EQ(TrimSpace(Git({"rev-parse", "--show-object-format"}, repoDir("e")).out), "sha256");

    // A SHA-256 work tree pushes to it and clones back.
    const std::string work = push("e", "main", "sha256");
    ASSERT_EQ(clone("e", "back").status, 0);
    EXPECT_EQ(TrimSpace(Git({"rev-parse", "HEAD"}, dir / "back").out),
              TrimSpace(Git({"rev-parse", "HEAD"}, work).out));
    EXPECT_THAT(admin->Get(page).body, HasSubstr("This repository uses SHA-256."));

    // Only a tag is not empty.
    create("t");
    ASSERT_NO_FATAL_FAILURE(pushTagOnly("t"));
    EXPECT_EQ(admin->Post(settings("t") + "/object-format", {{"object_format", "sha256"}}).Target(),
              settings("t") +
                  "?error=Only%20an%20empty%20repository%20can%20change%20its%20hash%20"
                  "format.");
    EXPECT_EQ(TrimSpace(Git({"rev-parse", "--show-object-format"}, repoDir("t")).out), "sha1");
}

TEST_F(RepoSettings, Labels) {
    ASSERT_NO_FATAL_FAILURE(start());
    create("r");
    create("other");
    const std::string page = settings("r");
    const std::string created = "success: Label created.";
    const std::string badName = "200 form: Label name must be 1–50 characters.";
    const std::string badColor = "200 form: Invalid color.";
    struct Case {
        std::string name;
        std::string color;
        std::string answer;  // as Notice gives it
        std::string stored;  // the stored name, when created
    };
    const std::vector<Case> cases = {
        {std::string(50, 'a'), "#808080", created, std::string(50, 'a')},
        {std::string(51, 'b'), "#808080", badName, ""},
        // 17 three-byte characters are 51 bytes.
        {[] {
             std::string s;
             for (int i = 0; i < 17; ++i) s += "€";
             return s;
         }(),
         "#808080", badName, ""},
        {"ünï", "#808080", created, "ünï"},
        {"   ", "#808080", badName, ""},
        {"", "#808080", badName, ""},
        {"  spaced  ", " #AbCdEf ", created, "spaced"},
        {"c1", "#abc", badColor, ""},
        {"c2", "abcdef", badColor, ""},
        {"c3", "#abcdef0", badColor, ""},
        {"c4", "#abcdeg", badColor, ""},
        {"c5", "", badColor, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + c.color);
        EXPECT_EQ(Notice(admin->Post(page + "/labels", {{"name", c.name}, {"color", c.color}})),
                  c.answer);
        if (!c.stored.empty()) {
            EXPECT_EQ(sql("SELECT Count(*) FROM labels WHERE name = '" + c.stored + "'"), "1");
        }
    }
    EXPECT_EQ(sql("SELECT Count(*) FROM labels"), "3");
    EXPECT_EQ(sql("SELECT color FROM labels WHERE name = 'spaced'"), "#AbCdEf");
    EXPECT_THAT(admin->Get(page).body,
                HasSubstr("style=\"background:#AbCdEf\"></span><span class=\"label-settings-name\">"
                          "spaced</span>"));

    // A duplicate is refused here, the form coming back with its name and colour; the same
    // name elsewhere is fine.
    auto duplicate = admin->Post(page + "/labels", {{"name", " spaced "}, {"color", "#0000AA"}});
    EXPECT_EQ(Notice(duplicate), "200 form: A label with that name already exists.");
    EXPECT_THAT(duplicate.body, HasSubstr(R"(type="text" name="name" value="spaced")"));
    EXPECT_THAT(duplicate.body, HasSubstr(R"(type="color" name="color" value="#0000AA")"));
    // A colour the picker cannot show comes back as its default; a name past the field's limit
    // as it was sent, escaped.
    auto refused =
        admin->Post(page + "/labels", {{"name", "<b>" + std::string(50, 'x')}, {"color", "red"}});
    EXPECT_EQ(Notice(refused), badName);
    EXPECT_THAT(refused.body, HasSubstr(R"(name="name" value="&lt;b&gt;)" + std::string(50, 'x')));
    EXPECT_THAT(refused.body, HasSubstr(R"(type="color" name="color" value="#808080")"));
    EXPECT_EQ(admin->Post(settings("other") + "/labels", {{"name", "spaced"}, {"color", "#000000"}})
                  .Target(),
              settings("other") + "?success=Label%20created.");

    // Deleting: another repository's label and an id without digits are not found here.
    const std::string mine =
        sql("SELECT id FROM labels WHERE name = 'spaced' AND repo_id = " + id("r"));
    const std::string theirs =
        sql("SELECT id FROM labels WHERE name = 'spaced' AND repo_id = " + id("other"));
    const std::string notFound = page + "?error=Label%20not%20found.";
    EXPECT_EQ(admin->Post(page + "/labels/delete", {{"id", theirs}}).Target(), notFound);
    EXPECT_EQ(admin->Post(page + "/labels/delete", {{"id", "abc"}}).Target(), notFound);
    EXPECT_EQ(admin->Post(page + "/labels/delete", {{"id", mine + "abc"}}).Target(),
              page + "?success=Label%20deleted.");
    EXPECT_EQ(sql("SELECT Count(*) FROM labels WHERE id = " + mine), "0");
    EXPECT_EQ(sql("SELECT Count(*) FROM labels WHERE id = " + theirs), "1");

    // A failing insert that is no duplicate is a database error.
    sql("CREATE TRIGGER no_labels BEFORE INSERT ON labels BEGIN SELECT RAISE(ABORT, 'injected'); "
        "END");
    auto failed = admin->Post(page + "/labels", {{"name", "fresh"}, {"color", "#123456"}});
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, "Database error\n");
    EXPECT_EQ(sql("SELECT Count(*) FROM labels WHERE name = 'fresh'"), "0");
}

TEST_F(RepoSettings, CISecrets) {
    ASSERT_NO_FATAL_FAILURE(start());
    create("r");
    const std::string page = settings("r");
    const std::string saved = page + "?success=Secret%20saved.";
    const std::string value = "hunter2-value";
    EXPECT_EQ(admin
                  ->Post(page + "/ci-secrets",
                         {{"name", " TOKEN "}, {"value", " " + value}, {"description", " key "}})
                  .Target(),
              saved);
    EXPECT_EQ(sql("SELECT name, value, description FROM ci_secrets"), "TOKEN| " + value + "|key");
    // The same name replaces value and description.
    EXPECT_EQ(
        admin->Post(page + "/ci-secrets", {{"name", "TOKEN"}, {"value", value + "2"}}).Target(),
        saved);
    EXPECT_EQ(sql("SELECT Count(*), value, description FROM ci_secrets"), "1|" + value + "2|NULL");
    for (const std::string name : {"1ABC", "A-B", "", "   "}) {
        EXPECT_EQ(Notice(admin->Post(page + "/ci-secrets", {{"name", name}, {"value", "v"}})),
                  "200 form: Secret name must be a valid identifier.");
    }
    EXPECT_EQ(Notice(admin->Post(page + "/ci-secrets", {{"name", "EMPTY"}, {"value", ""}})),
              "200 form: Secret value cannot be empty.");
    // A refused secret comes back with its name and description, never its value.
    auto refused = admin->Post(
        page + "/ci-secrets",
        {{"name", "1<NAME>"}, {"value", "typed-secret-value"}, {"description", "for <deploys>"}});
    EXPECT_EQ(Notice(refused), "200 form: Secret name must be a valid identifier.");
    EXPECT_THAT(refused.body, HasSubstr(R"(name="name" value="1&lt;NAME&gt;")"));
    EXPECT_THAT(refused.body, HasSubstr(R"(name="description" value="for &lt;deploys&gt;")"));
    EXPECT_THAT(refused.body, Not(HasSubstr("typed-secret-value")));
    EXPECT_EQ(sql("SELECT Count(*) FROM ci_secrets"), "1");

    auto shown = admin->Get(page);
    EXPECT_THAT(shown.body, HasSubstr("<code>TOKEN</code>"));
    EXPECT_THAT(shown.body, Not(HasSubstr(value)));

    const std::string secretID = sql("SELECT id FROM ci_secrets");
    const std::string deleted = page + "?success=Secret%20deleted.";
    EXPECT_EQ(admin->Post(page + "/ci-secrets/delete", {{"id", secretID + "x"}}).Target(), deleted);
    EXPECT_EQ(sql("SELECT Count(*) FROM ci_secrets"), "1");
    EXPECT_EQ(admin->Post(page + "/ci-secrets/delete", {{"id", secretID}}).Target(), deleted);
    EXPECT_EQ(sql("SELECT Count(*) FROM ci_secrets"), "0");
    EXPECT_THAT(admin->Get(page).body, Not(HasSubstr("<code>TOKEN</code>")));
}

TEST_F(RepoSettings, Renaming) {
    ASSERT_NO_FATAL_FAILURE(start());
    create("proj");
    create("other");
    push("proj");
    fs::create_directories(repoDir("stray"));
    const std::string page = settings("proj");
    const std::vector<std::pair<std::string, std::string>> refusals = {
        {"proj", "New name is the same as the current name."},
        {"  proj ", "New name is the same as the current name."},
        {"PROJ", "Case-only renames are not supported."},
        {"", "Invalid repository name."},
        {"   ", "Invalid repository name."},
        {"v2", "Invalid repository name."},
        {"a..b", "Invalid repository name."},
        {".", "Invalid repository name."},
        {"a/b", "Invalid repository name."},
        {"other", "Repository name already taken."},
        {"stray", "A directory for that name already exists on disk."},
    };
    for (const auto& [name, message] : refusals) {
        auto answer = admin->Post(page + "/rename", {{"new_name", name}});
        EXPECT_EQ(Notice(answer), "200 form: " + message) << name;
        // The form comes back with the name as it was taken.
        const std::string_view typed = TrimSpace(name);
        if (!typed.empty()) {
            EXPECT_THAT(answer.body, HasSubstr(R"(name="new_name" type="text" value=")" +
                                               std::string(typed) + "\""))
                << name;
        }
    }
    EXPECT_TRUE(lexists(repoDir("proj")));

    sql("INSERT INTO labels (repo_id, name, color, created_at) VALUES (" + id("proj") +
        ", 'bug', '#ff0000', 'now')");
    sql("INSERT INTO ci_secrets (repo_id, name, value) VALUES (" + id("proj") + ", 'K', 'v')");
    const std::string oldID = id("proj");
    auto renamed = admin->Post(page + "/rename", {{"new_name", " fresh.name "}});
    EXPECT_EQ(renamed.Target(), "/fresh.name/settings?success=Repository%20renamed.");
    EXPECT_EQ(id("fresh.name"), oldID);
    EXPECT_FALSE(lexists(repoDir("proj")));
    EXPECT_EQ(sql("SELECT Count(*) FROM labels WHERE repo_id = " + oldID), "1");
    EXPECT_EQ(sql("SELECT Count(*) FROM ci_secrets WHERE repo_id = " + oldID), "1");
    EXPECT_THAT(admin->Get(renamed.Header("location")).body,
                HasSubstr("<p class=\"form-success\">Repository renamed.</p>"));

    // The new URL clones with history and takes a push; the old one is gone.
    ASSERT_EQ(clone("fresh.name", "c1").status, 0);
    EXPECT_EQ(TrimSpace(Git({"log", "--format=%s"}, dir / "c1").out), "first of proj");
    testing::WriteFile(dir / "c1/b.txt", "b\n");
    ASSERT_EQ(Git({"add", "."}, dir / "c1").status, 0);
    ASSERT_EQ(Git({"commit", "-q", "-m", "second"}, dir / "c1").status, 0);
    auto pushed = Git({"push", "-q", "origin", "main"}, dir / "c1");
    EXPECT_EQ(pushed.status, 0) << pushed.err;
    EXPECT_NE(clone("proj", "c2").status, 0);
    EXPECT_EQ(admin->Get("/proj").status, 404);
    EXPECT_EQ(admin->Get(page).status, 404);
    EXPECT_EQ(admin->Get("/fresh.name").status, 200);
    create("proj");
    EXPECT_TRUE(lexists(repoDir("proj")));

    // A row update that fails leaves the directory under its old name.
    sql("CREATE TRIGGER no_rename BEFORE UPDATE OF name ON repositories BEGIN "
        "SELECT RAISE(ABORT, 'injected'); END");
    auto failed = admin->Post("/fresh.name/settings/rename", {{"new_name", "third"}});
    EXPECT_EQ(Notice(failed), "200 form: Failed to update repository record.");
    EXPECT_TRUE(lexists(repoDir("fresh.name")));
    EXPECT_FALSE(lexists(repoDir("third")));
    ASSERT_EQ(clone("fresh.name", "c3").status, 0);
    EXPECT_EQ(TrimSpace(Git({"log", "-1", "--format=%s"}, dir / "c3").out), "second");
}

TEST_F(RepoSettings, Deleting) {
    ASSERT_NO_FATAL_FAILURE(start());
    create("doomed");
    push("doomed");
    const std::string repoID = id("doomed");
    sql("INSERT INTO labels (repo_id, name, color, created_at) VALUES (" + repoID +
        ", 'bug', '#ff0000', 'now')");
    sql("INSERT INTO ci_secrets (repo_id, name, value) VALUES (" + repoID + ", 'K', 'v')");
    const std::string del = settings("doomed") + "/delete";

    // Nobody but the administrator, and no foreign page, deletes anything.
    CookieClient anonymous(server->URL(""));
    auto anon = anonymous.Post(del, {});
    EXPECT_EQ(anon.status, 302);
    EXPECT_EQ(anon.Target(), "/login");
    auto alice = user();
    EXPECT_EQ(alice->Post(del, {}).status, 403);
    EXPECT_EQ(admin->Post(del, {}, {"-H", "Origin: http://evil.example"}).status, 403);
    EXPECT_EQ(id("doomed"), repoID);
    EXPECT_TRUE(lexists(repoDir("doomed")));

    // A row that cannot go leaves everything in place.
    sql("CREATE TRIGGER keep BEFORE DELETE ON repositories BEGIN SELECT RAISE(ABORT, 'injected'); "
        "END");
    auto failed = admin->Post(del, {});
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, "Database error\n");
    EXPECT_EQ(id("doomed"), repoID);
    ASSERT_EQ(clone("doomed", "still").status, 0);
    sql("DROP TRIGGER keep");

    // confirm_name is the browser's business: any value deletes.
    auto done = admin->Post(del, {{"confirm_name", "something else"}});
    EXPECT_EQ(done.status, 302);
    EXPECT_EQ(done.Target(), "/");
    EXPECT_EQ(id("doomed"), "");
    EXPECT_FALSE(lexists(repoDir("doomed")));
    EXPECT_EQ(sql("SELECT Count(*) FROM labels WHERE repo_id = " + repoID), "0");
    EXPECT_EQ(sql("SELECT Count(*) FROM ci_secrets WHERE repo_id = " + repoID), "0");
    EXPECT_TRUE(fs::is_empty(data + "/trash"));
    EXPECT_EQ(admin->Get("/doomed").status, 404);
    create("doomed");
    EXPECT_TRUE(lexists(repoDir("doomed")));
}

TEST_F(RepoSettings, DeletionOutlivesTheClient) {
    ASSERT_NO_FATAL_FAILURE(start());
    create("slow");
    push("slow");
    // python3 holds the database's write lock until the client has given up (after one
    // second), well inside the server's five seconds of waiting for the lock.
    const std::string locked = dir / "locked";
    const std::string release = dir / "release";
    std::jthread holder([&] {
        auto held = RunProcess({"python3", "-c",
                                "import os, sqlite3, sys, time\n"
                                "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                                "c.execute('BEGIN IMMEDIATE')\n"
                                "open(sys.argv[2], 'w').close()\n"
                                "while not os.path.exists(sys.argv[3]):\n"
                                "    time.sleep(0.01)\n"
                                "c.execute('COMMIT')\n",
                                dbPath, locked, release});
        EXPECT_EQ(held.status, 0) << held.err;
    });
    if (!eventually([&] { return lexists(locked); })) {
        testing::WriteFile(release, "");
        FAIL() << "python3 did not take the lock";
    }
    auto cut = testing::Curl({"-X", "POST", "--max-time", "1", "-b",
                              "session=" + *admin->Cookie("session"), "-d", "",
                              server->URL(settings("slow") + "/delete")});
    testing::WriteFile(release, "");
    EXPECT_EQ(cut.status, 28) << cut.err;
    holder.join();
    EXPECT_TRUE(eventually([&] { return id("slow").empty() && !lexists(repoDir("slow")); }));
    EXPECT_TRUE(eventually([&] { return fs::is_empty(data + "/trash"); }));
}

TEST_F(RepoSettings, StartUpEmptiesTheHoldingPlace) {
    ASSERT_NO_FATAL_FAILURE(start());
    fs::create_directories(data + "/trash/abc123/left.git/objects");
    testing::WriteFile(data + "/trash/abc123/left.git/HEAD", "ref: refs/heads/main\n");
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_TRUE(fs::is_empty(data + "/trash"));
    // Nothing of it was taken for a repository.
    EXPECT_EQ(sql("SELECT Count(*) FROM repositories"), "0");
}

// Every form post reads its whole body, URL-encoded or multipart, or refuses it before it
// changes anything: fields sent any other way must never read as an empty form, which would
// store empty values or commit an empty file.
TEST_F(RepoSettings, FormsAreReadWholeOrRefused) {
    ASSERT_NO_FATAL_FAILURE(start());
    create("s");
    push("s");
    ASSERT_EQ(admin->Post("/s/issues", {{"title", "one"}, {"body", "b"}}).status, 302);
    const auto reset = [&] {
        sql("UPDATE repositories SET is_private = 1, is_pinned = 0, description = 'keep', "
            "issue_template = 'tmpl' WHERE name = 's'");
    };
    // Everything any of the posts below could change.
    const auto state = [&] {
        return row("s", "description, is_private, is_pinned, issue_template") + "\n" +
               sql("SELECT group_concat(name) FROM labels") + "\n" +
               sql("SELECT Count(*) FROM issue_comments") + "\n" +
               sql("SELECT group_concat(name) FROM repositories") + "\n" +
               std::string(TrimSpace(
                   Git({"for-each-ref", "--format=%(refname) %(objectname)"}, repoDir("s")).out)) +
               "\n" +
               std::to_string(std::distance(fs::directory_iterator(data + "/repos"),
                                            fs::directory_iterator()));
    };
    enum class Encoding { urlencoded, multipart, none, plain };
    const auto post = [&](Encoding encoding, const std::string& path, const FormFields& fields) {
        std::vector<std::string> args;
        switch (encoding) {
            case Encoding::urlencoded:
                return admin->Post(path, fields);
            case Encoding::multipart:
                for (const auto& [name, value] : fields) {
                    args.insert(args.end(), {"--form-string", name + "=" + value});
                }
                return admin->Get(path, args);
            case Encoding::none:
                return admin->PostRaw(path, testing::EncodeForm(fields), {"-H", "Content-Type:"});
            case Encoding::plain:
                break;
        }
        return admin->PostRaw(path, testing::EncodeForm(fields),
                              {"-H", "Content-Type: text/plain"});
    };

    const std::vector<std::pair<Encoding, std::string>> encodings = {
        {Encoding::urlencoded, "url"},
        {Encoding::multipart, "multipart"},
        {Encoding::none, "none"},
        {Encoding::plain, "plain"}};
    for (const auto& [encoding, word] : encodings) {
        SCOPED_TRACE(word);
        const bool readable = encoding == Encoding::urlencoded || encoding == Encoding::multipart;
        const std::string tip(TrimSpace(Git({"rev-parse", "main"}, repoDir("s")).out));
        const std::vector<std::pair<std::string, FormFields>> posts = {
            {"/s/settings", {{"description", "x-" + word}, {"is_pinned", "1"}}},
            {"/s/edit/main/README.md", {{"content", "NEW " + word}, {"base", tip}}},
            {"/s/new-file/main", {{"path", "new-" + word + ".txt"}, {"content", "c"}}},
            {"/new", {{"name", "n-" + word}}},
            {"/s/settings/labels", {{"name", "l-" + word}, {"color", "#aabbcc"}}},
            {"/s/branches/create", {{"name", "b-" + word}, {"source_ref", "main"}}},
            {"/s/issues/1/comments", {{"body", "comment " + word}}},
        };
        for (const auto& [path, fields] : posts) {
            SCOPED_TRACE(path);
            reset();
            const std::string before = state();
            auto answer = post(encoding, path, fields);
            if (!readable) {
                testing::ExpectPlainLine(answer, 400, "Bad request", path);
                EXPECT_EQ(state(), before);
                continue;
            }
            EXPECT_EQ(answer.status, 302) << answer.body;
            EXPECT_NE(state(), before);
            // The first two did what they say.
            if (path == "/s/settings") {
                EXPECT_EQ(row("s", "description, is_private, is_pinned, issue_template"),
                          "x-" + word + "|0|1|NULL");
            }
            if (path.starts_with("/s/edit/")) {
                EXPECT_EQ(Git({"show", "main:README.md"}, repoDir("s")).out, "NEW " + word);
            }
        }
    }
    EXPECT_EQ(sql("SELECT group_concat(name, ' ') FROM (SELECT name FROM labels ORDER BY id)"),
              "l-url l-multipart");
    EXPECT_EQ(sql("SELECT Count(*) FROM issue_comments"), "2");
    EXPECT_TRUE(fs::exists(repoDir("n-url")) && fs::exists(repoDir("n-multipart")));
    EXPECT_FALSE(fs::exists(repoDir("n-none")) || fs::exists(repoDir("n-plain")));
}

// A default branch git would refuse is refused with the form's message and leaves neither row
// nor directory, so the name stays free for a rename and a restart finds nothing to register.
TEST_F(RepoSettings, FailedCreationLeavesNothing) {
    ASSERT_NO_FATAL_FAILURE(start());
    create("r");
    for (const std::string branch : {".hidden", "a.lock", "a//b", "a/", "-dev", "a..b", "x."}) {
        SCOPED_TRACE(branch);
        auto answer = admin->Post("/new", {{"name", "wb"}, {"default_branch", branch}});
        EXPECT_EQ(answer.status, 200);
        EXPECT_THAT(answer.body, HasSubstr("Invalid default branch"));
        EXPECT_EQ(id("wb"), "");
        EXPECT_FALSE(lexists(repoDir("wb")));
    }
    EXPECT_TRUE(fs::is_empty(data + "/trash"));
    auto renamed = admin->Post(settings("r") + "/rename", {{"new_name", "wb"}});
    EXPECT_EQ(renamed.Target(), "/wb/settings?success=Repository%20renamed.");
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_EQ(sql("SELECT group_concat(name) FROM repositories"), "wb");
    EXPECT_THAT(server->Err(), Not(HasSubstr("registered scanned repo")));
}

// A default branch that no ref could ever be named (longer than a branch name may be, a part
// longer than a file name, "HEAD") is refused before anything is written; 255 bytes in parts
// that fit are made.
TEST_F(RepoSettings, DefaultBranchesNoRefCouldTakeAreRefusedFirst) {
    ASSERT_NO_FATAL_FAILURE(start());
    for (const std::string& branch :
         {std::string(256, 'b'), std::string(140 << 10, 'b'), std::string(251, 'b'),
          "a/" + std::string(251, 'b'), std::string("HEAD")}) {
        SCOPED_TRACE(branch.size());
        auto answer = admin->Post("/new", {{"name", "wb"}, {"default_branch", branch}});
        EXPECT_EQ(answer.status, 200);
        EXPECT_THAT(answer.body, HasSubstr("<p class=\"form-error\">Invalid default branch</p>"));
        EXPECT_EQ(id("wb"), "");
        EXPECT_FALSE(lexists(repoDir("wb")));
    }
    const std::string longest = std::string(250, 'a') + "/" + std::string(4, 'b');
    auto made = admin->Post("/new", {{"name", "wb"}, {"default_branch", longest}});
    EXPECT_EQ(made.Target(), "/wb");
    EXPECT_EQ(testing::ReadFile(repoDir("wb") + "/HEAD"), "ref: refs/heads/" + longest + "\n");
}

// Names at creation and rename: the first path segments the routes own, and names too long
// for the directory and its working neighbours, are invalid; only a directory really there
// gives the on-disk message.
TEST_F(RepoSettings, NamesTheRoutesOwnAndLongNames) {
    ASSERT_NO_FATAL_FAILURE(start());
    create("r");
    const std::vector<std::string> reserved = {
        "admin", "allowed_signers", "assets",   "auth", "avatars", "health", "login", "logout",
        "new",   "register",        "settings", "sort", "v2"};
    const auto invalidAtCreation = [&](const std::string& name) {
        auto answer = admin->Post("/new", {{"name", name}});
        EXPECT_EQ(answer.status, 200) << name;
        EXPECT_THAT(answer.body, HasSubstr("<p class=\"form-error\">Invalid repository name</p>"))
            << name;
    };
    const auto renameTo = [&](const std::string& name) {
        return Notice(admin->Post(settings("r") + "/rename", {{"new_name", name}}));
    };
    const std::string invalid = "200 form: Invalid repository name.";
    for (const auto& name : reserved) {
        invalidAtCreation(name);
        EXPECT_EQ(renameTo(name), invalid) << name;
        EXPECT_FALSE(lexists(repoDir(name))) << name;
    }
    for (const size_t length : {245, 300}) {
        const std::string name(length, 'n');
        invalidAtCreation(name);
        EXPECT_EQ(renameTo(name), invalid) << length;
    }
    // Clone addresses add ".git" and the transports take one off: "x.git" would clone as "x".
    for (const std::string name : {"x.git", "r.git"}) {
        invalidAtCreation(name);
        EXPECT_EQ(renameTo(name), invalid) << name;
    }
    EXPECT_EQ(sql("SELECT group_concat(name) FROM repositories"), "r");

    // Names that only look like a route's are taken, and their pages are theirs.
    for (const std::string name : {"assets2", "Assets", "V2"}) {
        create(name);
        EXPECT_EQ(admin->Get("/" + name + "/settings").status, 200) << name;
    }
    // 244 bytes: made, its hash format changed, pushed to and cloned.
    const std::string longest(244, 'l');
    create(longest);
    auto changed = admin->Post(settings(longest) + "/object-format", {{"object_format", "sha256"}});
    EXPECT_EQ(changed.Target(), settings(longest) + "?success=Hash%20format%20changed.");
    push(longest, "main", "sha256");
    auto cloned = clone(longest, "long-clone");
    ASSERT_EQ(cloned.status, 0) << cloned.err;
    EXPECT_EQ(testing::ReadFile(dir / "long-clone/README.md"), "# " + longest + "\n");
    // A rename to a name held by a directory alone still says so.
    fs::create_directories(repoDir("stray"));
    EXPECT_EQ(renameTo("stray"), "200 form: A directory for that name already exists on disk.");
    EXPECT_EQ(
        admin->Post(settings("r") + "/rename", {{"new_name", std::string(244, 'm')}}).Target(),
        "/" + std::string(244, 'm') + "/settings?success=Repository%20renamed.");

    // Found on disk, such names stay unregistered, each with a line saying why.
    for (const std::string name : {"assets", "login", "x.git"}) {
        ASSERT_EQ(Git({"init", "-q", "--bare", repoDir(name)}).status, 0) << name;
    }
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_EQ(sql("SELECT Count(*) FROM repositories WHERE name IN ('assets', 'login', 'x.git')"),
              "0");
    const std::string in = "; rename its directory in " + data + "/repos\n";
    EXPECT_THAT(
        server->Err(),
        HasSubstr("repo \"assets\" not registered: the server's own routes hold that path" + in));
    EXPECT_THAT(
        server->Err(),
        HasSubstr("repo \"login\" not registered: the server's own routes hold that path" + in));
    EXPECT_THAT(server->Err(),
                HasSubstr("repo \"x.git\" not registered: its clone address would name the "
                          "repository without .git" +
                          in));
}

// A git wrapper first on the server's PATH counts the processes each request starts.
TEST_F(RepoSettings, GitProcessesPerRequest) {
    const std::string bin = dir / "bin";
    fs::create_directories(bin);
    const std::string counter = dir / "git-runs";
    testing::WriteFile(bin + "/git",
                       "#!/bin/sh\necho \"$*\" >> '" + counter + "'\nexec /usr/bin/git \"$@\"\n");
    fs::permissions(bin + "/git", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    ASSERT_NO_FATAL_FAILURE(start({{"PATH", bin + ":" + (path ? std::string(path) : "/usr/bin")}}));
    create("r");
    push("r");
    const auto runs = [&] { return Count(testing::ReadFile(counter), "\n"); };
    // The push's CI trigger reads the pipeline file on a thread of its own; its last git must
    // not land among the page's.
    ASSERT_TRUE(eventually([&] {
        return testing::ReadFile(counter).find(":.vellumquire-ci.toml") != std::string::npos;
    })) << testing::ReadFile(counter);
    ASSERT_EQ(admin->Get(settings("r")).status, 200);
    size_t before = runs();
    ASSERT_EQ(admin->Get(settings("r")).status, 200);
    EXPECT_EQ(runs(), before + 1) << testing::ReadFile(counter);

    before = runs();
    EXPECT_EQ(admin->Post(settings("r") + "/labels", {{"name", "a"}, {"color", "#000000"}}).status,
              302);
    EXPECT_EQ(admin->Post(settings("r") + "/labels/delete", {{"id", "1"}}).status, 302);
    EXPECT_EQ(admin->Post(settings("r") + "/ci-secrets", {{"name", "A"}, {"value", "v"}}).status,
              302);
    EXPECT_EQ(admin->Post(settings("r") + "/ci-secrets/delete", {{"id", "1"}}).status, 302);
    EXPECT_EQ(runs(), before);
}

}  // namespace
}  // namespace vq
