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

}  // namespace
}  // namespace vq
