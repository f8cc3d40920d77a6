// The administrator's actions on accounts, the approval queue and repositories whose git
// directory is gone.
#include <sys/stat.h>

#include <cerrno>

#include "avatar/avatar.hpp"
#include "base/text.hpp"
#include "db/db.hpp"
#include "password/password.hpp"
#include "util/format.hpp"
#include "web/helpers.hpp"
#include "web/server.hpp"
#include "web/session.hpp"
#include "web/settings.hpp"
#include "web/views/settings.hpp"

namespace vq::web {
namespace {

// Over either byte limit, 413 is written and true returned.
bool credentialsTooLarge(http::ResponseWriter& w, const config::Config& cfg,
                         std::string_view username, std::string_view password) {
    // A size equal to its limit still passes. On true the response is already written, so the
    // caller must return without writing more.
    if (static_cast<int64_t>(username.size()) <= cfg.MaxUsernameBytes &&
        static_cast<int64_t>(password.size()) <= cfg.MaxPasswordBytes) {
        return false;
    }
    http::Error(w, "Request too large", 413);
    return true;
}

}  // namespace

// Checks the path of each repository in the database and moves the absent ones into the result.
// Whatever exists at the path counts as present. A failed listing is the only error passed on,
// which is why callers report it as a database error.
Result<std::vector<db::RepoCounts>> Server::missingRepos(const Context& ctx) {
    auto repos = TRY(DB.AllRepoCounts(ctx));
    std::vector<db::RepoCounts> missing;
    for (auto& repo : repos) {
        struct stat status;
        // Only a directory known to be gone counts: a permission error says nothing about it.
        if (::stat(Git.RepoPath(repo.Name).c_str(), &status) != 0 && errno == ENOENT) {
            missing.push_back(std::move(repo));
        }
    }
    return missing;
}

// The checks run before the password is hashed, so a refused form costs no hashing. Each refusal
// renders the settings page again and ends the request; the success answer is sent only after the
// row exists.
void Server::adminCreateUser(http::ResponseWriter& w, http::Request& r) {
    if (!formOr400(w, r)) return;
    const std::string username = r.FormValue("username");
    const std::string password = r.FormValue("password");
    if (credentialsTooLarge(w, Cfg, username, password)) return;
    // The form comes back with the name, never the password.
    auto refuse = [&](std::string message) {
        views::SettingsPageData data;
        data.Error = std::move(message);
        data.NewUsername = username;
        renderSettings(w, r, 200, std::move(data));
    };
    if (!util::ValidUsername(username)) {
        return refuse("Username may only contain letters, numbers, hyphens, and underscores");
    }
    // Letter case is ignored here, so "Admin" and "ADMIN" are refused as well, although the other
    // handlers compare the name exactly.
    if (EqualFoldASCII(username, db::kAdminUsername)) return refuse("That username is reserved");
    if (password.size() < password::kMinPasswordBytes) {
        return refuse("Password must be at least 8 characters");
    }
    auto hash = password::HashPassword(password);
    if (!hash) return serverError(w, "Server error", hash.error());
    auto id = DB.CreateUser(r.Context(), username, *hash, db::NowISO(), false, std::nullopt);
    if (!id) {
        // A taken name is found out by the insert itself rather than by a lookup beforehand, which
        // would leave a gap for a second request with the same name. Other insert errors go out as
        // database errors.
        if (isUniqueViolation(id.error())) return refuse("Username already taken");
        return databaseError(w, id.error());
    }
    // The picture service draws a missing identicon on first request.
    (void)avatar::SaveDefault(Cfg.AvatarsDir(), *id, username);
    settingsSuccess(w, r, "user_created");
}

// The administrator's account is refused before the database is touched. The account is then
// looked up by name because the delete works on its ID.
void Server::adminDeleteUser(http::ResponseWriter& w, http::Request& r) {
    if (!formOr400(w, r)) return;
    const std::string username = r.FormValue("username");
    if (username == db::kAdminUsername) return settingsError(w, r, "Cannot delete admin user");
    auto user = DB.UserByName(r.Context(), username);
    // Two layers to unpack: the outer one tells whether the query worked, the inner one whether it
    // found a row. They get different answers, and the inner value may only be used after both
    // tests.
    if (!user) return databaseError(w, user.error());
    if (!*user) return settingsError(w, r, "User not found");
    if (auto failed = DB.DeleteUser(r.Context(), (*user)->ID); !failed)
        return databaseError(w, failed.error());
    settingsSuccess(w, r, "user_deleted");
}

// The order of steps matters: sizes, the administrator's name and the recent login are settled
// before the account is looked up, and hashing waits until the account is known to exist. A stale
// login ends in a redirect with nothing changed. The handler needs a signed-in user, since User(r)
// is dereferenced.
void Server::adminResetUser(http::ResponseWriter& w, http::Request& r) {
    if (!formOr400(w, r)) return;
    const std::string username = r.FormValue("username");
    const std::string password = r.FormValue("password");
    if (credentialsTooLarge(w, Cfg, username, password)) return;
    if (username == db::kAdminUsername) {
        return settingsError(w, r, "Change the admin password under Password");
    }
    // Taking over an account is a sign-in method change like any other.
    if (!recentLogin(*User(r))) return redirectTo(w, r, reauthURL);
    if (password.size() < password::kMinPasswordBytes) {
        return settingsError(w, r, "Password must be at least 8 characters");
    }
    auto user = DB.UserByName(r.Context(), username);
    if (!user) return databaseError(w, user.error());
    if (!*user) return settingsError(w, r, "User not found");
    auto hash = password::HashPassword(password);
    if (!hash) return serverError(w, "Server error", hash.error());
    if (auto failed = DB.ResetCredentials(r.Context(), (*user)->ID, *hash); !failed)
        return databaseError(w, failed.error());
    settingsSuccess(w, r, "user_reset");
}

// Approves one account from the queue, chosen by the form's id. A missing or unusable id and a
// failed read of the body both arrive as an error from formID and are told apart in the next two
// tests.
void Server::adminApproveUser(http::ResponseWriter& w, http::Request& r) {
    auto id = formID(r, "id");
    // This test must come first: when serverBodyFailure returns true the handler stops, and only
    // the remaining id errors are shown as "User not found".
    if (!id && serverBodyFailure(w, id.error())) return;
    if (!id) return settingsError(w, r, "User not found");
    if (auto failed = DB.ApprovePendingUser(r.Context(), *id); !failed)
        return databaseError(w, failed.error());
    settingsSuccess(w, r, "user_approved");
}

// Mirrors adminApproveUser step for step, with rejection as the database action; a change to the
// id handling in one belongs in the other.
void Server::adminDenyUser(http::ResponseWriter& w, http::Request& r) {
    auto id = formID(r, "id");
    if (!id && serverBodyFailure(w, id.error())) return;
    if (!id) return settingsError(w, r, "User not found");
    if (auto failed = DB.RejectPendingUser(r.Context(), *id); !failed)
        return databaseError(w, failed.error());
    settingsSuccess(w, r, "user_denied");
}

// Takes no form values: the whole queue is handled by one database call, so accounts that joined
// after the page was shown may be approved too.
void Server::adminApproveAll(http::ResponseWriter& w, http::Request& r) {
    if (auto failed = DB.ApproveAllPendingUsers(r.Context()); !failed)
        return databaseError(w, failed.error());
    settingsSuccess(w, r, "all_approved");
}

void Server::adminDenyAll(http::ResponseWriter& w, http::Request& r) {
    if (auto failed = DB.RejectAllPendingUsers(r.Context()); !failed)
        return databaseError(w, failed.error());
    settingsSuccess(w, r, "all_denied");
}

void Server::adminDropRepo(http::ResponseWriter& w, http::Request& r) {
    auto id = formID(r, "id");
    if (!id && serverBodyFailure(w, id.error())) return;
    if (!id) return settingsError(w, r, "Repository not found");
    // Computed afresh, so a directory that came back since the page was shown is kept.
    auto missing = missingRepos(r.Context());
    if (!missing) return databaseError(w, missing.error());
    // The posted id must be in the list just computed, so the id of a repository whose directory
    // still exists cannot get its row deleted, and an unknown id gets the same refusal.
    if (std::ranges::none_of(*missing,
                             [&](const db::RepoCounts& repo) { return repo.ID == *id; })) {
        return settingsError(w, r, "Repository is not missing");
    }
    if (auto failed = deleteRepoRow(r.Context(), *id); !failed)
        return databaseError(w, failed.error());
    settingsSuccess(w, r, "repo_dropped");
}

// Works from a list computed in this request, not from ids in the form. With nothing missing the
// loop does not run and success is still reported.
void Server::adminDropAllRepos(http::ResponseWriter& w, http::Request& r) {
    auto missing = missingRepos(r.Context());
    if (!missing) return databaseError(w, missing.error());
    for (const auto& repo : *missing) {
        // The first failure ends the loop and leaves the later rows untouched; repeating the
        // request builds a new list and tries what is still missing.
        if (auto failed = deleteRepoRow(r.Context(), repo.ID); !failed)
            return databaseError(w, failed.error());
    }
    settingsSuccess(w, r, "repos_dropped");
}

}  // namespace vq::web
