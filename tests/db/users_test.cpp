/*
 * Covers accounts and the ways to sign in: passwords, sessions, passkeys and SSH keys, along with
 * the approval queue and the first admin account. Several tests concern changes that carry their
 * own condition, such as clearing a password or revoking a passkey, where a false result means
 * that the condition did not hold and nothing was changed. Others use a second connection, threads
 * or a trigger that refuses a statement to show that such changes hold up under concurrency and
 * roll back as a whole. Time is passed to most queries as text, so the tests choose "now" freely.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <atomic>
#include <thread>

#include "base/text.hpp"
#include "family_fixture.hpp"

namespace vq::db {
namespace {

// Times are fixed-width UTC text, so comparing the text compares the times. Passing kPast as the
// current time makes a session that ends at kFuture count as live.
constexpr std::string_view kPast = "2000-01-01T00:00:00.000Z";
constexpr std::string_view kFuture = "2999-01-01T00:00:00.000Z";

class UserQueriesTest : public testing::FamilyTest {
protected:
    // The defaults give an approved account with a password. Approval and sign-up tests override
    // just the part they are about.
    int64_t Create(std::string_view name, std::optional<std::string> hash = "h",
                   bool pending = false, std::string_view createdAt = "2024-01-01T00:00:00.000Z") {
        auto id = db->CreateUser(bg, name, hash, createdAt, pending, std::nullopt);
        EXPECT_TRUE(id) << id.error().Message();
        return id.value_or(0);
    }

    // The public key is a fixed text, since these queries store it and do not check signatures.
    // The credential id must differ between calls, even for different users.
    void AddPasskey(int64_t user, std::string_view credential, int64_t counter = 0) {
        auto r = db->CreatePasskey(bg, user, credential, "cHVibGlj", counter,
                                   "2024-01-01T00:00:00.000Z");
        EXPECT_TRUE(r) << r.error().Message();
    }

    // An empty result means the account has no password. A missing account gives the same value,
    // but the check before it has then already failed the test.
    std::optional<std::string> Hash(int64_t id) {
        auto u = db->UserByID(bg, id);
        EXPECT_TRUE(u && *u);
        return u && *u ? (*u)->PasswordHash : std::nullopt;
    }

    bool Exists(int64_t id) { return Count("SELECT COUNT(*) FROM users WHERE id = ?", {id}) == 1; }
};

TEST_F(UserQueriesTest, CreateAndLookUpUsers) {
    auto id = db->CreateUser(bg, "ada", std::string("hash"), "2024-01-02T03:04:05.006Z", true,
                             "let me in");
    ASSERT_TRUE(id);
    auto byName = db->UserByName(bg, "ada");
    ASSERT_TRUE(byName && *byName);
    // Refers into byName, so the result has to outlive the checks that follow.
    const User& u = **byName;
    EXPECT_EQ(u.ID, *id);
    EXPECT_EQ(u.Username, "ada");
    EXPECT_EQ(u.PasswordHash, "hash");
    EXPECT_EQ(u.CreatedAt, "2024-01-02T03:04:05.006Z");
    // A new account starts at version 1, not 0; the avatar test further down counts on from there.
    EXPECT_EQ(u.AvatarVersion, 1);
    EXPECT_TRUE(u.IsPending);
    EXPECT_EQ(u.RegisterApplication, "let me in");
    EXPECT_EQ((*db->UserByID(bg, *id))->Username, "ada");

    // An absent hash stays absent, and is not turned into an empty string.
    int64_t bare = Create("bob", std::nullopt);
    EXPECT_EQ((*db->UserByID(bg, bare))->PasswordHash, std::nullopt);
    EXPECT_EQ((*db->UserByID(bg, bare))->RegisterApplication, std::nullopt);

    // Names compare exactly; no row is no record and no error.
    for (std::string_view missing : {"Ada", "ADA", "ada ", "nobody"}) {
        auto r = db->UserByName(bg, missing);
        ASSERT_TRUE(r) << missing;
        EXPECT_FALSE(*r) << missing;
    }
    EXPECT_FALSE(*db->UserByID(bg, 999));
    EXPECT_TRUE(Create("Ada") > 0) << "another letter case is another account";

    auto taken = db->CreateUser(bg, "ada", std::nullopt, "t", false, std::nullopt);
    ASSERT_FALSE(taken);
    EXPECT_TRUE(IsUniqueViolation(taken.error()));
}

// Looks up a hash for signing in. A pending account, an account without a password and an unknown
// name give the same empty answer and no error, so a caller cannot tell which it was.
TEST_F(UserQueriesTest, ActivePasswordHash) {
    Create("active", "h1");
    Create("pending", "h2", true);
    Create("nopassword", std::nullopt);
    struct Case {
        std::string_view name;
        std::optional<std::string> want;
    } cases[] = {{"active", "h1"},
                 {"pending", std::nullopt},
                 {"nopassword", std::nullopt},
                 {"missing", std::nullopt}};
    for (const auto& c : cases) {
        auto r = db->ActivePasswordHash(bg, c.name);
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(*r, c.want) << c.name;
    }
}

TEST_F(UserQueriesTest, PasswordAvatarAndPasskeySetupColumns) {
    int64_t id = Create("ada", "old");
    ASSERT_TRUE(db->SetPasswordHash(bg, id, std::string("new")));
    EXPECT_EQ(Hash(id), "new");
    ASSERT_TRUE(db->SetPasswordHash(bg, id, std::nullopt));
    EXPECT_EQ(Hash(id), std::nullopt);

    ASSERT_TRUE(db->BumpAvatarVersion(bg, id));
    ASSERT_TRUE(db->BumpAvatarVersion(bg, id));
    // Starts at 1 and is raised twice.
    EXPECT_EQ((*db->UserByID(bg, id))->AvatarVersion, 3);

    // Reads the column directly with SQL, as there is no accessor for it among the queries used
    // here.
    auto started = [&] {
        return db->QueryText(bg, "SELECT passkey_setup_started_at FROM users WHERE id = ?", {id});
    };
    ASSERT_TRUE(db->SetPasskeySetupStarted(bg, id, "2024-05-01T00:00:00.000Z"));
    EXPECT_EQ(started()->value(), "2024-05-01T00:00:00.000Z");
    // An empty time clears the column to NULL. The check asks for IS NULL in SQL, so that a stored
    // empty string would not pass.
    ASSERT_TRUE(db->SetPasskeySetupStarted(bg, id, ""));
    EXPECT_EQ(
        Count("SELECT COUNT(*) FROM users WHERE id = ? AND passkey_setup_started_at IS NULL", {id}),
        1);
    // Ids that do not exist change nothing and are no error.
    EXPECT_TRUE(db->SetPasswordHash(bg, 999, std::string("x")));
    EXPECT_TRUE(db->BumpAvatarVersion(bg, 999));
}

TEST_F(UserQueriesTest, DeleteStalePasskeySignups) {
    const std::string cutoff = "2024-06-01T00:00:00.000Z";
    // An account goes only if its passkey setup began before the cutoff and it has neither a
    // password nor a passkey. The comparison is strict: one millisecond before the cutoff is
    // deleted, exactly at the cutoff is kept. An account without a start time is left alone.
    struct Case {
        std::string_view name;
        std::optional<std::string> startedAt;
        std::optional<std::string> hash;
        bool passkey;
        bool deleted;
    } cases[] = {
        {"stale", "2024-05-31T23:59:59.999Z", std::nullopt, false, true},
        {"at-cutoff", cutoff, std::nullopt, false, false},
        {"recent", "2024-06-01T00:00:00.001Z", std::nullopt, false, false},
        {"with-password", "2024-01-01T00:00:00.000Z", "h", false, false},
        {"with-passkey", "2024-01-01T00:00:00.000Z", std::nullopt, true, false},
        {"never-started", std::nullopt, std::nullopt, false, false},
    };
    std::vector<int64_t> ids;
    for (const auto& c : cases) {
        int64_t id = Create(c.name, c.hash);
        if (c.startedAt) {
            EXPECT_TRUE(db->SetPasskeySetupStarted(bg, id, *c.startedAt));
        }
        // The account name doubles as credential id, which keeps it unique.
        if (c.passkey) AddPasskey(id, std::string(c.name));
        ids.push_back(id);
    }
    // A single call judges the six accounts together, so a condition that is too broad would show
    // in a neighbouring case. ids[i] belongs to cases[i].
    ASSERT_TRUE(db->DeleteStalePasskeySignups(bg, cutoff));
    for (size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(Exists(ids[i]), !cases[i].deleted) << cases[i].name;
}

TEST_F(UserQueriesTest, ApprovalQueue) {
    // Inserted oldest first, the reverse of the order PendingUsers should return.
    int64_t old = Create("old", "h", true, "2024-01-01T00:00:00.000Z");
    int64_t mid = Create("mid", "h", true, "2024-02-01T00:00:00.000Z");
    int64_t fresh = Create("fresh", "h", true, "2024-03-01T00:00:00.000Z");
    int64_t member = Create("member");
    // Create does not pass an application text, so it is added here for one account.
    ASSERT_TRUE(db->Exec(bg, "UPDATE users SET register_application = 'hi' WHERE id = ?", {mid}));

    auto pending = db->PendingUsers(bg);
    ASSERT_TRUE(pending);
    ASSERT_EQ(pending->size(), 3u);
    EXPECT_EQ((*pending)[0].Username, "fresh") << "newest first";
    EXPECT_EQ((*pending)[1].ID, mid);
    EXPECT_EQ((*pending)[1].RegisterApplication, "hi");
    EXPECT_EQ((*pending)[1].CreatedAt, "2024-02-01T00:00:00.000Z");
    EXPECT_EQ((*pending)[2].ID, old);

    // Approving then rejecting the same account (two administrators at once) keeps the
    // account: the reject tests "still pending" in its own statement.
    ASSERT_TRUE(db->ApprovePendingUser(bg, old));
    ASSERT_TRUE(db->RejectPendingUser(bg, old));
    EXPECT_TRUE(Exists(old));
    EXPECT_FALSE((*db->UserByID(bg, old))->IsPending);
    // Rejecting then approving: the approve finds nothing and reports no error.
    ASSERT_TRUE(db->RejectPendingUser(bg, mid));
    ASSERT_TRUE(db->ApprovePendingUser(bg, mid));
    EXPECT_FALSE(Exists(mid));
    // Members are never rejected.
    ASSERT_TRUE(db->RejectPendingUser(bg, member));
    EXPECT_TRUE(Exists(member));

    // Joins "fresh" in the queue, so the bulk approval has two accounts to change.
    int64_t another = Create("another", "h", true);
    ASSERT_TRUE(db->ApproveAllPendingUsers(bg));
    EXPECT_FALSE((*db->UserByID(bg, fresh))->IsPending);
    EXPECT_FALSE((*db->UserByID(bg, another))->IsPending);
    EXPECT_TRUE(db->PendingUsers(bg)->empty());

    int64_t late = Create("late", "h", true);
    ASSERT_TRUE(db->RejectAllPendingUsers(bg));
    EXPECT_FALSE(Exists(late));
    // Six accounts were created; mid and late were rejected while pending.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM users"), 4) << "old, fresh, member, another stay";
}

TEST_F(UserQueriesTest, ClearPasswordHashOnlyWithAPasskey) {
    int64_t ada = Create("ada", "h");
    // Without a passkey the password is the last way in, so the call answers false and leaves the
    // hash. An unknown id also gives false, not an error.
    auto cleared = db->ClearPasswordHash(bg, ada);
    ASSERT_TRUE(cleared);
    EXPECT_FALSE(*cleared);
    EXPECT_EQ(Hash(ada), "h");
    EXPECT_EQ(db->ClearPasswordHash(bg, 999), false);

    AddPasskey(ada, "cred");
    // Another process removes the passkey between the caller's look at the list and the
    // change: the condition is tested in the changing statement, so the password stays.
    auto other = Open(dir_ / "vellumquire.db");
    ASSERT_TRUE(other);
    // The passkey is still listed at this point, which is what the caller would have seen before
    // the other handle deletes it.
    ASSERT_EQ(db->ListPasskeys(bg, ada)->size(), 1u);
    ASSERT_TRUE((*other)->Exec(bg, "DELETE FROM passkeys WHERE user_id = ?", {ada}));
    EXPECT_EQ(db->ClearPasswordHash(bg, ada), false);
    EXPECT_EQ(Hash(ada), "h");

    AddPasskey(ada, "cred2");
    // With a passkey in place the same call succeeds and the hash becomes NULL.
    EXPECT_EQ(db->ClearPasswordHash(bg, ada), true);
    EXPECT_EQ(Hash(ada), std::nullopt);
}

TEST_F(UserQueriesTest, ResetCredentialsIsAllOrNothing) {
    int64_t ada = Create("ada", "old");
    int64_t bob = Create("bob", "bobs");
    AddPasskey(ada, "a1");
    AddPasskey(bob, "b1");
    // ada needs a session for the refusal below: a SQLite trigger runs once per affected row, so
    // with no session to delete it would not fire.
    ASSERT_TRUE(db->CreateSession(bg, "ada-session", ada, kFuture, kPast));
    ASSERT_TRUE(db->CreateSession(bg, "bob-session", bob, kFuture, kPast));

    // A statement that fails half-way rolls the password change back too.
    ASSERT_TRUE(db->Exec(bg,
                         "CREATE TEMP TRIGGER no_delete BEFORE DELETE ON sessions "
                         "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    // RAISE(ABORT) undoes only the statement that failed. The old hash and the passkey are still
    // there because the call rolls back the whole transaction.
    auto failed = db->ResetCredentials(bg, ada, "new");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Message(), "refused");
    EXPECT_EQ(Hash(ada), "old");
    EXPECT_EQ(db->ListPasskeys(bg, ada)->size(), 1u);
    // The trigger would refuse the next reset as well, so it has to go first.
    ASSERT_TRUE(db->Exec(bg, "DROP TRIGGER no_delete"));

    ASSERT_TRUE(db->ResetCredentials(bg, ada, "new"));
    EXPECT_EQ(Hash(ada), "new");
    EXPECT_TRUE(db->ListPasskeys(bg, ada)->empty());
    // Passing kPast as the time rules out expiry as the reason: the session is missing because its
    // row was deleted.
    EXPECT_FALSE(*db->SessionUser(bg, "ada-session", kPast));
    // Nobody else's credentials are touched.
    EXPECT_EQ(db->ListPasskeys(bg, bob)->size(), 1u);
    EXPECT_TRUE(*db->SessionUser(bg, "bob-session", kPast));
}

// Works out the expected hash directly with OpenSSL, so the check does not rest on the code under
// test. The casts bridge char and the unsigned char the library works with, and sizeof gives the
// 32 bytes of the array.
std::string sha256Hex(std::string_view text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

TEST_F(UserQueriesTest, SessionsStoreOnlyTheTokensHash) {
    int64_t ada = Create("ada");
    const std::string token(64, 'a');
    ASSERT_TRUE(db->CreateSession(bg, token, ada, kFuture, "2024-01-01T00:00:00.000Z"));
    // The id column holds the hash of the token, and the token itself appears in no row.
    EXPECT_EQ(db->QueryText(bg, "SELECT id FROM sessions")->value(), sha256Hex(token));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM sessions WHERE id = ?", {token}), 0);
    // The stored text itself is not a token that signs in.
    EXPECT_FALSE(*db->SessionUser(bg, sha256Hex(token), kPast));

    auto user = db->SessionUser(bg, token, kPast);
    ASSERT_TRUE(user && *user);
    EXPECT_EQ((*user)->ID, ada);
    EXPECT_EQ((*user)->Username, "ada");
    EXPECT_EQ((*user)->AvatarVersion, 1);
    EXPECT_EQ((*user)->SessionCreatedAt, "2024-01-01T00:00:00.000Z");
    EXPECT_FALSE((*user)->IsAdmin);

    // Takes the token as the client holds it, not the stored hash.
    ASSERT_TRUE(db->DeleteSession(bg, token));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM sessions"), 0);
}

TEST_F(UserQueriesTest, SessionUserLivenessPendingAndAdmin) {
    // Admin rights follow the exact name "admin". "Admin" is a separate account without them.
    int64_t admin = Create("admin");
    int64_t capital = Create("Admin");
    int64_t pending = Create("pending", "h", true);
    const std::string now = "2024-06-01T12:00:00.000Z";
    ASSERT_TRUE(db->CreateSession(bg, "admin", admin, "2024-06-01T12:00:00.001Z", kPast));
    ASSERT_TRUE(db->CreateSession(bg, "capital", capital, kFuture, kPast));
    ASSERT_TRUE(db->CreateSession(bg, "pending", pending, kFuture, kPast));
    // A session that ends exactly at the current time is already over, while the one ending a
    // millisecond later, above, is still live.
    ASSERT_TRUE(db->CreateSession(bg, "exact", admin, now, kPast));
    ASSERT_TRUE(db->CreateSession(bg, "expired", admin, "2024-06-01T11:59:59.999Z", kPast));

    // The two lookups differ for a live session of a pending account, and only there. Expired and
    // unknown tokens give an empty result in both.
    struct Case {
        std::string_view token;
        bool live, liveAllowPending, admin;
    } cases[] = {
        {"admin", true, true, true},      {"capital", true, true, false},
        {"pending", false, true, false},  {"exact", false, false, false},
        {"expired", false, false, false}, {"unknown", false, false, false},
    };
    for (const auto& c : cases) {
        auto strict = db->SessionUser(bg, c.token, now);
        auto loose = db->SessionUserAllowPending(bg, c.token, now);
        ASSERT_TRUE(strict && loose) << c.token;
        EXPECT_EQ(strict->has_value(), c.live) << c.token;
        EXPECT_EQ(loose->has_value(), c.liveAllowPending) << c.token;
        // Dead sessions have no user to look at, so the admin flag is checked just where one was
        // found.
        if (*loose) {
            EXPECT_EQ((*loose)->IsAdmin, c.admin) << c.token;
        }
    }
}

TEST_F(UserQueriesTest, DeletingSessions) {
    int64_t ada = Create("ada");
    int64_t bob = Create("bob");
    for (auto token : {"a1", "a2", "a3"})
        ASSERT_TRUE(db->CreateSession(bg, token, ada, kFuture, kPast));
    ASSERT_TRUE(db->CreateSession(bg, "b1", bob, kFuture, kPast));
    // Already expired when created, and kept for the clean-up at the end of the test.
    ASSERT_TRUE(db->CreateSession(bg, "old", bob, kPast, kPast));

    // The last argument is the token to keep, as when a user signs out other devices but stays
    // signed in on this one.
    ASSERT_TRUE(db->DeleteOtherSessions(bg, ada, "a2"));
    EXPECT_FALSE(*db->SessionUser(bg, "a1", kPast));
    EXPECT_TRUE(*db->SessionUser(bg, "a2", kPast));
    EXPECT_FALSE(*db->SessionUser(bg, "a3", kPast));
    EXPECT_TRUE(*db->SessionUser(bg, "b1", kPast)) << "another user's sessions stay";

    // Together with a2 this gives two sessions to remove, so keeping either of them would show.
    ASSERT_TRUE(db->CreateSession(bg, "a4", ada, kFuture, kPast));
    ASSERT_TRUE(db->DeleteOtherSessions(bg, ada, ""));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM sessions WHERE user_id = ?", {ada}), 0)
        << "empty keeps none";

    // No time is passed here, so the cutoff is the query's own. The years 2000 and 2999 lie far on
    // either side of it.
    ASSERT_TRUE(db->DeleteExpiredSessions(bg));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM sessions"), 1);
    EXPECT_TRUE(*db->SessionUser(bg, "b1", kPast));
}

TEST_F(UserQueriesTest, Passkeys) {
    int64_t ada = Create("ada");
    int64_t pending = Create("pending", "h", true);
    EXPECT_TRUE(db->ListPasskeys(bg, ada)->empty());
    ASSERT_TRUE(db->CreatePasskey(bg, ada, "cred-1", "a2V5MQ==", 7, "2024-01-01T00:00:00.000Z"));
    AddPasskey(ada, "cred-2");
    AddPasskey(pending, "cred-3");
    // Credential ids are unique across accounts, not just within one, since a sign-in finds its
    // user by that id alone.
    auto dup = db->CreatePasskey(bg, pending, "cred-1", "x", 0, "t");
    ASSERT_FALSE(dup);
    EXPECT_TRUE(IsUniqueViolation(dup.error()));

    auto list = db->ListPasskeys(bg, ada);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);

    auto found = db->PasskeyByCredentialID(bg, "cred-1");
    ASSERT_TRUE(found && *found);
    const PasskeyWithUser& p = **found;
    EXPECT_EQ(p.UserID, ada);
    EXPECT_EQ(p.CredentialID, "cred-1");
    EXPECT_EQ(p.PublicKey, "a2V5MQ==");
    EXPECT_EQ(p.Counter, 7);
    EXPECT_EQ(p.CreatedAt, "2024-01-01T00:00:00.000Z");
    EXPECT_EQ(p.Username, "ada");
    EXPECT_FALSE(p.IsPending);
    // The passkey of a pending account is still found; it is up to the caller to look at IsPending
    // before signing anyone in.
    EXPECT_TRUE((*db->PasskeyByCredentialID(bg, "cred-3"))->IsPending);
    EXPECT_FALSE(*db->PasskeyByCredentialID(bg, "CRED-1"));

    // Gives the owner's user id, so a caller can check whom a passkey belongs to before changing
    // it. An unknown id is an empty result.
    EXPECT_EQ(db->PasskeyOwner(bg, p.ID)->value(), ada);
    auto none = db->PasskeyOwner(bg, 999);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

TEST_F(UserQueriesTest, PasskeyCounterIsCompareAndSet) {
    int64_t ada = Create("ada");
    AddPasskey(ada, "cred", 5);
    int64_t id = (*db->PasskeyByCredentialID(bg, "cred"))->ID;
    // The arguments are the counter the caller read and the one to store. The update applies only
    // while the stored value still equals the first.
    EXPECT_EQ(db->UpdatePasskeyCounter(bg, id, 5, 6), true);
    EXPECT_EQ(db->UpdatePasskeyCounter(bg, id, 5, 6), false) << "a replayed assertion";
    EXPECT_EQ((*db->PasskeyByCredentialID(bg, "cred"))->Counter, 6);
    // An id without a row matches nothing, and gives the same false as a stale counter.
    EXPECT_EQ(db->UpdatePasskeyCounter(bg, 999, 6, 7), false);

    // Many sign-ins presenting the same old counter at once: exactly one wins.
    std::atomic<int> won = 0, failed = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        // i is copied into the thread, because the loop changes it while the threads run.
        threads.emplace_back([&, i] {
            // The first update moves the counter from 6 to some value between 100 and 107. The
            // others still expect 6 and no longer find it.
            auto r = db->UpdatePasskeyCounter(bg, id, 6, 100 + i);
            if (!r)
                ++failed;
            else if (*r)
                ++won;
        });
    }
    // The counters are final only after the joins, and destroying a thread that has not been
    // joined ends the program.
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(won, 1);
}

TEST_F(UserQueriesTest, RevokePasskeyKeepsTheLastWayIn) {
    // Revoking is refused only when it would leave neither a password nor another passkey.
    struct Case {
        std::string_view name;
        std::optional<std::string> hash;
        int passkeys;
        bool deleted;
    } cases[] = {
        {"only-passkey", std::nullopt, 1, false},
        {"passkey-and-password", "h", 1, true},
        {"two-passkeys", std::nullopt, 2, true},
    };
    for (const auto& c : cases) {
        int64_t user = Create(c.name, c.hash);
        // The account name in the credential id keeps the ids unique across the three cases, which
        // share one database.
        for (int i = 0; i < c.passkeys; ++i) AddPasskey(user, fmt::format("{}-{}", c.name, i));
        int64_t first = (*db->PasskeyByCredentialID(bg, fmt::format("{}-0", c.name)))->ID;
        auto r = db->RevokePasskey(bg, user, first);
        ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
        EXPECT_EQ(*r, c.deleted) << c.name;
        // One passkey stays at one when refused; with a password it drops to zero, and two drop to
        // one.
        EXPECT_EQ(db->ListPasskeys(bg, user)->size(), size_t(c.passkeys - (c.deleted ? 1 : 0)))
            << c.name;
    }
    // An account that no longer exists: the database's no-row error.
    auto gone = db->RevokePasskey(bg, 999, 1);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().Message(), "sql: no rows in result set");
    // A transaction left open after the error would be in the way of later calls, so the handle is
    // tried once more.
    EXPECT_TRUE(db->Ping(bg)) << "the transaction ended";
}

TEST_F(UserQueriesTest, SSHKeys) {
    int64_t ada = Create("ada");
    int64_t pending = Create("pending", "h", true);
    EXPECT_TRUE(db->ListSSHKeys(bg, ada)->empty());
    ASSERT_TRUE(
        db->CreateSSHKey(bg, ada, "laptop", "ssh-ed25519 AAAA ada@laptop", "SHA256:abc", "t1"));
    ASSERT_TRUE(db->CreateSSHKey(bg, pending, "desk", "ssh-ed25519 BBBB", "SHA256:def", "t2"));
    // The text lacks the trailing comment and the name is new, but the fingerprint is the same,
    // and that is what has to be unique.
    auto dup = db->CreateSSHKey(bg, pending, "copy", "ssh-ed25519 AAAA", "SHA256:abc", "t3");
    ASSERT_FALSE(dup);
    EXPECT_TRUE(IsUniqueViolation(dup.error())) << "one key belongs to one account";

    auto keys = db->ListSSHKeys(bg, ada);
    ASSERT_TRUE(keys);
    ASSERT_EQ(keys->size(), 1u);
    const SSHKey& k = keys->front();
    EXPECT_EQ(k.UserID, ada);
    EXPECT_EQ(k.Name, "laptop");
    EXPECT_EQ(k.PublicKey, "ssh-ed25519 AAAA ada@laptop");
    EXPECT_EQ(k.Fingerprint, "SHA256:abc");
    EXPECT_EQ(k.CreatedAt, "t1");

    auto owner = db->SSHKeyByFingerprint(bg, "SHA256:abc");
    ASSERT_TRUE(owner && *owner);
    EXPECT_EQ((*owner)->UserID, ada);
    EXPECT_EQ((*owner)->Username, "ada");
    EXPECT_EQ((*owner)->PublicKey, "ssh-ed25519 AAAA ada@laptop");
    // The key is stored, as desk's owner is pending, yet the lookup used for signing in does not
    // return it.
    EXPECT_FALSE(*db->SSHKeyByFingerprint(bg, "SHA256:def")) << "pending accounts cannot sign in";
    EXPECT_FALSE(*db->SSHKeyByFingerprint(bg, "SHA256:ABC"));

    // This lookup goes by the key's row id, and is tried again after the deletion, when it must
    // come back empty.
    EXPECT_EQ(db->SSHKeyOwner(bg, k.ID)->value(), ada);
    EXPECT_FALSE(*db->SSHKeyOwner(bg, 999));
    ASSERT_TRUE(db->DeleteSSHKey(bg, k.ID));
    EXPECT_TRUE(db->ListSSHKeys(bg, ada)->empty());
    EXPECT_FALSE(*db->SSHKeyOwner(bg, k.ID));
}

TEST_F(UserQueriesTest, DeletingAUserKeepsWhatTheyWrote) {
    // ada has at least one row in each table checked below. Her credentials and reactions should
    // go with her, while what she wrote should stay without an author.
    int64_t ada = Create("ada");
    int64_t bob = Create("bob");
    int64_t repo = AddRepo("tool");
    AddPasskey(ada, "cred");
    ASSERT_TRUE(db->CreateSession(bg, "s", ada, kFuture, kPast));
    ASSERT_TRUE(db->CreateSSHKey(bg, ada, "k", "ssh-ed25519 AAAA", "SHA256:k", "t"));
    const std::string now = NowISO();
    int64_t issue =
        db->Exec(bg,
                 "INSERT INTO issues (repo_id, author_id, number, title, created_at, updated_at) "
                 "VALUES (?, ?, 1, 'i', ?, ?)",
                 {repo, ada, now, now})
            ->LastInsertId;
    int64_t patch =
        db->Exec(
              bg,
              "INSERT INTO patches (repo_id, author_id, number, title, patch_content, created_at, "
              "updated_at) VALUES (?, ?, 1, 'p', 'x', ?, ?)",
              {repo, ada, now, now})
            ->LastInsertId;
    ASSERT_TRUE(db->Exec(
        bg,
        "INSERT INTO issue_comments (issue_id, author_id, body, created_at) VALUES (?, ?, 'c', ?)",
        {issue, ada, now}));
    ASSERT_TRUE(db->Exec(
        bg,
        "INSERT INTO patch_comments (patch_id, author_id, body, created_at) VALUES (?, ?, 'c', ?)",
        {patch, ada, now}));
    ASSERT_TRUE(
        db->Exec(bg, "INSERT INTO issue_reactions (issue_id, user_id, emoji) VALUES (?, ?, 'x')",
                 {issue, ada}));
    // A second user's reaction on the same issue shows that reactions are removed by user and not
    // by issue.
    ASSERT_TRUE(
        db->Exec(bg, "INSERT INTO issue_reactions (issue_id, user_id, emoji) VALUES (?, ?, 'x')",
                 {issue, bob}));
    ASSERT_TRUE(
        db->Exec(bg, "INSERT INTO patch_reactions (patch_id, user_id, emoji) VALUES (?, ?, 'x')",
                 {patch, ada}));
    // A run records who triggered it. The run itself belongs to the repository, so it outlives
    // that user.
    ASSERT_TRUE(db->Exec(
        bg, "INSERT INTO ci_runs (repo_id, triggered_by, trigger_source) VALUES (?, ?, 'push')",
        {repo, ada}));

    ASSERT_TRUE(db->DeleteUser(bg, ada));
    for (auto table : {"passkeys", "sessions", "ssh_keys", "patch_reactions"}) {
        EXPECT_EQ(Count(fmt::format("SELECT COUNT(*) FROM {}", table)), 0) << table;
    }
    // Two reactions were stored on the issue, and ada's is the one that went.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM issue_reactions"), 1) << "bob's reaction stays";
    for (auto table : {"issues", "patches", "issue_comments", "patch_comments"}) {
        // Counting rows with a NULL author checks both halves: the row is still there, and it no
        // longer points to the deleted account.
        EXPECT_EQ(Count(fmt::format("SELECT COUNT(*) FROM {} WHERE author_id IS NULL", table)), 1)
            << table;
    }
    EXPECT_EQ(Count("SELECT COUNT(*) FROM ci_runs WHERE triggered_by IS NULL"), 1);
    EXPECT_TRUE(db->DeleteUser(bg, ada)) << "deleting again is no error";
}

TEST_F(UserQueriesTest, InitAdminCreatesOnce) {
    int hashed = 0;
    // Stands in for the real hashing, counts its calls and gives a result that shows which
    // password was used.
    PasswordHasher hasher = [&](std::string_view password) -> Result<std::string> {
        ++hashed;
        return "hash-of-" + std::string(password);
    };
    EXPECT_EQ(db->InitAdmin(bg, "first", hasher), true);
    // The admin already exists, so the answer is false and the second password is ignored; the
    // stored hash is still that of the first.
    EXPECT_EQ(db->InitAdmin(bg, "second", hasher), false);
    EXPECT_EQ(hashed, 1) << "an existing admin costs no hashing";
    auto admin = db->UserByName(bg, "admin");
    ASSERT_TRUE(admin && *admin);
    EXPECT_EQ((*admin)->PasswordHash, "hash-of-first");
    EXPECT_FALSE((*admin)->IsPending);
    // The length of a time such as 2024-01-01T00:00:00.000Z, which shows the format without
    // knowing the moment.
    EXPECT_EQ((*admin)->CreatedAt.size(), 24u);

    // A failing hash creates nothing.
    vq::testing::TempDir other;
    auto fresh = Open(other / "vellumquire.db");
    ASSERT_TRUE(fresh);
    auto failed = (*fresh)->InitAdmin(
        bg, "pw", [](std::string_view) -> Result<std::string> { return Fail("no entropy"); });
    // The hasher's error reaches the caller unchanged.
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Message(), "no entropy");
    EXPECT_FALSE(*(*fresh)->UserByName(bg, "admin"));
}

}  // namespace
}  // namespace vq::db
