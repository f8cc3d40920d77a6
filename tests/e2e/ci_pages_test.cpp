// The CI pages and actions through the running binary without a container engine: runs and
// artifacts are rows written with sqlite3, the administrator and alice sign in with curl
// cookie jars, and the repository is pushed with the real git.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/git.hpp"
#include "support/http_client.hpp"
#include "support/passwords.hpp"
#include "support/paths.hpp"
#include "support/server.hpp"
#include "support/text.hpp"

namespace vq {
namespace {

namespace fs = std::filesystem;
using testing::Answer;
using testing::CookieClient;
using testing::Count;
using ::testing::HasSubstr;
using testing::kAdminPassword;
using testing::MustGit;
using ::testing::Not;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::RunProcess;
using testing::ServerProcess;
using testing::TempDir;

// "app" holds branches main (a pipeline declaring two variables), nofile (no pipeline) and
// broken (a pipeline that does not parse); "other" has no commits at all; "hidden" is private.
class CiPages : public ::testing::Test {
protected:
    void SetUp() override {
        data = dir / "data";
        auto init = testing::InitDataDir(data);
        ASSERT_EQ(init.status, 0) << init.err;
        for (auto [name, isPrivate] : {std::pair{"app", 0}, {"other", 0}, {"hidden", 1}}) {
            sql(
                fmt::format("INSERT INTO repositories (name, is_private, created_at) VALUES "
                            "('{}', {}, '2024-01-01T00:00:00.000Z')",
                            name, isPrivate));
            MustGit({"init", "-q", "--bare", "--initial-branch=main", bare(name)});
        }
        const std::string work = dir / "work";
        MustGit({"init", "-q", "--initial-branch=main", work});
        testing::WriteFile(work + "/.vellumquire-ci.toml",
                           "image = \"busybox\"\n"
                           "[variables.WHO]\ndefault = \"world\"\ndescription = \"who to greet\"\n"
                           "[variables.A_FIRST]\ndefault = \"1\"\n"
                           "[[steps]]\nname = \"hi\"\nrun_sh = \"echo hi\"\n");
        MustGit({"add", "-A"}, work);
        MustGit({"commit", "-q", "-m", "pipeline"}, work);
        MustGit({"checkout", "-q", "-b", "broken"}, work);
        testing::WriteFile(work + "/.vellumquire-ci.toml", "image = [\n");
        MustGit({"commit", "-q", "-am", "broken"}, work);
        MustGit({"checkout", "-q", "-b", "nofile", "main"}, work);
        MustGit({"rm", "-q", ".vellumquire-ci.toml"}, work);
        MustGit({"commit", "-q", "-m", "no pipeline"}, work);
        MustGit({"push", "-q", bare("app"), "main", "broken", "nofile"}, work);
        MustGit({"push", "-q", bare("hidden"), "main"}, work);

        server = std::make_unique<ServerProcess>(
            testing::Binary(),
            testing::ServeOptions{.env = {{"DATA_DIR", data}, {"RATE_LIMIT_DISABLED", "1"}}});
        ASSERT_TRUE(server->Ready()) << server->Err();
        admin = std::make_unique<CookieClient>(server->URL(""));
        ASSERT_EQ(
            admin->Post("/login", {{"username", "admin"}, {"password", kAdminPassword}}).status,
            302);
        anon = std::make_unique<CookieClient>(server->URL(""));
        alice = std::make_unique<CookieClient>(server->URL(""));
        ASSERT_EQ(alice
                      ->Post("/register", {{"username", "alice"},
                                           {"password", "password1"},
                                           {"password2", "password1"}})
                      .status,
                  302);
    }
    void TearDown() override {
        if (server) server->Stop();
    }

