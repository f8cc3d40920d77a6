/*
 * Serves the account settings page and carries out its forms for password, theme, SSH keys and
 * avatar. Handlers that act on the account dereference User(r) without a null test, so their
 * routes have to sit behind requireAuth. Most outcomes go through settingsSuccess or settingsError
 * as a notice for /settings, which settingsPage picks up again; a refused SSH key instead renders
 * the page directly, so that the typed values survive. Both password handlers demand proof of the
 * person first and drop the user's other sessions after the change is stored.
 */
#include "web/settings.hpp"

#include <libssh/libssh.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "avatar/avatar.hpp"
#include "base/base64.hpp"
#include "base/text.hpp"
#include "db/db.hpp"
#include "password/password.hpp"
#include "web/helpers.hpp"
#include "web/limits.hpp"
#include "web/passkeys.hpp"
#include "web/server.hpp"
#include "web/session.hpp"
#include "web/views/settings.hpp"

namespace vq::web {
namespace {

constexpr int64_t kMaxPublicKeyBytes = 4096;
constexpr int64_t kMaxKeyNameBytes = 100;
// 31,536,000 seconds; each time a theme is set, the cookie is sent again and the year starts over.
constexpr int64_t kThemeCookieSeconds = 365 * 24 * 60 * 60;
// File parts beyond this stay on disk while the request is read.
constexpr int64_t kMultipartMemory = 32 << 20;

void libsshInit() {
    // Handlers may run on several threads; call_once lets the first caller run ssh_init and holds
    // the others until it has returned.
    static std::once_flag once;
    std::call_once(once, [] { ssh_init(); });
}

using KeyHandle = std::unique_ptr<ssh_key_struct, decltype(&ssh_key_free)>;

// The type name before the line's first blank; the whole line when it has none.
std::string_view declaredKeyType(std::string_view line) {
    return line.substr(0, line.find(' '));
}

bool allowedKeyType(std::string_view type) {
    return std::ranges::find(allowedSSHKeyTypes, type) != allowedSSHKeyTypes.end();
}

}  // namespace

// The sign-in address for a session that is no longer recent. The password handlers redirect to
// it, and renderSettings hands it to the page.
const std::string reauthURL = "/login?next=" + http::queryEscape("/settings");

// Takes a short code such as "password" or "theme", not a text to show; settingsError, by
// contrast, is given the whole sentence.
void Server::settingsSuccess(http::ResponseWriter& w, const http::Request& r,
                             std::string_view code) const {
    backTo(w, r, "/settings", "success", code);
}

void Server::settingsError(http::ResponseWriter& w, const http::Request& r,
                           std::string_view message) const {
    backTo(w, r, "/settings", "error", message);
}

// A body that could not be read comes back as ParseForm's own error, which lets deleteSSHKey tell
// it from a bad number by asking serverBodyFailure.
Result<int64_t> formID(http::Request& r, std::string_view name) {
    TRY(r.ParseForm());
    auto id = ParseInt64(r.FormValue(name));
    if (!id) return Fail("invalid {}", name);
    return *id;
}

// Checks that the line holds one key of the type it names, then returns the fingerprint in the
// form OpenSSH prints. The failure texts tell the cases apart, but addSSHKey answers all of them
// with one general message.
Result<std::string> sshKeyFingerprint(std::string_view line) {
    // One line: type, blank-separated blob, then anything as the comment.
    if (line.find_first_of("\r\n") != std::string_view::npos) return Fail("more than one line");
    const std::string_view type = declaredKeyType(line);
    // For "ssh-ed25519 AAAA laptop" the type is 11 characters long, rest starts as " AAAA laptop"
    // and loses its blank, and the blob ends at the next one, giving "AAAA". A line without a
    // space is all type, leaves rest empty and fails as a missing blob.
    std::string_view rest = line.substr(std::min(line.size(), type.size()));
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    const std::string blob(rest.substr(0, rest.find_first_of(" \t")));
    if (type.empty() || blob.empty()) return Fail("missing key blob");
    // Canonical base64 only, so that the blob re-encoded below is comparable byte for byte.
    if (!base64::Decode(blob)) return Fail("key blob is not base64");

    libsshInit();
    // libssh wants a zero-terminated name, which a view into the line does not provide, hence the
    // temporary string.
    const auto keyType = ssh_key_type_from_name(std::string(type).c_str());
    if (keyType == SSH_KEYTYPE_UNKNOWN) return Fail("unknown key type");
    ssh_key raw = nullptr;
    if (ssh_pki_import_pubkey_base64(blob.c_str(), keyType, &raw) != SSH_OK || raw == nullptr) {
        return Fail("unreadable key blob");
    }
    // From here the handle frees the key on every return. The encoded text and the hash below have
    // no such owner and are released by hand.
    KeyHandle key(raw, &ssh_key_free);
    // The import reads the blob as the named type without looking at the type inside it and
    // ignores what follows the key; a blob that does not encode back to itself is another
    // type's key or carries trailing bytes, and its fingerprint would name a different key.
    char* encoded = nullptr;
    if (ssh_pki_export_pubkey_base64(key.get(), &encoded) != SSH_OK || encoded == nullptr) {
        return Fail("unreadable key blob");
    }
    // Compared before the text is freed, and the text is freed before the mismatch can return, so
    // neither path reads freed memory or leaks it.
    const bool same = blob == encoded;
    ssh_string_free_char(encoded);
    if (!same) return Fail("key blob does not match its type");

    unsigned char* hash = nullptr;
    size_t length = 0;
    if (ssh_get_publickey_hash(key.get(), SSH_PUBLICKEY_HASH_SHA256, &hash, &length) != SSH_OK) {
        return Fail("cannot hash the key");
    }
    // The digest is binary and may contain zero bytes, so it is copied by length, and before
    // libssh's buffer is released.
    std::string digest(reinterpret_cast<const char*>(hash), length);
    ssh_clean_pubkey_hash(&hash);
    // A SHA-256 digest of 32 bytes takes 44 base64 characters with one "=" at the end; without
    // padding 43 remain.
    return "SHA256:" + base64::Encode(digest, base64::Alphabet::Standard, base64::Padding::Raw);
}

void Server::settingsPage(http::ResponseWriter& w, http::Request& r) {
    views::SettingsPageData data;
    data.Success = readNotice(r, "success");
    data.Error = readNotice(r, "error");
    renderSettings(w, r, 200, std::move(data));
}

// Callers fill in notices and form values, and this adds what the database, the configuration and
// the request supply. All queries come before Render, so a failed one can still be answered with
// an error instead of the page.
void Server::renderSettings(http::ResponseWriter& w, http::Request& r, int status,
                            views::SettingsPageData data) {
    const auto& user = *User(r);
    const Context& ctx = r.Context();
    auto account = DB.UserByID(ctx, user.ID);
    if (!account) return databaseError(w, account.error());
    // The query worked but found nothing. The session named this user, so that is reported as a
    // server failure and not as a missing page.
    if (!*account) return databaseError(w, Error("the signed-in account has no row"));
    auto passkeys = DB.ListPasskeys(ctx, user.ID);
    if (!passkeys) return databaseError(w, passkeys.error());
    auto keys = DB.ListSSHKeys(ctx, user.ID);
    if (!keys) return databaseError(w, keys.error());

    if (user.IsAdmin && Cfg.RegistrationType == "queue") {
        auto pending = DB.PendingUsers(ctx);
        if (!pending) return databaseError(w, pending.error());
        data.Pending = std::move(*pending);
    }
    if (user.IsAdmin) {
        auto missing = missingRepos(ctx);
        if (!missing) return databaseError(w, missing.error());
        data.Missing = std::move(*missing);
    }
    auto theme = r.Cookie("theme");
    data.Theme = theme && !theme->value.empty() ? theme->value : "auto";
    // The same test removePassword makes, so the page can ask for a new sign-in before that form
    // is sent.
    if (!recentLogin(user)) data.Reauth = reauthURL;
    data.PasskeysRefused = PasskeyRefusal(Cfg);

    const bool hasPassword = (*account)->PasswordHash.has_value();
    // The lambda borrows the local results by reference, so it has to run before this function
    // returns.
    Render(w, status, [&](html::Builder& b) {
        views::Settings(b, Cfg, user, hasPassword, *passkeys, *keys, data);
    });
}

void Server::changePassword(http::ResponseWriter& w, http::Request& r) {
    const auto& user = *User(r);
    // The limiter is asked before the body is read, so a request over the limit never reaches the
    // deliberately slow password hashing below.
    if (!allowed(r, passwordLimiter, LimitBy::user)) {
        return settingsError(w, r, "Too many attempts. Please try again later.");
    }
    if (!formOr400(w, r)) return;
    const std::string newPassword = r.FormValue("new_password");
    const std::string currentPassword = r.FormValue("current_password");
    // Both lengths are bounded before either password is hashed or verified.
    if (tooLong(w, newPassword, Cfg.MaxPasswordBytes)) return;
    if (tooLong(w, currentPassword, Cfg.MaxPasswordBytes)) return;
    if (newPassword.size() < password::kMinPasswordBytes) {
        return settingsError(w, r, "Password must be at least 8 characters");
    }
    if (r.FormValue("confirm_password") != newPassword) {
        return settingsError(w, r, "Passwords do not match");
    }
    auto account = DB.UserByID(r.Context(), user.ID);
    if (!account) return databaseError(w, account.error());
    if (!*account) return databaseError(w, Error("the signed-in account has no row"));
    // An account with a password proves itself by that password, however old the session is. A
    // verification that ends in an error is answered like a wrong password.
    if (const auto& stored = (*account)->PasswordHash) {
        if (currentPassword.empty()) return settingsError(w, r, "Current password is required");
        auto matches = password::VerifyPassword(*stored, currentPassword);
        if (!matches || !*matches) return settingsError(w, r, "Current password is incorrect");
    } else if (!recentLogin(user)) {
        // Nothing proves the person but the session itself, so it has to be fresh.
        return redirectTo(w, r, reauthURL);
    }
    auto hash = password::HashPassword(newPassword);
    if (!hash) return serverError(w, "Server error", hash.error());
    // Despite its name, `failed` is the call's result and tests true on success, so !failed is the
    // error branch; the same pattern recurs below.
    if (auto failed = DB.SetPasswordHash(r.Context(), user.ID, *hash); !failed)
        return databaseError(w, failed.error());
    // The other sessions are dropped only once the new hash is stored. If this step fails, the
    // answer is an error although the new password is already in force.
    if (auto failed = dropOtherSessions(r, user.ID); !failed)
        return databaseError(w, failed.error());
    settingsSuccess(w, r, "password");
}

void Server::removePassword(http::ResponseWriter& w, http::Request& r) {
    const auto& user = *User(r);
    // Unlike changePassword, this never asks for the current password, so a recent sign-in is the
    // only proof.
    if (!recentLogin(user)) return redirectTo(w, r, reauthURL);
    // Where passkeys cannot work, an account without its password could not sign in at all.
    if (auto refused = PasskeyRefusal(Cfg); !refused.empty()) {
        return settingsError(w, r, "Cannot remove password. " + refused);
    }
    auto cleared = DB.ClearPasswordHash(r.Context(), user.ID);
    if (!cleared) return databaseError(w, cleared.error());
    // An error means the query failed, while false means the hash was not cleared. This handler
    // does not look for a passkey itself and relies on that answer.
    if (!*cleared) return settingsError(w, r, "Cannot remove password without a passkey");
    if (auto failed = dropOtherSessions(r, user.ID); !failed)
        return databaseError(w, failed.error());
    settingsSuccess(w, r, "password_removed");
}

void Server::setTheme(http::ResponseWriter& w, http::Request& r) {
    if (!formOr400(w, r)) return;
    const std::string theme = r.FormValue("theme");
    // Only a listed value gets into the cookie; the choice is kept in the browser and not in the
    // account.
    if (std::ranges::find(themeValues, theme) == themeValues.end()) {
        return settingsError(w, r, "Invalid theme");
    }
    http::Cookie cookie;
    cookie.name = "theme";
    cookie.value = theme;
    cookie.path = "/";
    cookie.maxAge = kThemeCookieSeconds;
    // Readable by scripts: the page frame's theme script applies it before the first paint.
    cookie.httpOnly = false;
    cookie.secure = Cfg.PublicHTTPS;
    cookie.sameSite = http::SameSite::Lax;
    http::SetCookie(w, cookie);
    settingsSuccess(w, r, "theme");
}

void Server::addSSHKey(http::ResponseWriter& w, http::Request& r) {
    const auto& user = *User(r);
    if (!formOr400(w, r)) return;
    const std::string submitted = r.FormValue("public_key");
    // A view into `submitted`, which has to outlive it. Trimming also removes the line break that
    // often ends a pasted key and that sshKeyFingerprint would refuse as a second line.
    const std::string_view publicKey = TrimSpace(submitted);
    if (tooLong(w, publicKey, kMaxPublicKeyBytes)) return;
    // The form comes back with the name and the key as they were sent.
    auto refuse = [&](std::string message) {
        views::SettingsPageData data;
        data.Error = std::move(message);
        data.KeyName = r.FormValue("name");
        data.PublicKey = submitted;
        renderSettings(w, r, 200, std::move(data));
    };
    // This looks only at the name written on the line. sshKeyFingerprint then makes sure the blob
    // really is of that type, so the two checks together restrict the key itself.
    if (!allowedKeyType(declaredKeyType(publicKey))) return refuse("Unsupported key type");
    auto fingerprint = sshKeyFingerprint(publicKey);
    if (!fingerprint) return refuse("Invalid public key");
    auto name = formText(w, r, "name", TextShape::line, Cfg.MaxTextBodyBytes);
    if (!name || tooLong(w, *name, kMaxKeyNameBytes)) return;
    if (name->empty()) *name = "Unnamed key";
    auto created =
        DB.CreateSSHKey(r.Context(), user.ID, *name, publicKey, *fingerprint, db::NowISO());
    if (!created) {
        // Duplicates are left to the database's unique constraint instead of a lookup beforehand,
        // which two simultaneous requests could both pass.
        if (isUniqueViolation(created.error())) return refuse("This key is already registered");
        return databaseError(w, created.error());
    }
    settingsSuccess(w, r, "ssh_key_added");
}

void Server::deleteSSHKey(http::ResponseWriter& w, http::Request& r) {
    const auto& user = *User(r);
    auto id = formID(r, "id");
    // A body failure gets its own answer here; a bad or absent number falls through to the next
    // line and reads as an unknown key.
    if (!id && serverBodyFailure(w, id.error())) return;
    if (!id) return settingsError(w, r, "Key not found");
    auto owner = DB.SSHKeyOwner(r.Context(), *id);
    if (!owner) return databaseError(w, owner.error());
    // Another user's key gets the same answer as a missing one, so the reply does not reveal which
    // ids exist. The check must come before DeleteSSHKey, which is given only the id.
    if (!*owner || **owner != user.ID) return settingsError(w, r, "Key not found");
    if (auto failed = DB.DeleteSSHKey(r.Context(), *id); !failed)
        return databaseError(w, failed.error());
    settingsSuccess(w, r, "ssh_key_deleted");
}

void Server::uploadAvatar(http::ResponseWriter& w, http::Request& r) {
    const auto& user = *User(r);
    if (limited(w, r, uploadLimiter, LimitBy::user)) return;
    // The result is kept and not tested at once, because the body limit has to be asked about
    // first; otherwise an oversized upload would be reported as some other failure.
    const auto parsed = r.ParseMultipartForm(kMultipartMemory);
    // A body past its bound holds a file past its limit.
    if (r.BodyLimitHit()) return http::Error(w, "Avatar file too large", 400);
    if (!parsed && serverBodyFailure(w, parsed.error())) return;
    if (!parsed || r.Files("avatar").empty()) return http::Error(w, "No avatar file", 400);
    const http::FormFile& file = r.Files("avatar").front();
    // Refuses by the recorded size before the file is read into memory; the later test applies the
    // same limit to the bytes actually read.
    if (file.size > Cfg.MaxUserUploadBytes) return http::Error(w, "Avatar file too large", 400);
    auto data = file.ReadAll();
    if (!data) return http::Error(w, "Could not read the upload", 400);
    if (static_cast<int64_t>(data->size()) > Cfg.MaxUserUploadBytes) {
        return http::Error(w, "Avatar file too large", 400);
    }
    if (auto saved = avatar::Save(r.Context(), Cfg.AvatarsDir(), user.ID, *data); !saved) {
        // A picture that was read but could not be stored (a full disk, a permission) is the
        // server's failure, not the uploader's.
        if (saved.error().As<SystemError>() != nullptr) {
            return serverError(w, "Could not save the avatar", saved.error());
        }
        return http::Error(w, "File is not a supported image type", 400);
    }
    // The version moves only after the new picture is in place, so a failed save leaves it as it
    // was.
    if (auto failed = DB.BumpAvatarVersion(r.Context(), user.ID); !failed)
        return databaseError(w, failed.error());
    redirectTo(w, r, "/settings");
}

void Server::resetAvatar(http::ResponseWriter& w, http::Request& r) {
    const auto& user = *User(r);
    // No uploaded data is involved here, so any failure to save counts as the server's, without
    // the distinction uploadAvatar makes.
    if (auto saved = avatar::SaveDefault(Cfg.AvatarsDir(), user.ID, user.Username); !saved) {
        return serverError(w, "Could not reset the avatar", saved.error());
    }
    if (auto failed = DB.BumpAvatarVersion(r.Context(), user.ID); !failed)
        return databaseError(w, failed.error());
    redirectTo(w, r, "/settings");
}

}  // namespace vq::web
