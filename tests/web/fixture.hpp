// A Server on a real database file in a temporary data directory, and requests run through its
// filters with a recorder.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/fs.hpp"
#include "config/config.hpp"
#include "db/db.hpp"
#include "gitcmd/git.hpp"
#include "http/handler.hpp"
#include "support/process.hpp"
#include "web/server.hpp"

namespace vq::web::testing {

class WebTest : public ::testing::Test {
protected:
    WebTest() {
        cfg.DataDir = dir.Path();
        cfg.OwnerDisplayName = "Owner";
        cfg.MaxUploadBytes = 10 << 20;
        cfg.PublicOrigin = "http://localhost:3000";
        for (const auto& d : {cfg.ReposDir(), cfg.AvatarsDir()}) EXPECT_TRUE(MkdirAll(d, 0755));
        auto opened = db::Open(cfg.DBPath());
        EXPECT_TRUE(opened) << opened.error().Message();
        db = std::move(*opened);
        git = gitcmd::New(cfg);
        server = std::make_unique<Server>(cfg, *db, *git);
    }

    Context ctx = Context::Background();

    int64_t createUser(const std::string& name, bool pending = false) {
        auto id =
            db->CreateUser(ctx, name, std::string("hash"), db::NowISO(), pending, std::nullopt);
        EXPECT_TRUE(id) << id.error().Message();
        return id.value_or(0);
    }

    // A session of the user, as a sign-in makes it; the cookie's value.
    std::string signIn(int64_t userID) {
        auto cookie = server->newSession(ctx, userID);
        EXPECT_TRUE(cookie) << cookie.error().Message();
        return cookie ? cookie->value : "";
    }

    // Runs the request through the session filter and then `handler`.
    void withSession(http::ResponseWriter& w, http::Request& r, http::Handler handler) {
        server->withSession(std::move(handler))(w, r);
    }

    vq::testing::TempDir dir;
    config::Config cfg;
    std::unique_ptr<db::DB> db;
    std::unique_ptr<gitcmd::Git> git;
    std::unique_ptr<Server> server;
};

}  // namespace vq::web::testing
