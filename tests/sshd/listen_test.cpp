/*
 * Checks that a server refuses to start when its host key file is missing or malformed, naming the
 * cause in the error, and that closing it rules out a later start.
 */
#include <gtest/gtest.h>

#include "db/db.hpp"
#include "gitcmd/git.hpp"
#include "sshd/server.hpp"
#include "support/process.hpp"

namespace vq::sshd {
namespace {

TEST(ListenTest, HostKeyMustBeReadableAndParse) {
    vq::testing::TempDir tmp;
    config::Config cfg;
    cfg.DataDir = tmp.Path();
    cfg.MaxConcurrentArchives = 1;
    auto database = db::Open(cfg.DBPath());
    ASSERT_TRUE(database);
    auto git = gitcmd::New(cfg);

    cfg.SSHHostKeyPath = tmp / "missing_key";
    Server missing(cfg, **database, *git);
    auto r = missing.ListenAndServe();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "open " + cfg.SSHHostKeyPath + ": no such file or directory");

    cfg.SSHHostKeyPath = tmp / "garbage_key";
    vq::testing::WriteFile(cfg.SSHHostKeyPath, "not a key\n");
    Server garbage(cfg, **database, *git);
    r = garbage.ListenAndServe();
    ASSERT_FALSE(r);
    // Only the prefix is compared; the rest of the message is left open and printed on failure.
    EXPECT_TRUE(r.error().Message().starts_with("parse ssh host key: ")) << r.error().Message();
    EXPECT_EQ(garbage.Port(), 0);

    // Closing a server that never listened is no failure, and it serves no more afterwards.
    EXPECT_TRUE(garbage.Close());
    // The key file still holds garbage, so getting ErrServerClosed rather than the parse error
    // shows that the closed state takes precedence over the key.
    r = garbage.ListenAndServe();
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrServerClosed));
}

}  // namespace
}  // namespace vq::sshd
