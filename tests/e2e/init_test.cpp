// `vellumquire init` through the built binary, against a real data directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "db/db.hpp"
#include "password/password.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"

namespace vq {
namespace {

using testing::ProcessOptions;
using testing::RunProcess;
using testing::TempDir;

// The stored hash of the administrator's password, read through the database layer.
std::string adminHash(const std::string& dataDir) {
    auto db = db::Open(dataDir + "/vellumquire.db");
    EXPECT_TRUE(db) << db.error().Message();
    // EXPECT_TRUE reports the failure but lets the function go on, and ASSERT_TRUE cannot be used
    // in a function that returns a value. The early return keeps a failed open from being
    // dereferenced below.
    if (!db) return "";
    auto admin = (*db)->UserByName(Context::Background(), "admin");
    EXPECT_TRUE(admin && *admin && (*admin)->PasswordHash);
    return admin && *admin ? (*admin)->PasswordHash.value_or("") : "";
}

TEST(Init, RandomPasswordOnceThenAlreadyExists) {
    TempDir dir;
    ProcessOptions opts;
    opts.env["DATA_DIR"] = dir / "data";
    opts.env["ADMIN_PASSWORD"] = "";  // empty counts as unset

    auto first = RunProcess({testing::Binary(), "init"}, opts);
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_THAT(first.out,
                ::testing::MatchesRegex("admin account created, password: [A-Z2-7]{26}\n"));
    EXPECT_EQ(first.err, "");
    // The password is cut from the end of the output. The text before it has 33 characters, so the
    // whole line is 33 + 26 + 1 = 60 long, and 60 - 27 = 33 is where the password starts. The line
    // end is left out.
    const std::string password = first.out.substr(first.out.size() - 27, 26);

    const std::string hash = adminHash(dir / "data");
    EXPECT_EQ(hash.size(), 97u);
    EXPECT_EQ(password::VerifyPassword(hash, password), true);
    EXPECT_EQ(password::VerifyPassword(hash, password + "x"), false);

    // A second run, even with a password given, leaves the account alone.
    opts.env["ADMIN_PASSWORD"] = "something else";
    auto second = RunProcess({testing::Binary(), "init"}, opts);
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, "admin account already exists\n");
    // An unchanged hash string shows that the second run did not write the account's password
    // again.
    EXPECT_EQ(adminHash(dir / "data"), hash);

    struct stat st {};
    ASSERT_EQ(stat((dir / "data/vellumquire.db").c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds, leaving read and write for the
    // owner and nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Init, GivenPasswordIsNeverPrinted) {
    TempDir dir;
    ProcessOptions opts;
    opts.env["DATA_DIR"] = dir / "data";
    opts.env["ADMIN_PASSWORD"] = " spaced and ünicode ";
    auto r = RunProcess({testing::Binary(), "init"}, opts);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "admin account created\n");
    EXPECT_EQ(r.err.find("spaced"), std::string::npos);
    // Checking against the exact text, outer spaces and non-ASCII letter included, would fail if
    // init trimmed or altered the password before hashing it.
    EXPECT_EQ(password::VerifyPassword(adminHash(dir / "data"), " spaced and ünicode "), true)
        << "taken as given";
}

TEST(Init, UnopenableDatabaseEndsWithStatusOne) {
    TempDir dir;
    ProcessOptions opts;
    opts.env["DATA_DIR"] = dir / "data";
    // A directory where the database file belongs.
    ASSERT_EQ(mkdir((dir / "data").c_str(), 0755), 0);
    // The data directory has to be made first, because mkdir does not create parents.
    ASSERT_EQ(mkdir((dir / "data/vellumquire.db").c_str(), 0755), 0);
    auto r = RunProcess({testing::Binary(), "init"}, opts);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // MatchesRegex must match the whole of stderr, so a second line or a missing line end fails
    // here.
    EXPECT_THAT(r.err, ::testing::MatchesRegex(
                           "[0-9/]{10} [0-9:]{8} open .*/data/vellumquire.db: is a directory\n"));
}

}  // namespace
}  // namespace vq
