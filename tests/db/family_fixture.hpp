// A real database file in a temporary directory, with the account and repository rows the
// query-family tests need inserted by plain statements.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "db/db.hpp"
#include "support/process.hpp"

namespace vq::db::testing {

class FamilyTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = Open(dir_ / "vellumquire.db");
        ASSERT_TRUE(opened) << opened.error().Message();
        db = std::move(*opened);
    }

    int64_t AddUser(std::string_view name) {
        auto r = db->Exec(bg, "INSERT INTO users (username, created_at) VALUES (?, ?)",
                          {name, NowISO()});
        EXPECT_TRUE(r) << r.error().Message();
        return r ? r->LastInsertId : 0;
    }

    int64_t AddRepo(std::string_view name) {
        auto r = db->Exec(bg, "INSERT INTO repositories (name, created_at) VALUES (?, ?)",
                          {name, NowISO()});
        EXPECT_TRUE(r) << r.error().Message();
        return r ? r->LastInsertId : 0;
    }

    int64_t AddLabel(int64_t repoID, std::string_view name) {
        auto r = db->Exec(bg, "INSERT INTO labels (repo_id, name, created_at) VALUES (?, ?, ?)",
                          {repoID, name, NowISO()});
        EXPECT_TRUE(r) << r.error().Message();
        return r ? r->LastInsertId : 0;
    }

    int64_t Count(std::string_view sql, Args args = {}) {
        auto r = db->QueryInt(bg, sql, args);
        EXPECT_TRUE(r) << r.error().Message();
        return r && *r ? **r : -1;
    }

    // A context that is already over: any statement run with it fails, so an operation that
    // succeeds with it ran none.
    static Context Ended() {
        auto [ctx, cancel] = WithCancel(Context::Background());
        cancel();
        return ctx;
    }

    const Context bg = Context::Background();
    vq::testing::TempDir dir_;
    std::unique_ptr<DB> db;
};

}  // namespace vq::db::testing
