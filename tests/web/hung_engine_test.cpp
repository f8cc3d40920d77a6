// The administrator's actions that wait on the container engine, through the server's own
// routes, while the engine takes connections and never answers or takes none at all.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>

#include "base/log.hpp"
#include "ci/runner.hpp"
#include "support/git.hpp"
#include "support/hanging_engine.hpp"
#include "support/process.hpp"
#include "support/text.hpp"
#include "support/wait.hpp"
#include "web/fixture.hpp"

namespace vq::web {
namespace {

using ::testing::HasSubstr;
using vq::testing::HangingEngine;

// Posts an administrator's requests to the server's own router while a HangingEngine holds the
// Docker socket, and checks that both actions end with an answer instead of waiting on the engine.
// The fixture signs the administrator in, cuts the purge limit to a second and takes over the log
// sink. post() returns when the handler does, but the purge behind a deletion may still be
// running, so its outcome is read from the captured log. That log is shared between threads and is
// touched under logMu.
class HungEngine : public testing::WebTest {
protected:
    HungEngine() {
        adminCookie = "session=" + signIn(createUser("admin"));
        cfg.CIDockerSocket = dir / "engine.sock";
        server->CI.Limits.Purge = std::chrono::seconds(1);
        serve = server->Router();
        SetLogSink([this](std::string_view line) {
            std::lock_guard lock(logMu);
            logged += line;
        });
    }
    // The sink captures this, so it is removed here, before logged and logMu are destroyed.
    ~HungEngine() override { SetLogSink(nullptr); }

    // Makes both halves of a repository, the database row and the bare directory on disk, because
    // the deletion is checked against both. EXPECT_TRUE does not stop the function, hence the
    // fallback to 0 rather than reading a failed result.
    int64_t createRepo(const std::string& name) {
        auto repo = db->CreateRepo(ctx, name, std::nullopt, false, "main", db::NowISO());
        EXPECT_TRUE(repo) << repo.error().Message();
        vq::testing::MustGit({"init", "-q", "--bare", "-b", "main", git->RepoPath(name)});
        return repo ? repo->ID : 0;
    }
    http::ResponseRecorder post(const std::string& target) {
        auto r = http::Request::Make("POST", target);
        r->header.Set("Cookie", adminCookie);
        http::ResponseRecorder w;
        serve(w, *r);
        return w;
    }
    std::string log() {
        std::lock_guard lock(logMu);
        return logged;
    }

    std::string adminCookie;
    http::Handler serve;
    std::mutex logMu;
    std::string logged;
};

TEST_F(HungEngine, APurgeAndADeletionEndWithTheFailure) {
    for (auto accepting : {HangingEngine::Accepting::yes, HangingEngine::Accepting::no}) {
        const std::string name =
            accepting == HangingEngine::Accepting::yes ? "answers-none" : "takes-none";
        SCOPED_TRACE(name);
        // A Unix socket cannot be bound to a path that exists, so whatever the first round left is
        // cleared before the second engine starts.
        std::filesystem::remove(cfg.CIDockerSocket);
        HangingEngine engine(cfg.CIDockerSocket, {}, accepting);
        createRepo(name);

        auto purged = post("/" + name + "/ci/purge-cache");
        EXPECT_EQ(purged.code(), 302);
        // The notice is signed, and the MAC depends on the server's key, so it is stripped before
        // the comparison.
        EXPECT_EQ(
            vq::testing::WithoutMAC(purged.sentHeader().Get("Location")),
            "/" + name + "/ci?error=Failed%20to%20purge%20caches.%20Is%20Docker%20reachable%3F");

        auto deleted = post("/" + name + "/settings/delete");
        EXPECT_EQ(deleted.code(), 302);
        EXPECT_EQ(deleted.sentHeader().Get("Location"), "/");
        auto row = db->RepoByName(ctx, name);
        ASSERT_TRUE(row);
        // The outer result says that the query worked; the inner optional is empty because the row
        // is gone.
        EXPECT_FALSE(*row);
        EXPECT_FALSE(std::filesystem::exists(git->RepoPath(name)));
        // The purge goes on after the answer.
        const std::string failed = "[ci] purge caches of " + name + ": context deadline exceeded";
        EXPECT_TRUE(vq::testing::WaitUntil("the purge's failure in the log",
                                           std::chrono::seconds(30),
                                           [&] { return log().find(failed) != std::string::npos; }))
            << log();
        if (accepting == HangingEngine::Accepting::yes) {
            // One listing comes from the purge button and one from the deletion; neither purge
            // gets past its first call.
            EXPECT_EQ(engine.Requests(2),
                      (std::vector<std::string>{"GET /v1.47/volumes HTTP/1.1",
                                                "GET /v1.47/volumes HTTP/1.1"}));
        }
    }
}

}  // namespace
}  // namespace vq::web
