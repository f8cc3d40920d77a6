#include "web/repos.hpp"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "base/crashpoint.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "db/db.hpp"
#include "gitcmd/git.hpp"
#include "http/respond.hpp"
#include "util/format.hpp"
#include "web/helpers.hpp"
#include "web/session.hpp"
#include "web/views/repos_shell.hpp"

namespace vq::web {

namespace {

using G = RepoRouteGroup;
using B = RepoBody;

constexpr std::string_view repoSortCookie = "repo_sort";
constexpr int64_t kSortCookieSeconds = 365 * 24 * 60 * 60;
constexpr int64_t kReposPerPage = 20;
constexpr size_t kMaxLabelNameBytes = 50;
// As validRefName allows a new branch's name.
constexpr size_t kMaxBranchBytes = 255;

// How long a rename or deletion waits for the pushes and CI runs working in the repository's
// directory. A push holds it for its whole transfer, which a large one makes minutes long, so
// waiting it out is no choice; a few seconds cover what ends soon anyway (a push's index and
// reference update, a small push, a run's read of its pipeline file), and still answer the
// form promptly. Pushes arriving meanwhile wait behind the rename at most as long.
constexpr auto kRepoUseWait = std::chrono::seconds(5);
constexpr std::string_view kRepoInUse =
    "A push or build is using the repository. Try again once it has finished.";

}  // namespace

std::string sanitizeBranch(std::string_view branch) {
    std::string out;
    for (char c : branch) {
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '/' || c == '_';
        if (kept) out += c;
    }
    return out;
}

// Literal paths win over "/{repo}" segment by segment, and a literal branch without a route for
// the rest of the path or the method gives way to the parameter: "/new" is the creation form
// while "/new/tree/main" is a repository named new.
const std::vector<RepoRoute> repoRouteTable = {
    {"GET", "/allowed_signers", G::none, &Server::allowedSigners},
    {"GET", "/", G::none, &Server::repoList},
    {"POST", "/sort", G::none, &Server::repoSort},
    {"GET", "/new", G::creation, &Server::newRepoPage},
    {"POST", "/new", G::creation, &Server::createRepo, B::text},
    {"GET", "/{repo}", G::none, &Server::repoHome},
    {"GET", "/{repo}/branch-switch", G::none, &Server::branchSwitch},
    {"GET", "/{repo}/tree/{ref}", G::none, &Server::treeRoot},
    {"GET", "/{repo}/tree/{ref}/*", G::none, &Server::treePath},
    {"GET", "/{repo}/blob/{ref}/*", G::none, &Server::blobView},
    {"GET", "/{repo}/raw/{ref}/*", G::none, &Server::rawFile},
    {"GET", "/{repo}/commits/{ref}", G::none, &Server::commitLog},
    {"GET", "/{repo}/commit/{sha}", G::none, &Server::commitDetail},
    {"GET", "/{repo}/branches", G::none, &Server::branchList},
    {"GET", "/{repo}/tags", G::none, &Server::tagList},
    {"GET", "/{repo}/edit/{ref}/*", G::management, &Server::editFilePage},
    {"POST", "/{repo}/edit/{ref}/*", G::management, &Server::editFile, B::file},
    {"GET", "/{repo}/new-file/{ref}", G::management, &Server::newFilePage},
    {"POST", "/{repo}/new-file/{ref}", G::management, &Server::createFile, B::file},
    {"POST", "/{repo}/delete-file/{ref}/*", G::management, &Server::deleteFile, B::file},
    {"GET", "/{repo}/settings", G::management, &Server::repoSettings},
    {"POST", "/{repo}/settings", G::management, &Server::saveRepoSettings, B::settings},
    {"POST", "/{repo}/settings/delete", G::management, &Server::deleteRepo},
    {"POST", "/{repo}/settings/rename", G::management, &Server::renameRepo},
    {"POST", "/{repo}/settings/object-format", G::management, &Server::setObjectFormat},
    {"POST", "/{repo}/settings/labels", G::management, &Server::createLabel},
    {"POST", "/{repo}/settings/labels/delete", G::management, &Server::deleteLabel},
    {"POST", "/{repo}/branches/create", G::management, &Server::createBranch},
    {"POST", "/{repo}/branches/delete", G::management, &Server::deleteBranch},
    {"POST", "/{repo}/branches/rename", G::management, &Server::renameBranch},
    {"POST", "/{repo}/tags/create", G::management, &Server::createTag, B::text},
    {"POST", "/{repo}/tags/delete", G::management, &Server::deleteTag},
};

void addRepoRoutes(http::Router& router,
                   const std::function<http::Handler(const RepoRoute&)>& handlerOf) {
    const http::Router creation = router.With(requireAdmin);
    const http::Router management = router.With(requireAdmin);
    for (const auto& route : repoRouteTable) {
        http::Router target = route.group == G::creation     ? creation
                              : route.group == G::management ? management
                                                             : router;
        target.Handle(route.method, route.pattern, handlerOf(route));
    }
}

void Server::repoRoutes(http::Router& group) {
    const int64_t text = Cfg.MaxTextBodyBytes;
    addRepoRoutes(group, [&](const RepoRoute& route) {
        auto bound = [&](int64_t bytes) {
            return http::Chain({bodyBound(bytes)}, handler(route.handler));
        };
        switch (route.body) {
            case RepoBody::small:
                break;
            case RepoBody::text:
                return bound(formBytes({text}));
            case RepoBody::settings:
                return bound(formBytes({text, text, text, Cfg.MaxTitleBytes}));
            case RepoBody::file:
                // A file's content and a commit message have no bound of their own.
                return bound(Cfg.MaxUploadBytes);
        }
        return handler(route.handler);
    });
}

void Server::branchSwitch(http::ResponseWriter& w, http::Request& r) {
    auto repo = visibleRepo(w, r);
    if (!repo) return;
    const std::string revValue = queryValue(r, "rev");
    const std::string_view rev = TrimSpace(revValue);
    const std::string path = queryValue(r, "path");
    const std::string view = queryValue(r, "view");
    const std::string home = "/" + repo->Name;
    if (rev.empty()) return redirectTo(w, r, home);
    const std::string ref = views::EscapeRef(rev);
    if (view == "commits") return redirectTo(w, r, home + "/commits/" + ref);
    if (path.empty()) return redirectTo(w, r, home + "/tree/" + ref);
    const std::string kind = view == "blob" ? "/blob/" : "/tree/";
    redirectTo(w, r, home + kind + ref + "/" + views::EscapePath(path));
}

void Server::repoList(http::ResponseWriter& w, http::Request& r) {
    const auto* user = User(r);
    const bool admin = user && user->IsAdmin;
    const std::string query = queryValue(r, "q");
    const std::string search(TrimUnicodeSpace(query));
    const auto cookie = r.Cookie(repoSortCookie);
    const std::string_view sort =
        cookie && cookie->value == views::sortName ? views::sortName : views::sortCreated;

    auto count = DB.CountRepos(r.Context(), admin, search);
    if (!count) return databaseError(w, count.error());
    const auto page = util::Paginate(*count, util::ParsePage(queryValue(r, "page")), kReposPerPage);
    auto repos = DB.ListRepos(r.Context(), admin, search, sort, kReposPerPage, page.Offset);
    if (!repos) return databaseError(w, repos.error());

    std::string urlPattern = "/?page={page}";
    if (!search.empty()) urlPattern += "&q=" + formEscape(search);
    Render(w, 200, [&](html::Builder& b) {
        views::RepoList(b, Cfg, user, *repos, search, sort, page.Page, page.Pages, urlPattern);
    });
}

void Server::repoSort(http::ResponseWriter& w, http::Request& r) {
    // A body that cannot be read changes nothing; the visitor still lands on the list.
    if (r.ParseForm()) {
        http::Cookie cookie;
        cookie.name = std::string(repoSortCookie);
        cookie.value = std::string(r.FormValue("sort") == views::sortName ? views::sortName
                                                                          : views::sortCreated);
        cookie.path = "/";
        cookie.maxAge = kSortCookieSeconds;
        // Not HTTP-only: it is a display preference, nothing to protect from page scripts.
        cookie.secure = Cfg.PublicHTTPS;
        cookie.sameSite = http::SameSite::Lax;
        http::SetCookie(w, cookie);
    }
    redirectTo(w, r, "/");
}

std::string_view Server::unservableName(std::string_view name) const {
    if (!gitcmd::ValidRepoName(name)) return "not a valid repository name";
    // "." passes the engine's rule, but its pages would live at "/.", which clients rewrite
    // to "/": nobody could ever open, rename or delete it.
    if (name == ".") return "its pages would be the site's root";
    // Clone addresses add ".git", and the transports take one off: "x.git" would be cloned
    // as "x".
    if (name.ends_with(".git")) return "its clone address would name the repository without .git";
    if (RouteRoots.contains(name)) return "the server's own routes hold that path";
    return {};
}

bool Server::usableRepoName(std::string_view name) const {
    return unservableName(name).empty() && name.size() <= gitcmd::MaxRepoNameBytes;
}

void Server::newRepoPage(http::ResponseWriter& w, http::Request& r) {
    Render(w, 200, [&](html::Builder& b) { views::NewRepo(b, Cfg, User(r), ""); });
}

void Server::createRepo(http::ResponseWriter& w, http::Request& r) {
    // The form comes back as it was sent; a field past any length the form takes, empty.
    auto refuse = [&](std::string_view message) {
        auto field = [&](const char* name, size_t limit) {
            std::string value = r.FormValue(name);
            if (value.size() > limit) value.clear();
            return value;
        };
        const std::string name = field("name", gitcmd::MaxRepoNameBytes);
        const std::string description =
            field("description", static_cast<size_t>(Cfg.MaxTextBodyBytes));
        const std::string branch = field("default_branch", kMaxBranchBytes);
        const std::string format = field("object_format", kMaxBranchBytes);
        Render(w, 200, [&](html::Builder& b) {
            views::NewRepo(b, Cfg, User(r), message,
                           {name, description, branch, format, r.FormValue("is_private") == "1"});
        });
    };
    if (!readForm(w, r)) return;
    const std::string name = r.FormValue("name");
    if (!usableRepoName(name)) return refuse("Invalid repository name");
    std::string branch = sanitizeBranch(trimmedFormValue(r, "default_branch"));
    // A longer name than the branch forms accept could never hold a commit, and from 128 KiB on
    // git could not even be started with it.
    if (!branch.empty() && (branch.size() > kMaxBranchBytes || !gitcmd::StorableRefName(branch) ||
                            !gitcmd::PlainRefName(branch))) {
        return refuse("Invalid default branch");
    }
    std::string format = r.FormValue("object_format");
    if (format.empty()) format = gitcmd::ObjectFormats.front();
    if (std::ranges::find(gitcmd::ObjectFormats, format) == gitcmd::ObjectFormats.end()) {
        return refuse("Invalid hash format");
    }
    // Registry names are lower case: two names that differ only in case would share one.
    auto existing = DB.RepoByNameFold(r.Context(), name);
    if (!existing) return databaseError(w, existing.error());
    if (*existing) return refuse("Repository name already taken");

    const auto description = formText(w, r, "description", TextShape::line, Cfg.MaxTextBodyBytes);
    if (!description) return;
    const bool isPrivate = r.FormValue("is_private") == "1";
    if (branch.empty()) branch = "main";

    // From the insert on, the row and the directory must end up together or not at all, even
    // when the client goes away meanwhile.
    const Context ctx = WithoutCancel(r.Context());
    bool rowFailed = false;
    auto made = Git.CreateRepo(
        ctx, name, branch, format,
        [&]() -> Result<void> {
            // Two creations of one name may both get here; the unique name lets one through.
            auto created = DB.CreateRepo(ctx, name, trimmedOrNil(*description), isPrivate, branch,
                                         db::NowISO());
            rowFailed = !created;
            if (!created) return Fail(created.error());
            return {};
        },
        [&] { return DB.DeleteRepoByName(ctx, name); });
    if (!made) {
        if (rowFailed) return databaseError(w, made.error());
        return serverError(w, "Failed to create repository", made.error());
    }
    redirectTo(w, r, "/" + name);
}

std::vector<std::string> Server::selectableBranches(const Context& ctx, const db::Repo& repo,
                                                    const std::string& current) {
    auto branches = Git.Branches(ctx, repo.Name).value_or(std::vector<std::string>{});
    if (!views::slicesContains(branches, current) && Git.IsBranch(ctx, repo.Name, current)) {
        branches.insert(branches.begin(), current);
    }
    return branches;
}

void Server::repoSettings(http::ResponseWriter& w, http::Request& r) {
    auto repo = adminRepo(w, r);
    if (!repo) return;
    renderRepoSettings(w, r, *repo, 200, readNotice(r, "success"), readNotice(r, "error"), {});
}

void Server::renderRepoSettings(http::ResponseWriter& w, http::Request& r, const db::Repo& repo,
                                int status, std::string_view success, std::string_view error,
                                const views::SettingsTyped& typed) {
    // An unreadable branch list shows the page of a repository without branches.
    auto branches = selectableBranches(r.Context(), repo, repo.DefaultBranch);
    auto labels = DB.ListLabels(r.Context(), repo.ID);
    if (!labels) return databaseError(w, labels.error());
    auto secrets = DB.ListCiSecrets(r.Context(), repo.ID);
    if (!secrets) return databaseError(w, secrets.error());
    auto format = Git.ObjectFormat(r.Context(), repo.Name);
    Render(w, status, [&](html::Builder& b) {
        views::RepoSettings(b, Cfg, User(r), repo, branches, format ? *format : std::string(),
                            *labels, *secrets, success, error, typed);
    });
}

std::optional<std::string> trimmedOrNil(std::string_view text) {
    const std::string_view trimmed = TrimUnicodeSpace(text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

void Server::saveRepoSettings(http::ResponseWriter& w, http::Request& r) {
    auto repo = adminRepo(w, r);
    if (!repo) return;
    // An unread form would store empty values over the whole row.
    if (!formOr400(w, r)) return;
    const auto issueTemplate =
        formText(w, r, "issue_template", TextShape::trimmedLines, Cfg.MaxTextBodyBytes);
    if (!issueTemplate) return;
    const auto patchTemplate =
        formText(w, r, "patch_template", TextShape::trimmedLines, Cfg.MaxTextBodyBytes);
    if (!patchTemplate) return;
    const auto description = formText(w, r, "description", TextShape::line, Cfg.MaxTextBodyBytes);
    if (!description) return;
    const auto sentBranch = formText(w, r, "default_branch", TextShape::line, Cfg.MaxTitleBytes);
    if (!sentBranch) return;

    const std::string page = "/" + repo->Name + "/settings";
    // The form as it was sent, its branch aside: the one sent is no branch to choose.
    auto refuse = [&](std::string_view message) {
        db::Repo sent = *repo;
        sent.Description = trimmedOrNil(*description);
        sent.IsPrivate = r.FormValue("is_private") == "1";
        sent.IsPinned = r.FormValue("is_pinned") == "1";
        sent.AllowUserLabels = r.FormValue("allow_user_labels") == "1";
        sent.IssueTemplate = *issueTemplate;
        sent.PatchTemplate = *patchTemplate;
        renderRepoSettings(w, r, *repo, 200, "", message, {.general = &sent});
    };
    // Even where no branch exists yet to compare with: stored, it would be read as a revision.
    if (!sentBranch->empty() && !gitcmd::PlainRefName(*sentBranch)) {
        return refuse("Invalid branch name.");
    }
    std::string branch = *sentBranch;
    if (branch.empty()) branch = repo->DefaultBranch;
    // The row and HEAD must end up naming the same branch whatever the client does: a check
    // cut short would read as a repository without branches, so the row would change alone,
    // and a HEAD cut short would stay on the old branch.
    const Context ctx = WithoutCancel(r.Context());
    // Asked of the branch itself: the list stops at a thousand names.
    const bool listed = Git.IsBranch(ctx, repo->Name, branch);
    if (!listed && !Git.Branches(ctx, repo->Name).value_or(std::vector<std::string>{}).empty()) {
        return refuse("Branch " + noticeQuote(branch) + " does not exist.");
    }
    const auto updated = DB.UpdateRepoSettings(
        ctx, repo->ID, trimmedOrNil(*description), r.FormValue("is_private") == "1",
        r.FormValue("is_pinned") == "1", r.FormValue("allow_user_labels") == "1", branch,
        trimmedOrNil(*issueTemplate), trimmedOrNil(*patchTemplate));
    if (!updated) return databaseError(w, updated.error());
    CrashPoint("settings-row", r.Context());
    // Saying "saved" here would hide that clones check out another branch than the pages show.
    if (listed && !Git.SetHead(ctx, repo->Name, branch)) {
        return backTo(w, r, page, "error",
                      "Settings saved, but the default branch could not be set in the "
                      "repository.");
    }
    backTo(w, r, page, "success", "Settings saved.");
}

void Server::setObjectFormat(http::ResponseWriter& w, http::Request& r) {
    auto repo = adminRepo(w, r);
    if (!repo) return;
    if (!formOr400(w, r)) return;
    const std::string page = "/" + repo->Name + "/settings";
    // A first push under way would land in the directory this one replaces.
    auto hold = holdDirectory(w, r, *repo, [&] { backTo(w, r, page, "error", kRepoInUse); });
    if (!hold) return;
    auto changed = Git.SetObjectFormat(r.Context(), repo->Name, r.FormValue("object_format"));
    if (!changed) {
        const Error& err = changed.error();
        if (Is(err, gitcmd::ErrRepoNotEmpty)) {
            return backTo(w, r, page, "error",
                          "Only an empty repository can change its hash format.");
        }
        if (Is(err, gitcmd::ErrUnknownObjectFormat)) {
            return backTo(w, r, page, "error", "Invalid hash format.");
        }
        return backTo(w, r, page, "error", "Failed to change the hash format.");
    }
    Git.InvalidateRefCache(repo->Name);
    backTo(w, r, page, "success", "Hash format changed.");
}

void Server::createLabel(http::ResponseWriter& w, http::Request& r) {
    auto repo = adminRepo(w, r);
    if (!repo) return;
    if (!formOr400(w, r)) return;
    const std::string page = "/" + repo->Name + "/settings";
    const auto name = formText(w, r, "name", TextShape::line, Cfg.MaxTextBodyBytes);
    if (!name) return;
    const std::string color = trimmedFormValue(r, "color");
    const bool colorOK = re2::RE2::FullMatch(color, labelColorPattern);
    auto refuse = [&](std::string_view message) {
        renderRepoSettings(
            w, r, *repo, 200, "", message,
            {.labelName = *name, .labelColor = colorOK ? std::string_view(color) : ""});
    };
    if (name->empty() || name->size() > kMaxLabelNameBytes) {
        return refuse("Label name must be 1–50 characters.");
    }
    if (!colorOK) return refuse("Invalid color.");
    auto created = DB.CreateLabel(r.Context(), repo->ID, *name, color, db::NowISO());
    if (!created) {
        if (!isUniqueViolation(created.error())) return databaseError(w, created.error());
        return refuse("A label with that name already exists.");
    }
    backTo(w, r, page, "success", "Label created.");
}

void Server::deleteLabel(http::ResponseWriter& w, http::Request& r) {
    auto repo = adminRepo(w, r);
    if (!repo) return;
    if (!formOr400(w, r)) return;
    const std::string page = "/" + repo->Name + "/settings";
    // No leading digit (or too many) reads as 0, which no label has.
    const int64_t id = leadingInt(r.FormValue("id")).value_or(0);
    auto label = DB.LabelInRepo(r.Context(), id, repo->ID);
    if (!label) return databaseError(w, label.error());
    if (!*label) return backTo(w, r, page, "error", "Label not found.");
    if (auto failed = DB.DeleteLabel(r.Context(), id); !failed)
        return databaseError(w, failed.error());
    backTo(w, r, page, "success", "Label deleted.");
}

void Server::renameRepo(http::ResponseWriter& w, http::Request& r) {
    auto repo = adminRepo(w, r);
    if (!repo) return;
    if (!formOr400(w, r)) return;
    const std::string name = trimmedFormValue(r, "new_name");
    const auto refuse = [&](std::string_view message) {
        renderRepoSettings(w, r, *repo, 200, "", message, {.newName = name});
    };
    if (name == repo->Name) return refuse("New name is the same as the current name.");
    if (EqualFold(name, repo->Name)) return refuse("Case-only renames are not supported.");
    if (!usableRepoName(name)) return refuse("Invalid repository name.");
    // Another repository's name in any case: their registry names would be one.
    auto taken = DB.RepoByNameFold(r.Context(), name);
    if (!taken) return databaseError(w, taken.error());
    if (*taken) return refuse("Repository name already taken.");
    struct stat status;
    if (::stat(Git.RepoPath(name).c_str(), &status) == 0) {
        return refuse("A directory for that name already exists on disk.");
    }

    auto hold = holdDirectory(w, r, *repo, [&] {
        renderRepoSettings(w, r, *repo, 409, "", kRepoInUse, {.newName = name});
    });
    if (!hold) return;

    // From the move on, the directory and the row must end up agreeing, whatever the client does.
    const Context ctx = WithoutCancel(r.Context());
    bool recordFailed = false;
    auto moved = Git.MoveRepo(repo->Name, name, [&]() -> Result<void> {
        auto renamed = DB.RenameRepo(ctx, repo->ID, name);
        recordFailed = !renamed;
        return renamed;
    });
    if (!moved) {
        Log("rename repo {} to {}: {}", Quote(repo->Name), Quote(name), moved.error());
        if (recordFailed) return refuse("Failed to update repository record.");
        if (Is(moved.error(), gitcmd::ErrAlreadyExists)) {
            return refuse("A directory for that name already exists on disk.");
        }
        return refuse("Failed to rename repository on disk.");
    }
    purgeCaches(repo->ID, repo->Name);
    backTo(w, r, "/" + name + "/settings", "success", "Repository renamed.");
}

void Server::deleteRepo(http::ResponseWriter& w, http::Request& r) {
    auto repo = adminRepo(w, r);
    if (!repo) return;
    auto hold = holdDirectory(w, r, *repo,
                              [&] { renderRepoSettings(w, r, *repo, 409, "", kRepoInUse, {}); });
    if (!hold) return;
    // A client that leaves must not stop the deletion between the row and the directory.
    const Context ctx = WithoutCancel(r.Context());
    bool rowFailed = false;
    // The directory leaves first, in one rename under the repository's lock, then the row goes:
    // a failure there brings the directory back whole, and a process stopped in between
    // leaves the deletion for start-up to finish.
    auto removed = Git.RemoveRepo(repo->Name, repo->ID, [&]() -> Result<void> {
        CI.StopRepo(ctx, repo->ID, repo->Name);
        auto deleted = deleteRepoRow(ctx, repo->ID);
        rowFailed = !deleted;
        return deleted;
    });
    if (!removed) {
        if (rowFailed) return databaseError(w, removed.error());
        return serverError(w, "Failed to delete repository", removed.error());
    }
    // On a thread of its own: neither the answer nor the hold waits for an engine that may
    // never answer.
    purgeCaches(repo->ID, repo->Name, true);
    redirectTo(w, r, "/");
}

std::optional<gitcmd::RepoHolds::Hold> Server::holdDirectory(http::ResponseWriter& w,
                                                             http::Request& r, const db::Repo& repo,
                                                             const std::function<void()>& busy) {
    auto hold = Git.Holds().Exclusive(repo.ID, kRepoUseWait);
    if (!hold) {
        busy();
        return std::nullopt;
    }
    auto now = DB.RepoByID(r.Context(), repo.ID);
    if (!now) {
        databaseError(w, now.error());
        return std::nullopt;
    }
    if (!*now || (*now)->Name != repo.Name) {
        http::Error(w, "Not found", 404);
        return std::nullopt;
    }
    return std::move(*hold);
}

void Server::SettleRepoMoves(const Context& ctx) {
    for (const auto& rename : Git.UnfinishedRenames()) {
        auto renamed = DB.RepoByName(ctx, rename.to);
        if (!renamed) {
            Log("settle rename of {}: {}", Quote(rename.from), renamed.error());
        } else if (*renamed) {
            Git.FinishRename(rename);
        } else {
            Git.UndoRename(rename);
        }
    }
    for (int64_t id : Git.UnfinishedRemovals()) {
        if (auto deleted = deleteRepoRow(ctx, id); !deleted) {
            Log("finish deletion of repository {}: {}", id, deleted.error());
            continue;
        }
        Log("Finished deletion of repository {}", id);
    }
    for (const auto& name : Git.UnfinishedCreations()) {
        auto row = DB.RepoByName(ctx, name);
        if (!row) {
            Log("undo creation of {}: {}", Quote(name), row.error());
            continue;
        }
        if (!*row) continue;
        if (auto deleted = deleteRepoRow(ctx, (*row)->ID); !deleted) {
            Log("undo creation of {}: {}", Quote(name), deleted.error());
            continue;
        }
        Log("Undid the unfinished creation of repository {}", Quote(name));
    }
}

void Server::purgeCaches(int64_t repoID, const std::string& name, bool deleted) {
    auto purge = [this, repoID, name, deleted] {
        if (deleted) {
            CI.PurgeDeletedRepoCaches(Context::Background(), repoID, name);
        } else {
            (void)CI.PurgeRepoCaches(Context::Background(), repoID, name);
        }
    };
    // Refused a thread, the request waits for the purge: left undone, the old name's
    // volumes would stay with nothing to remove them.
    if (!StartDetached(purge)) purge();
}

}  // namespace vq::web
