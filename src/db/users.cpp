/*
 * Runs the SQL behind accounts, the approval queue, sessions, passkeys and SSH keys. Each method
 * binds its values by position and runs through what Self(this) returns; lookups and lists hand
 * their rows to the small reader functions at the top, which turn columns into structs by
 * position. Session methods first turn the caller's token into its stored key, so creating,
 * finding and deleting a session agree on the same text. The two changes that need several
 * statements to stand or fall together open a transaction and send their statements through it.
 * Times are compared as text, so callers must pass them in one format whose text order is time
 * order.
 */
#include "db/users.hpp"

#include <openssl/sha.h>

#include "base/text.hpp"
#include "db/db.hpp"

namespace vq::db {
namespace {

// Shared by both user lookups and tied to readUser: the order here must match the order of
// destinations in its Scan call, since columns are matched by position and not by name.
constexpr std::string_view kUserColumns =
    "id, username, password_hash, created_at, avatar_version, is_pending, register_application";

// Only PasswordHash and RegisterApplication are optional, so a NULL in another of these columns
// makes the whole lookup fail with an error instead of giving a default value.
Result<User> readUser(const RowScanner& row) {
    User u;
    TRY(row.Scan(u.ID, u.Username, u.PasswordHash, u.CreatedAt, u.AvatarVersion, u.IsPending,
                 u.RegisterApplication));
    return u;
}

Result<db::SessionUser> readSessionUser(const RowScanner& row) {
    db::SessionUser s;
    TRY(row.Scan(s.ID, s.Username, s.AvatarVersion, s.SessionCreatedAt));
    // Admin status is not a column: it is worked out from the name on each read, with an exact
    // comparison, so "admin" gets it and "Admin" does not.
    s.IsAdmin = s.Username == kAdminUsername;
    return s;
}

Result<PendingUser> readPendingUser(const RowScanner& row) {
    PendingUser p;
    TRY(row.Scan(p.ID, p.Username, p.RegisterApplication, p.CreatedAt));
    return p;
}

// Unqualified names work only while passkeys is the sole table in the query; the join in
// PasskeyByCredentialID spells out its columns because users also has id and created_at.
constexpr std::string_view kPasskeyColumns =
    "id, user_id, credential_id, public_key, counter, created_at";

Result<Passkey> readPasskey(const RowScanner& row) {
    Passkey p;
    TRY(row.Scan(p.ID, p.UserID, p.CredentialID, p.PublicKey, p.Counter, p.CreatedAt));
    return p;
}

// The first six destinations are the inherited Passkey fields, in the order of readPasskey; the
// two columns from users follow them.
Result<PasskeyWithUser> readPasskeyWithUser(const RowScanner& row) {
    PasskeyWithUser p;
    TRY(row.Scan(p.ID, p.UserID, p.CredentialID, p.PublicKey, p.Counter, p.CreatedAt, p.Username,
                 p.IsPending));
    return p;
}

Result<SSHKey> readSSHKey(const RowScanner& row) {
    SSHKey k;
    TRY(row.Scan(k.ID, k.UserID, k.Name, k.PublicKey, k.Fingerprint, k.CreatedAt));
    return k;
}

Result<SSHKeyUser> readSSHKeyUser(const RowScanner& row) {
    SSHKeyUser k;
    TRY(row.Scan(k.UserID, k.Username, k.PublicKey));
    return k;
}

// What the sessions table stores for a token.
std::string sessionKey(std::string_view token) {
    // The digest is 32 raw bytes, so the text returned is 64 hex characters whatever the token's
    // length. Changing the hash or the encoding would leave every stored session unfindable.
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
    return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// RevokePasskey returns this when the user row is missing, which keeps that case apart from its
// plain false for a refused removal.
const Error errNoRows("sql: no rows in result set");

}  // namespace

// Users

Result<std::optional<User>> UserQueries::UserByName(const Context& ctx, std::string_view username) {
    return Self(this).QueryOne(ctx,
                               fmt::format("SELECT {} FROM users WHERE username = ?", kUserColumns),
                               {username}, readUser);
}

Result<std::optional<User>> UserQueries::UserByID(const Context& ctx, int64_t id) {
    return Self(this).QueryOne(ctx, fmt::format("SELECT {} FROM users WHERE id = ?", kUserColumns),
                               {id}, readUser);
}

Result<std::optional<std::string>> UserQueries::ActivePasswordHash(const Context& ctx,
                                                                   std::string_view username) {
    // The result is an optional inside an optional: the outer one is empty when no row matched,
    // the inner one when the row's password_hash is NULL. Scanning into a plain string would turn
    // the NULL into an error.
    auto hash = TRY(Self(this).QueryOne(
        ctx, "SELECT password_hash FROM users WHERE username = ? AND is_pending = 0", {username},
        [](const RowScanner& row) -> Result<std::optional<std::string>> {
            std::optional<std::string> h;
            TRY(row.Scan(h));
            return h;
        }));
    if (!hash) return std::nullopt;
    // The inner optional is passed on as it is, so an account without a password gives the same
    // nullopt as an unknown or pending one.
    return *hash;
}

Result<int64_t> UserQueries::CreateUser(const Context& ctx, std::string_view username,
                                        const std::optional<std::string>& passwordHash,
                                        std::string_view createdAt, bool pending,
                                        const std::optional<std::string>& application) {
    // An absent passwordHash or application is bound as NULL, and pending is bound as the integer
    // 0 or 1 that the is_pending conditions test for.
    auto r =
        TRY(Self(this).Exec(ctx,
                            "INSERT INTO users (username, password_hash, created_at, is_pending, "
                            "register_application) VALUES (?, ?, ?, ?, ?)",
                            {username, passwordHash, createdAt, pending, application}));
    return r.LastInsertId;
}

Result<void> UserQueries::SetPasskeySetupStarted(const Context& ctx, int64_t id,
                                                 std::string_view startedAt) {
    // Clearing must store NULL and not empty text: DeleteStalePasskeySignups skips NULL marks,
    // while empty text would sort before any cut-off and count as stale.
    Arg started = startedAt.empty() ? Arg(std::nullopt) : Arg(startedAt);
    TRY(Self(this).Exec(ctx, "UPDATE users SET passkey_setup_started_at = ? WHERE id = ?",
                        {started, id}));
    return {};
}

// All conditions must hold together, so an account that has since gained a password or a passkey
// survives even if its mark was never cleared. The comparison is strict: a sign-up begun exactly
// at the cut-off stays.
Result<void> UserQueries::DeleteStalePasskeySignups(const Context& ctx, std::string_view cutoff) {
    TRY(Self(this).Exec(ctx,
                        "DELETE FROM users WHERE passkey_setup_started_at IS NOT NULL "
                        "AND passkey_setup_started_at < ? AND password_hash IS NULL "
                        "AND NOT EXISTS (SELECT 1 FROM passkeys WHERE passkeys.user_id = users.id)",
                        {cutoff}));
    return {};
}

Result<void> UserQueries::DeleteUser(const Context& ctx, int64_t id) {
    TRY(Self(this).Exec(ctx, "DELETE FROM users WHERE id = ?", {id}));
    return {};
}

// An absent hash writes NULL with no condition on passkeys; ClearPasswordHash is the variant that
// checks for one first.
Result<void> UserQueries::SetPasswordHash(const Context& ctx, int64_t id,
                                          const std::optional<std::string>& hash) {
    TRY(Self(this).Exec(ctx, "UPDATE users SET password_hash = ? WHERE id = ?", {hash, id}));
    return {};
}

Result<void> UserQueries::ResetCredentials(const Context& ctx, int64_t id, std::string_view hash) {
    // The statements below go through tx because it holds the single connection until it ends. If
    // one fails, TRY returns early and destroying tx rolls back, so the new password is never
    // stored while old passkeys or sessions remain.
    auto tx = TRY(Self(this).Begin(ctx));
    TRY(tx.Exec(ctx, "UPDATE users SET password_hash = ? WHERE id = ?", {hash, id}));
    TRY(tx.Exec(ctx, "DELETE FROM passkeys WHERE user_id = ?", {id}));
    TRY(tx.Exec(ctx, "DELETE FROM sessions WHERE user_id = ?", {id}));
    return tx.Commit();
}

Result<bool> UserQueries::ClearPasswordHash(const Context& ctx, int64_t id) {
    // The passkey check sits inside the UPDATE, so no other statement can remove the last passkey
    // between check and change. The id is bound twice, once for each placeholder.
    auto r = TRY(Self(this).Exec(ctx,
                                 "UPDATE users SET password_hash = NULL WHERE id = ? "
                                 "AND EXISTS (SELECT 1 FROM passkeys WHERE user_id = ?)",
                                 {id, id}));
    // False means no row matched: either the user does not exist or has no passkey. An account
    // with a passkey whose password is already NULL still matches and gives true.
    return r.RowsAffected > 0;
}

Result<void> UserQueries::BumpAvatarVersion(const Context& ctx, int64_t id) {
    // The addition happens in SQL, without reading the value first, so two bumps in a row always
    // add two.
    TRY(Self(this).Exec(ctx, "UPDATE users SET avatar_version = avatar_version + 1 WHERE id = ?",
                        {id}));
    return {};
}

Result<std::vector<PendingUser>> UserQueries::PendingUsers(const Context& ctx) {
    return Self(this).QueryAll(ctx,
                               "SELECT id, username, register_application, created_at FROM users "
                               "WHERE is_pending = 1 ORDER BY created_at DESC",
                               {}, readPendingUser);
}

// An id that is unknown or already approved matches no row and still returns success, so callers
// cannot tell from the result whether anything changed.
Result<void> UserQueries::ApprovePendingUser(const Context& ctx, int64_t id) {
    TRY(Self(this).Exec(ctx, "UPDATE users SET is_pending = 0 WHERE id = ? AND is_pending = 1",
                        {id}));
    return {};
}

Result<void> UserQueries::RejectPendingUser(const Context& ctx, int64_t id) {
    // The is_pending condition keeps a late rejection from deleting an account that was approved
    // in the meantime.
    TRY(Self(this).Exec(ctx, "DELETE FROM users WHERE id = ? AND is_pending = 1", {id}));
    return {};
}

Result<void> UserQueries::ApproveAllPendingUsers(const Context& ctx) {
    TRY(Self(this).Exec(ctx, "UPDATE users SET is_pending = 0 WHERE is_pending = 1"));
    return {};
}

Result<void> UserQueries::RejectAllPendingUsers(const Context& ctx) {
    TRY(Self(this).Exec(ctx, "DELETE FROM users WHERE is_pending = 1"));
    return {};
}

Result<bool> UserQueries::InitAdmin(const Context& ctx, std::string_view password,
                                    const PasswordHasher& hashPassword) {
    // The lookup does not filter on is_pending, so a pending account with this name also counts as
    // existing. Returning here also skips the hashing.
    if (TRY(UserByName(ctx, kAdminUsername))) return false;
    auto hash = TRY(hashPassword(password));
    TRY(CreateUser(ctx, kAdminUsername, hash, NowISO(), false, std::nullopt));
    return true;
}

// Sessions

Result<void> UserQueries::CreateSession(const Context& ctx, std::string_view sessionID,
                                        int64_t userID, std::string_view expiresAt,
                                        std::string_view createdAt) {
    // Only the derived key reaches the table, so the token cannot be read back from it later.
    const std::string key = sessionKey(sessionID);
    TRY(Self(this).Exec(
        ctx, "INSERT INTO sessions (id, user_id, expires_at, created_at) VALUES (?, ?, ?, ?)",
        {key, userID, expiresAt, createdAt}));
    return {};
}

Result<void> UserQueries::DeleteSession(const Context& ctx, std::string_view sessionID) {
    const std::string key = sessionKey(sessionID);
    TRY(Self(this).Exec(ctx, "DELETE FROM sessions WHERE id = ?", {key}));
    return {};
}

Result<void> UserQueries::DeleteOtherSessions(const Context& ctx, int64_t userID,
                                              std::string_view keepSessionID) {
    // No session is stored under the empty text, so keeping "" keeps nothing.
    const std::string keep = keepSessionID.empty() ? std::string() : sessionKey(keepSessionID);
    TRY(Self(this).Exec(ctx, "DELETE FROM sessions WHERE user_id = ? AND id != ?", {userID, keep}));
    return {};
}

Result<void> UserQueries::DeleteExpiredSessions(const Context& ctx) {
    // Strictly earlier: a session expiring exactly now is already refused by sessionUser, which
    // needs a later expiry, but its row stays until a later cleanup.
    TRY(Self(this).Exec(ctx, "DELETE FROM sessions WHERE expires_at < ?", {NowISO()}));
    return {};
}

Result<std::optional<db::SessionUser>> UserQueries::SessionUser(const Context& ctx,
                                                                std::string_view sessionID,
                                                                std::string_view now) {
    return sessionUser(ctx, sessionID, now, false);
}

Result<std::optional<db::SessionUser>> UserQueries::SessionUserAllowPending(
    const Context& ctx, std::string_view sessionID, std::string_view now) {
    return sessionUser(ctx, sessionID, now, true);
}

// Shared by both public lookups, which differ only in the pending filter. An unknown token, an
// expired session and, without allowPending, a pending account all give nullopt, not an error.
Result<std::optional<db::SessionUser>> UserQueries::sessionUser(const Context& ctx,
                                                                std::string_view sessionID,
                                                                std::string_view now,
                                                                bool allowPending) {
    const std::string key = sessionKey(sessionID);
    return Self(this).QueryOne(
        ctx,
        fmt::format("SELECT users.id, users.username, users.avatar_version, sessions.created_at "
                    "FROM sessions JOIN users ON users.id = sessions.user_id "
                    "WHERE sessions.id = ? AND sessions.expires_at > ?{}",
                    allowPending ? "" : " AND users.is_pending = 0"),
        {key, now}, readSessionUser);
}

// Passkeys

Result<std::vector<Passkey>> UserQueries::ListPasskeys(const Context& ctx, int64_t userID) {
    return Self(this).QueryAll(
        ctx, fmt::format("SELECT {} FROM passkeys WHERE user_id = ?", kPasskeyColumns), {userID},
        readPasskey);
}

Result<void> UserQueries::CreatePasskey(const Context& ctx, int64_t userID,
                                        std::string_view credentialID, std::string_view publicKey,
                                        int64_t counter, std::string_view createdAt) {
    TRY(Self(this).Exec(
        ctx,
        "INSERT INTO passkeys (user_id, credential_id, public_key, counter, created_at) "
        "VALUES (?, ?, ?, ?, ?)",
        {userID, credentialID, publicKey, counter, createdAt}));
    return {};
}

// Pending accounts are not filtered out here; IsPending is returned with the passkey so the caller
// can decide.
Result<std::optional<PasskeyWithUser>> UserQueries::PasskeyByCredentialID(
    const Context& ctx, std::string_view credentialID) {
    return Self(this).QueryOne(
        ctx,
        "SELECT passkeys.id, passkeys.user_id, passkeys.credential_id, passkeys.public_key, "
        "passkeys.counter, "
        "passkeys.created_at, users.username, users.is_pending "
        "FROM passkeys JOIN users ON users.id = passkeys.user_id WHERE passkeys.credential_id = ?",
        {credentialID}, readPasskeyWithUser);
}

Result<bool> UserQueries::UpdatePasskeyCounter(const Context& ctx, int64_t id, int64_t lastSeen,
                                               int64_t counter) {
    // With 7 stored, two sign-ins both pass lastSeen 7 and counter 8: the first matches and
    // changes the row, the second finds 8 and matches nothing, giving false. An unknown id also
    // gives false. If counter equals lastSeen the row still matches, so the result is true.
    auto r =
        TRY(Self(this).Exec(ctx, "UPDATE passkeys SET counter = ? WHERE id = ? AND counter = ?",
                            {counter, id, lastSeen}));
    return r.RowsAffected > 0;
}

Result<bool> UserQueries::RevokePasskey(const Context& ctx, int64_t userID, int64_t passkeyID) {
    // Counting, checking and deleting share one write transaction, so two removals at once cannot
    // each see the other's passkey as the one that remains.
    auto tx = TRY(Self(this).Begin(ctx));
    auto others = TRY(tx.QueryInt(
        ctx, "SELECT COUNT(*) FROM passkeys WHERE user_id = ? AND id != ?", {userID, passkeyID}));
    // The expression yields 1 or 0 for an existing user, and no value at all when there is no such
    // row.
    auto hasPassword =
        TRY(tx.QueryInt(ctx, "SELECT password_hash IS NOT NULL FROM users WHERE id = ?", {userID}));
    if (!hasPassword) return Fail(errNoRows);
    // For an account without a password whose only passkey is 5, removing 5 counts 0 others and is
    // refused; with passkeys 5 and 9 the count is 1 and it goes ahead. Returning here without a
    // commit rolls back a transaction that has written nothing.
    if (others.value_or(0) == 0 && *hasPassword == 0) return false;  // the last way in stays
    TRY(tx.Exec(ctx, "DELETE FROM passkeys WHERE id = ?", {passkeyID}));
    TRY(tx.Commit());
    return true;
}

Result<std::optional<int64_t>> UserQueries::PasskeyOwner(const Context& ctx, int64_t passkeyID) {
    // No passkey with this id gives nullopt, not an error.
    return Self(this).QueryInt(ctx, "SELECT user_id FROM passkeys WHERE id = ?", {passkeyID});
}

// SSH keys

Result<std::vector<SSHKey>> UserQueries::ListSSHKeys(const Context& ctx, int64_t userID) {
    return Self(this).QueryAll(ctx,
                               "SELECT id, user_id, name, public_key, fingerprint, created_at FROM "
                               "ssh_keys WHERE user_id = ?",
                               {userID}, readSSHKey);
}

Result<void> UserQueries::CreateSSHKey(const Context& ctx, int64_t userID, std::string_view name,
                                       std::string_view publicKey, std::string_view fingerprint,
                                       std::string_view createdAt) {
    TRY(Self(this).Exec(ctx,
                        "INSERT INTO ssh_keys (user_id, name, public_key, fingerprint, created_at) "
                        "VALUES (?, ?, ?, ?, ?)",
                        {userID, name, publicKey, fingerprint, createdAt}));
    return {};
}

Result<std::optional<int64_t>> UserQueries::SSHKeyOwner(const Context& ctx, int64_t keyID) {
    return Self(this).QueryInt(ctx, "SELECT user_id FROM ssh_keys WHERE id = ?", {keyID});
}

// The key id alone selects the row; the owner is not part of the condition and is read separately
// through SSHKeyOwner.
Result<void> UserQueries::DeleteSSHKey(const Context& ctx, int64_t keyID) {
    TRY(Self(this).Exec(ctx, "DELETE FROM ssh_keys WHERE id = ?", {keyID}));
    return {};
}

Result<std::optional<SSHKeyUser>> UserQueries::SSHKeyByFingerprint(const Context& ctx,
                                                                   std::string_view fingerprint) {
    // The pending filter is in the SQL, unlike in PasskeyByCredentialID, so a pending owner looks
    // the same as an unknown fingerprint. The stored public key is returned along with the owner.
    return Self(this).QueryOne(ctx,
                               "SELECT users.id, users.username, ssh_keys.public_key FROM ssh_keys "
                               "JOIN users ON users.id = ssh_keys.user_id "
                               "WHERE ssh_keys.fingerprint = ? AND users.is_pending = 0",
                               {fingerprint}, readSSHKeyUser);
}

}  // namespace vq::db