    std::string bare(const std::string& name) const { return data + "/repos/" + name + ".git"; }
    std::string sql(const std::string& query) {
        auto out =
            RunProcess({"sqlite3", "-cmd", ".timeout 10000", data + "/vellumquire.db", query});
        EXPECT_EQ(out.status, 0) << query << ": " << out.err;
        while (!out.out.empty() && out.out.back() == '\n') out.out.pop_back();
        return out.out;
    }
    // A finished run of the repository; its id.
    int64_t addRun(const std::string& repo, int number, const std::string& status = "success") {
        return std::stoll(sql(fmt::format(
            "INSERT INTO ci_runs (repo_id, trigger_source, commit_sha, commit_branch, status, "
            "started_at, finished_at, repo_run_id) SELECT id, 'push', "
            "'0123456789abcdef0123456789abcdef01234567', 'main', '{}', "
            "'2024-05-01T10:00:00.000Z', '2024-05-01T10:00:07.500Z', {} FROM repositories "
            "WHERE name = '{}' RETURNING id",
            status, number, repo)));
    }

    TempDir dir;
    std::string data;
    std::unique_ptr<ServerProcess> server;
    std::unique_ptr<CookieClient> admin, alice, anon;
};

TEST_F(CiPages, AdministratorRoutesAreGuarded) {
    const int64_t run = addRun("app", 1);
    const std::vector<std::string> posts = {"/app/ci/run",
                                            fmt::format("/app/ci/{}/retry", run),
                                            fmt::format("/app/ci/{}/cancel", run),
                                            "/app/ci/purge-cache",
                                            "/app/settings/ci-secrets",
                                            "/app/settings/ci-secrets/delete"};
    for (const auto& path : posts) {
        SCOPED_TRACE(path);
        auto signedOut = anon->Post(path, {{"name", "X"}, {"value", "y"}, {"branch", "main"}});
        EXPECT_EQ(signedOut.status, 302);
        EXPECT_EQ(signedOut.Target(), "/login");
        auto other = alice->Post(path, {{"name", "X"}, {"value", "y"}, {"branch", "main"}});
        EXPECT_EQ(other.status, 403);
        EXPECT_EQ(other.body, "Forbidden\n");
    }
    EXPECT_EQ(sql("SELECT Count(*) FROM ci_runs"), "1");
    EXPECT_EQ(sql("SELECT Count(*) FROM ci_secrets"), "0");
    EXPECT_EQ(sql("SELECT status FROM ci_runs"), "success");

    // Without an engine the purge says so in the page's error line.
    auto purged = admin->Post("/app/ci/purge-cache", {});
    EXPECT_EQ(purged.status, 302);
    EXPECT_EQ(purged.Target(),
              "/app/ci?error=Failed%20to%20purge%20caches.%20Is%20Docker%20reachable%3F");
    auto shown = admin->Get(purged.Header("location"));
    EXPECT_THAT(shown.body, HasSubstr("<p class=\"form-error\">Failed to purge caches. Is Docker "
                                      "reachable?</p>"));
}

TEST_F(CiPages, ManualRunsRefuseWhatCannotRun) {
    struct Case {
        std::string repo, branch, defaultBranch, want;
    };
    const std::vector<Case> cases = {
        {"app", "nosuch", "main", "Unknown branch"},
        {"app", "nofile", "main",
         "No .vellumquire-ci.toml found at HEAD. Add one to your repository to use CI pipelines."},
        {"app", "broken", "main",
         "Failed to parse .vellumquire-ci.toml. Check the file for syntax errors."},
        {"app", "", "nofile",
         "No .vellumquire-ci.toml found at HEAD. Add one to your repository to use CI pipelines."},
        {"other", "", "main", "No commits"},
        {"other", "", "", "No branches"},
        {"other", "main", "main", "Unknown branch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.repo + " " + c.branch + " default " + c.defaultBranch);
        sql(fmt::format("UPDATE repositories SET default_branch = '{}' WHERE name = '{}'",
                        c.defaultBranch, c.repo));
        auto answer = admin->Post("/" + c.repo + "/ci/run", {{"branch", c.branch}});
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.body, c.want + "\n");
    }
    EXPECT_EQ(sql("SELECT Count(*) FROM ci_runs"), "0");

    // The history page shows the same state as the run button's notice.
    sql("UPDATE repositories SET default_branch = 'main' WHERE name = 'app'");
    auto page = admin->Get("/app/ci?branch=broken");
    EXPECT_THAT(page.body, HasSubstr("disabled title=\"Failed to parse .vellumquire-ci.toml\""));
    EXPECT_THAT(page.body, HasSubstr("<option value=\"broken\" selected>broken</option>"));
    page = admin->Get("/other/ci");
    EXPECT_THAT(page.body, HasSubstr("disabled title=\"No commits yet\""));
    EXPECT_THAT(page.body, Not(HasSubstr("branch-selector")));
    sql("UPDATE repositories SET default_branch = '' WHERE name = 'other'");
    page = admin->Get("/other/ci");
    EXPECT_THAT(page.body, HasSubstr("disabled title=\"No branches — push a commit first\""));
}

// Pipeline files deeper or larger than any real one are parse failures like any other: the
// push that brings them starts no run, the server lives on, and the page says so.
TEST_F(CiPages, HostilePipelineFilesAreParseFailures) {
    auto repeat = [](std::string_view unit, size_t n) {
        std::string out;
        for (size_t i = 0; i < n; ++i) out += unit;
        return out;
    };
    const std::string steps = "[on]\npush = true\n[[steps]]\nname = \"s\"\nrun_sh = \"true\"\n";
    const std::vector<std::pair<std::string, std::string>> files = {
        {"deep-key", "image = \"x\"\nz" + repeat(".k", 200000) + " = 1\n" + steps},
        {"deep-header", "image = \"x\"\n" + steps + "[a" + repeat(".a", 100000) + "]\n"},
        {"deep-array",
         "image = \"x\"\nx = " + repeat("[", 100000) + repeat("]", 100000) + "\n" + steps},
        {"deep-inline",
         "image = \"x\"\nx = " + repeat("{a=", 60000) + "1" + repeat("}", 60000) + "\n" + steps},
        {"good", "image = \"x\"\n" + steps},
    };
    const std::string work = dir / "hostile";
    MustGit({"init", "-q", "--initial-branch=main", work});
    std::vector<std::string> push = {
        "push", "-q",
        "http://admin:s3cret%20pass@127.0.0.1:" + std::to_string(server->Port()) + "/other"};
    for (const auto& [branch, text] : files) {
        MustGit({"checkout", "-q", "--orphan", branch}, work);
        testing::WriteFile(work + "/.vellumquire-ci.toml", text);
        MustGit({"add", "-A"}, work);
        MustGit({"commit", "-q", "-m", branch}, work);
        push.push_back(branch);
    }
    // One push: its updates are read in order, so the good branch's run comes last.
    MustGit(push, work);
    for (int i = 0;
         i < 600 && sql("SELECT count(*) FROM ci_runs WHERE commit_branch = 'good'") != "1"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(sql("SELECT group_concat(commit_branch) FROM ci_runs"), "good");
    EXPECT_EQ(testing::Fetch({server->URL("/health")}).status, 200);
    for (const auto& [branch, text] : files) {
        if (branch == "good") continue;
        SCOPED_TRACE(branch);
        EXPECT_THAT(admin->Get("/other/ci?branch=" + branch).body,
                    HasSubstr("disabled title=\"Failed to parse .vellumquire-ci.toml\""));
    }
}

TEST_F(CiPages, HistoryPagesAndTheViewersControls) {
    // 45 runs, numbered in order; the newest comes first.
    for (int i = 1; i <= 45; ++i) addRun("app", i);
    struct Case {
        std::string query;
        int first, last;
    };
    const std::vector<Case> cases = {
        {"", 45, 26},        {"?page=0", 45, 26}, {"?page=-1", 45, 26},
        {"?page=x", 45, 26}, {"?page=2", 25, 6},  {"?page=99", 5, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto page = anon->Get("/app/ci" + c.query);
        ASSERT_EQ(page.status, 200);
        EXPECT_EQ(Count(page.body, "<li class=\"issue-item\">"),
                  static_cast<size_t>(c.first - c.last + 1));
        auto first = page.body.find(fmt::format("<span class=\"ci-run-id\">#{}</span>", c.first));
        auto last = page.body.find(fmt::format("<span class=\"ci-run-id\">#{}</span>", c.last));
        EXPECT_NE(first, std::string::npos);
        EXPECT_NE(last, std::string::npos);
        EXPECT_LE(first, last);
        EXPECT_THAT(page.body, Not(HasSubstr("http-equiv=\"refresh\"")));
    }
    auto row = anon->Get("/app/ci").body;
    EXPECT_THAT(row, HasSubstr("<a href=\"/app/commit/0123456789abcdef0123456789abcdef01234567\" "
                               "class=\"commit-hash mono\">01234567</a><span class=\"badge\">main"
                               "</span><span class=\"text-muted\">push</span><span "
                               "class=\"text-muted\">7s</span>"));
    EXPECT_THAT(row, HasSubstr("<title>Pipelines — app — Vellumquire</title>"));

    // An active run on another page does not refresh this one; one on it does.
    sql("UPDATE ci_runs SET status = 'running' WHERE repo_run_id = 1");
    EXPECT_THAT(anon->Get("/app/ci").body, Not(HasSubstr("http-equiv")));
    EXPECT_THAT(anon->Get("/app/ci?page=3").body,
                HasSubstr("<meta http-equiv=\"refresh\" content=\"4\">"));

    // The administrator's controls, with the declared variables in the file's order. Notices
    // written into the link by hand show nothing.
    for (auto* viewer : {anon.get(), alice.get()}) {
        auto page = viewer->Get("/app/ci?success=Done&error=Oops");
        EXPECT_THAT(page.body, Not(HasSubstr("purge-cache")));
        EXPECT_THAT(page.body, Not(HasSubstr("/app/ci/run")));
        EXPECT_THAT(page.body, Not(HasSubstr("branch-select")));
        EXPECT_THAT(page.body, HasSubstr("<details class=\"form-card ci-help\">"));
        EXPECT_THAT(page.body, Not(HasSubstr("form-success")));
        EXPECT_THAT(page.body, Not(HasSubstr("form-error")));
    }
    auto page = admin->Get("/app/ci").body;
    EXPECT_THAT(page, HasSubstr("<form method=\"POST\" action=\"/app/ci/purge-cache\" "
                                "class=\"inline-form\"><button type=\"submit\" class=\"btn "
                                "btn-secondary btn-sm\" title=\"Delete all Docker cache volumes "
                                "for this repository\">Purge caches</button></form>"));
    EXPECT_THAT(page, HasSubstr("<option value=\"main\" selected>main</option>"));
    auto who = page.find("name=\"var_WHO\" value=\"world\"");
    auto first = page.find("name=\"var_A_FIRST\" value=\"1\"");
    EXPECT_NE(who, std::string::npos);
    EXPECT_NE(first, std::string::npos);
    EXPECT_LT(who, first);
    EXPECT_THAT(page, HasSubstr("<span class=\"ci-run-var-desc\">who to greet</span>"));

    // A repository without runs, and the private one to anyone but the administrator.
    auto empty = anon->Get("/other/ci");
    EXPECT_EQ(empty.status, 200);
    EXPECT_THAT(empty.body, HasSubstr("No pipeline runs yet."));
    EXPECT_EQ(anon->Get("/hidden/ci").status, 404);
    EXPECT_EQ(admin->Get("/hidden/ci").status, 200);
}

TEST_F(CiPages, RunPagesArtifactsAndTheirRefusals) {
    const int64_t run = addRun("app", 1);
    const int64_t otherRun = addRun("hidden", 1);
    const int64_t active = addRun("app", 2, "running");
    const std::string bytes = std::string("line one\n\0binary\xff", 18);
    const std::string artifact = sql(fmt::format(
        "INSERT INTO ci_artifacts (run_id, filename, size) VALUES ({}, 'out file.bin', {}) "
        "RETURNING id",
        run, bytes.size()));
    const std::string gone = sql(fmt::format(
        "INSERT INTO ci_artifacts (run_id, filename, size) VALUES ({}, 'gone.txt', 3) RETURNING "
        "id",
        run));
    const std::string otherArtifact = sql(fmt::format(
        "INSERT INTO ci_artifacts (run_id, filename, size) VALUES ({}, 'x.txt', 1) RETURNING id",
        otherRun));
    const std::string artifacts = fmt::format("{}/ci/artifacts/{}", data, run);
    fs::create_directories(artifacts);
    testing::WriteFile(artifacts + "/out file.bin", bytes);

    auto page = anon->Get(fmt::format("/app/ci/{}", run));
    ASSERT_EQ(page.status, 200);
    EXPECT_THAT(page.body, HasSubstr("<a href=\"/app/ci/" + std::to_string(run) + "/artifacts/" +
                                     artifact + "\" class=\"ci-artifact-name\">out file.bin</a>"));
    EXPECT_THAT(page.body, HasSubstr("<title>Pipeline #1 — app — Vellumquire</title>"));

    auto download =
        testing::Fetch({"-i", server->URL(fmt::format("/app/ci/{}/artifacts/{}", run, artifact))});
    EXPECT_EQ(download.status, 200);
    EXPECT_EQ(download.body, bytes);
    EXPECT_EQ(download.Header("content-length"), std::to_string(bytes.size()));
    EXPECT_EQ(download.Header("content-type"), "application/octet-stream");
    EXPECT_EQ(download.Header("content-disposition"),
              "attachment; filename=\"out file.bin\"; filename*=UTF-8''out%20file.bin");

    struct Refusal {
        std::string path, body;
    };
    const std::vector<Refusal> refusals = {
        {fmt::format("/app/ci/{}/artifacts/{}", run, gone), "File not found"},
        {fmt::format("/app/ci/{}/artifacts/{}", run, otherArtifact), "Not found"},
        {fmt::format("/app/ci/{}/artifacts/{}", otherRun, otherArtifact), "Not found"},
        {fmt::format("/app/ci/{}/artifacts/{}", active, artifact), "Not found"},
        {fmt::format("/app/ci/{}/artifacts/x", run), "Not found"},
        {fmt::format("/app/ci/{}", otherRun), "Not found"},
        {"/app/ci/run", "Not found"},
        {"/app/ci/abc", "Not found"},
        {"/app/ci/999", "Not found"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.path);
        auto answer = admin->Get(r.path);
        EXPECT_EQ(answer.status, 404);
        EXPECT_EQ(answer.body, r.body + "\n");
    }
    for (const auto& action : {"retry", "cancel"}) {
        auto answer = admin->Post(fmt::format("/app/ci/{}/{}", otherRun, action), {});
        EXPECT_EQ(answer.status, 404) << action;
        EXPECT_EQ(answer.body, "Not found\n");
    }

    // An active run: refreshed unless paused, and no retry.
    auto shown = admin->Get(fmt::format("/app/ci/{}", active)).body;
    EXPECT_THAT(shown, HasSubstr("<meta http-equiv=\"refresh\" content=\"3\">"));
    EXPECT_THAT(shown, HasSubstr("href=\"?refresh=off\">Pause refresh</a>"));
    shown = admin->Get(fmt::format("/app/ci/{}?refresh=off", active)).body;
    EXPECT_THAT(shown, Not(HasSubstr("http-equiv")));
    EXPECT_THAT(shown, HasSubstr("href=\"?\">Resume refresh</a>"));
    auto retried = admin->Post(fmt::format("/app/ci/{}/retry", active), {});
    EXPECT_EQ(retried.status, 409);
    EXPECT_EQ(retried.body, "This run is not finished yet.\n");
    EXPECT_EQ(sql(fmt::format("SELECT status FROM ci_runs WHERE id = {}", active)), "running");
}

}  // namespace
}  // namespace vq
