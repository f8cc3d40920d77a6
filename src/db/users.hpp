// Accounts, the approval queue, sessions, passkeys and SSH keys.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace vq::db {

// The administrator is the account named exactly this (letter case counts).
inline constexpr std::string_view kAdminUsername = "admin";

struct User {
    int64_t ID = 0;
    std::string Username;
    std::optional<std::string> PasswordHash;  // absent: the account has no password
    std::string CreatedAt;
    int64_t AvatarVersion = 0;
    bool IsPending = false;
    std::optional<std::string> RegisterApplication;
};

// The signed-in user of a request.
struct SessionUser {
    int64_t ID = 0;
    std::string Username;
    bool IsAdmin = false;
    int64_t AvatarVersion = 0;
    std::string SessionCreatedAt;
};

struct PendingUser {
    int64_t ID = 0;
    std::string Username;
    std::optional<std::string> RegisterApplication;
    std::string CreatedAt;
};

struct Passkey {
    int64_t ID = 0;
    int64_t UserID = 0;
    std::string CredentialID;  // URL-safe base64 without padding
    std::string PublicKey;     // standard base64 with padding
    int64_t Counter = 0;
    std::string CreatedAt;
};

struct PasskeyWithUser : Passkey {
    std::string Username;
    bool IsPending = false;
};

struct SSHKey {
    int64_t ID = 0;
    int64_t UserID = 0;
    std::string Name;
    std::string PublicKey;
    std::string Fingerprint;
    std::string CreatedAt;
};

// The owner of a key, for SSH sign-in.
struct SSHKeyUser {
    int64_t UserID = 0;
    std::string Username;
    std::string PublicKey;
};

// Makes the stored hash text of a password; InitAdmin is handed one so the database layer
// needs no hashing of its own.
using PasswordHasher = std::function<Result<std::string>(std::string_view password)>;

// Session ids are the cookie's random token; the table keeps only the token's SHA-256 (lower-
// case hex), so a copy of the database file signs nobody in. Every session method below takes
// the token and hashes it itself.
class UserQueries {
public:
    // Users.
    Result<std::optional<User>> UserByName(const Context& ctx, std::string_view username);
    Result<std::optional<User>> UserByID(const Context& ctx, int64_t id);
    // The password hash of a usable account: none for a missing or pending account, or one
    // without a password.
    Result<std::optional<std::string>> ActivePasswordHash(const Context& ctx,
                                                          std::string_view username);
    Result<int64_t> CreateUser(const Context& ctx, std::string_view username,
                               const std::optional<std::string>& passwordHash,
                               std::string_view createdAt, bool pending,
                               const std::optional<std::string>& application);
    // An empty time clears the mark.
    Result<void> SetPasskeySetupStarted(const Context& ctx, int64_t id, std::string_view startedAt);
    // Removes passkey-only sign-ups begun before the cut-off that never stored a passkey.
    Result<void> DeleteStalePasskeySignups(const Context& ctx, std::string_view cutoff);
    Result<void> DeleteUser(const Context& ctx, int64_t id);
    Result<void> SetPasswordHash(const Context& ctx, int64_t id,
                                 const std::optional<std::string>& hash);
    // New password; all passkeys and sessions gone, atomically.
    Result<void> ResetCredentials(const Context& ctx, int64_t id, std::string_view hash);
    // Drops the password only while the account has a passkey to sign in with.
    Result<bool> ClearPasswordHash(const Context& ctx, int64_t id);
    Result<void> BumpAvatarVersion(const Context& ctx, int64_t id);
    // Newest first.
    Result<std::vector<PendingUser>> PendingUsers(const Context& ctx);
    // Both act only on an account that is still pending.
    Result<void> ApprovePendingUser(const Context& ctx, int64_t id);
    Result<void> RejectPendingUser(const Context& ctx, int64_t id);
    Result<void> ApproveAllPendingUsers(const Context& ctx);
    Result<void> RejectAllPendingUsers(const Context& ctx);
    // Creates "admin" with the hash of `password` unless it exists (then its password stays);
    // true when created.
    Result<bool> InitAdmin(const Context& ctx, std::string_view password,
                           const PasswordHasher& hashPassword);

    // Sessions.
    Result<void> CreateSession(const Context& ctx, std::string_view sessionID, int64_t userID,
                               std::string_view expiresAt, std::string_view createdAt);
    Result<void> DeleteSession(const Context& ctx, std::string_view sessionID);
    // Every session of the user but `keepSessionID` (all of them when it is empty).
    Result<void> DeleteOtherSessions(const Context& ctx, int64_t userID,
                                     std::string_view keepSessionID);
    // Deletes every session whose expiry time text is earlier than NowISO().
    Result<void> DeleteExpiredSessions(const Context& ctx);
    // The user of a live session (expiry later than `now`) of an account not pending.
    Result<std::optional<db::SessionUser>> SessionUser(const Context& ctx,
                                                       std::string_view sessionID,
                                                       std::string_view now);
    Result<std::optional<db::SessionUser>> SessionUserAllowPending(const Context& ctx,
                                                                   std::string_view sessionID,
                                                                   std::string_view now);

    // Passkeys.
    Result<std::vector<Passkey>> ListPasskeys(const Context& ctx, int64_t userID);
    Result<void> CreatePasskey(const Context& ctx, int64_t userID, std::string_view credentialID,
                               std::string_view publicKey, int64_t counter,
                               std::string_view createdAt);
    Result<std::optional<PasskeyWithUser>> PasskeyByCredentialID(const Context& ctx,
                                                                 std::string_view credentialID);
    // Compare-and-set: of two sign-ins presenting the same old counter only the first changes it.
    Result<bool> UpdatePasskeyCounter(const Context& ctx, int64_t id, int64_t lastSeen,
                                      int64_t counter);
    // Deletes the passkey unless it is the account's last way to sign in; true when deleted.
    Result<bool> RevokePasskey(const Context& ctx, int64_t userID, int64_t passkeyID);
    Result<std::optional<int64_t>> PasskeyOwner(const Context& ctx, int64_t passkeyID);

    // SSH keys.
    Result<std::vector<SSHKey>> ListSSHKeys(const Context& ctx, int64_t userID);
    Result<void> CreateSSHKey(const Context& ctx, int64_t userID, std::string_view name,
                              std::string_view publicKey, std::string_view fingerprint,
                              std::string_view createdAt);
    Result<std::optional<int64_t>> SSHKeyOwner(const Context& ctx, int64_t keyID);
    Result<void> DeleteSSHKey(const Context& ctx, int64_t keyID);
    // The owner of a key with this fingerprint, if the account is not pending.
    Result<std::optional<SSHKeyUser>> SSHKeyByFingerprint(const Context& ctx,
                                                          std::string_view fingerprint);

private:
    Result<std::optional<db::SessionUser>> sessionUser(const Context& ctx,
                                                       std::string_view sessionID,
                                                       std::string_view now, bool allowPending);
};

}  // namespace vq::db
