// Every 5xx answer leaves one line in the server's log with the request and its cause, while
// the client still gets the short answer and no password reaches the log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/passwords.hpp"
#include "support/paths.hpp"
#include "support/server.hpp"
#include "support/text.hpp"

namespace vq {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::CookieClient;
using testing::RunProcess;
using testing::ServerProcess;

TEST(FailureLog, EachServerErrorLogsItsRequestAndCause) {
    testing::TempDir dir;
    const std::string data = dir / "data";
    ASSERT_EQ(testing::InitDataDir(data).status, 0);
    ServerProcess server(testing::Binary(), {.env = {{"DATA_DIR", data}}});
    ASSERT_TRUE(server.Ready()) << server.Err();
    auto sql = [&](const std::string& query) {
        auto out = RunProcess({"sqlite3", "-cmd", ".timeout 5000", data + "/vellumquire.db", query});
        ASSERT_EQ(out.status, 0) << out.err;
    };
    // Tables taken away under the running server make its queries fail as a broken disk would.
    sql("ALTER TABLE users RENAME TO users_away; ALTER TABLE repositories RENAME TO repos_away");

    CookieClient client(server.URL(""));
    const std::string password = "a password never logged";
    auto login = client.Post("/login", {{"username", "admin"}, {"password", password}});
    EXPECT_EQ(login.status, 500);
    EXPECT_EQ(login.body, "Database error\n");
    auto list = client.Get("/?q=x");
    EXPECT_EQ(list.status, 500);

    server.Stop();
    const std::string log = server.Out() + server.Err();
    EXPECT_EQ(testing::Count(log, "POST /login: 500: "), 1u) << log;
    EXPECT_THAT(log, HasSubstr("no such table: users"));
    EXPECT_EQ(testing::Count(log, "GET /: 500"), 1u) << log;
    EXPECT_THAT(log, Not(HasSubstr(password)));
    EXPECT_THAT(log, Not(HasSubstr("q=x")));
}

// The issue and patch pages answer a failed query with the plain 500 of their other failures.
TEST(FailureLog, ItemPagesAnswerAFailedQueryAsAnInternalError) {
    testing::TempDir dir;
    const std::string data = dir / "data";
    ASSERT_EQ(testing::InitDataDir(data).status, 0);
    auto sql = [&](const std::string& query) {
        auto out =
            RunProcess({"sqlite3", "-cmd", ".timeout 5000", data + "/vellumquire.db", query});
        ASSERT_EQ(out.status, 0) << out.err;
    };
    sql("INSERT INTO repositories (name, default_branch, created_at) VALUES ('r', 'main', 'now')");
    ASSERT_EQ(RunProcess({"git", "init", "-q", "--bare", data + "/repos/r.git"}).status, 0);
    ServerProcess server(testing::Binary(), {.env = {{"DATA_DIR", data}}});
    ASSERT_TRUE(server.Ready()) << server.Err();
    sql("ALTER TABLE issues RENAME TO issues_away; ALTER TABLE patches RENAME TO patches_away");

    CookieClient client(server.URL(""));
    for (const std::string path : {"/r/issues", "/r/issues/1", "/r/patches", "/r/patches/1"}) {
        auto answer = client.Get(path);
        EXPECT_EQ(answer.status, 500) << path;
        EXPECT_EQ(answer.body, "Internal Server Error\n") << path;
    }
    server.Stop();
    EXPECT_THAT(server.Out() + server.Err(), HasSubstr("GET /r/issues/1: 500: no such table"));
}

}  // namespace
}  // namespace vq
