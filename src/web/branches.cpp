// The branch and tag lists, and the administrator's branch and tag writes. A write done, or a
// deletion refused, redirects back to its list with a message; a refused create or rename shows
// the list again with its form open, holding what was typed.
#include "web/views/branches.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <map>

#include "base/crashpoint.hpp"
#include "base/text.hpp"
#include "http/respond.hpp"
#include "util/format.hpp"
#include "web/helpers.hpp"
#include "web/server.hpp"
#include "web/session.hpp"

namespace vq::web {
namespace {

// Used both to cut the lists and to work out which page holds a given branch, so the two must stay
// the same number.
constexpr int64_t kRefsPerPage = 30;
constexpr size_t kMaxRefNameBytes = 255;
// A limit of its own for tag messages, in bytes, checked after formText has applied the configured
// text limit.
constexpr size_t kMaxTagMessageBytes = 500;

// ASCII letters, digits and the four signs, from start to end. "v1.0+build" matches, while
// "release/1.0" does not because of the slash.
const RE2 tagNamePattern(R"(^[a-zA-Z0-9._\-+]+$)");

// The rows of one page; `page` is already clamped.
template <class T>
std::vector<T> pageSlice(const std::vector<T>& rows, int64_t page, int64_t size) {
    // With 45 rows and a size of 30, page 2 starts at 30 and ends at min(45, 60) = 45, which gives
    // 15 rows. Pages count from 1; page 0 would make the start negative before the cast.
    const auto first = static_cast<size_t>((page - 1) * size);
    // Covers the empty list too, where page 1 starts at 0 and there are 0 rows.
    if (first >= rows.size()) return {};
    const auto last = std::min(rows.size(), static_cast<size_t>(page * size));
    return std::vector<T>(rows.begin() + static_cast<std::ptrdiff_t>(first),
                          rows.begin() + static_cast<std::ptrdiff_t>(last));
}

}  // namespace

void Server::branchList(http::ResponseWriter& w, http::Request& r) {
    auto repo = visibleRepo(w, r);
    if (!repo) return;
    renderBranchList(w, r, *repo, 200, readNotice(r, "success"), readNotice(r, "error"), {});
}

// Draws the list both for a plain visit and for a refused create or rename. In the second case
// typed holds the form's fields, and the rows are read again so that the page shows the repository
// as it is now.
void Server::renderBranchList(http::ResponseWriter& w, http::Request& r, const db::Repo& repo,
                              int status, std::string_view success, std::string_view error,
                              const views::RefFormTyped& typed) {
    auto rows = Git.BranchesWithInfo(r.Context(), repo.Name, 0);
    if (!rows) return http::Error(w, "Not found", gitStatusCode(rows.error()));
    // The number from the address is only a wish: Paginate settles the page that is shown.
    int64_t wanted = util::ParsePage(queryValue(r, "page"));
    // A refused rename shows the page that holds its branch.
    if (!typed.oldName.empty()) {
        const auto& all = **rows;
        // The row's position gives its page: position 65 is on page 65 / 30 + 1 = 3. When the
        // branch no longer exists, the page asked for stays.
        const auto row = std::ranges::find(all, typed.oldName, &gitcmd::BranchInfo::Name);
        if (row != all.end()) wanted = (row - all.begin()) / kRefsPerPage + 1;
    }
    const auto page = util::Paginate(static_cast<int64_t>((*rows)->size()), wanted, kRefsPerPage);
    const auto shown = pageSlice(**rows, page.Page, kRefsPerPage);
    Render(w, status, [&](html::Builder& b) {
        views::BranchList(b, Cfg, User(r), repo, shown, success, page.Page, page.Pages,
                          "/" + repo.Name + "/branches?page={page}", error, typed);
    });
}

// Checks the name and the source, then leaves the rest to git and sorts its errors. Mistakes the
// administrator can correct come back as the open form with status 200; other failures take their
// status from the error.
void Server::createBranch(http::ResponseWriter& w, http::Request& r) {
    auto repo = adminRepo(w, r);
    if (!repo) return;
    const std::string back = "/" + repo->Name + "/branches";
    if (!readForm(w, r)) return;
    const std::string name = trimmedFormValue(r, "name");
    const std::string source = trimmedFormValue(r, "source_ref");
    // Used after both fields are read, so a refusal carries them back into the form.
    auto refuse = [&](int status, std::string_view message) {
        renderBranchList(w, r, *repo, status, "", message,
                         {.create = true, .name = name, .source = source});
    };
    if (!validRefName(name)) return refuse(200, "Invalid branch name.");
    if (source.empty()) return refuse(200, "Source ref is required.");
    auto created = Git.CreateBranch(r.Context(), repo->Name, name, source);
    if (created) return backTo(w, r, back, "success", "Branch " + noticeQuote(name) + " created.");
    const Error& err = created.error();
    if (Is(err, gitcmd::ErrAlreadyExists)) {
        return refuse(200, "Branch " + noticeQuote(name) + " already exists.");
    }
    // An empty text means the error is of another kind, and the tests below go on.
    if (auto shadowed = shadowedRefMessage(err, name); !shadowed.empty()) {
        return refuse(200, shadowed);
    }
    if (Is(err, gitcmd::ErrRefNotResolved) || Is(err, gitcmd::ErrInvalidRef)) {
        return refuse(200, noticeQuote(source) + " is not a valid ref.");
    }
    const int status = gitStatusCode(err);
    // Only failures of 500 and above are noted; lower ones are told to the client alone.
    if (status >= 500) noteFailure(err);
    refuse(status, "Failed to create branch.");
}

void Server::deleteBranch(http::ResponseWriter& w, http::Request& r) {
    auto repo = adminRepo(w, r);
    if (!repo) return;
    const std::string back = "/" + repo->Name + "/branches";
    if (!readForm(w, r)) return;
    const std::string name = trimmedFormValue(r, "name");
    if (name.empty()) return backTo(w, r, back, "error", "Branch name is required.");
    // HEAD and the repository's row both name this branch, so removing it would leave them
    // pointing at nothing. Another branch has to become the default first.
    if (name == repo->DefaultBranch) {
        return backTo(w, r, back, "error", "Cannot delete the default branch.");
    }
    auto deleted = Git.DeleteBranch(r.Context(), repo->Name, name);
    if (deleted) return backTo(w, r, back, "success", "Branch " + noticeQuote(name) + " deleted.");
    // A branch that is already gone gets its own message, since a second click or another session
    // can cause it.
    if (Is(deleted.error(), gitcmd::ErrNotFound)) {
        return backTo(w, r, back, "error", "Branch " + noticeQuote(name) + " not found.");
    }
    backTo(w, r, back, "error", "Failed to delete branch.");
}

// Renames through a callback that RenameBranch runs midway, which is where the default branch is
// moved. The two flags carry out of the callback what the returned error alone cannot tell: which
// store failed, and whether HEAD lagged behind.
void Server::renameBranch(http::ResponseWriter& w, http::Request& r) {
    auto repo = adminRepo(w, r);
    if (!repo) return;
    const std::string back = "/" + repo->Name + "/branches";
    if (!readForm(w, r)) return;
    const std::string oldName = trimmedFormValue(r, "old_name");
    const std::string newName = trimmedFormValue(r, "new_name");
    auto refuse = [&](int status, std::string_view message) {
        renderBranchList(w, r, *repo, status, "", message, {.oldName = oldName, .name = newName});
    };
    if (!validRefName(newName)) return refuse(200, "Invalid branch name.");
    // The default branch moves in the row and in HEAD while both branches exist, before the old
    // one goes, and to the end whatever the client does: however the rename stops, the row
    // names a branch that exists, which start-up then gives HEAD.
    const Context ctx = WithoutCancel(r.Context());
    // Decided from the row as it was read, before the callback changes the stored default.
    const bool isDefault = oldName == repo->DefaultBranch;
    bool rowFailed = false, headFailed = false;
    auto renamed = Git.RenameBranch(ctx, repo->Name, oldName, newName, [&]() -> Result<void> {
        // For another branch neither the row nor HEAD names the old branch, so there is nothing to
        // move.
        if (!isDefault) return {};
        CrashPoint("rename-made", r.Context());
        // The row goes first and its failure is returned, which makes the rename fail. HEAD is not
        // touched then, so row and HEAD still agree on the old name.
        if (auto set = DB.SetDefaultBranch(ctx, repo->ID, newName); !set) {
            rowFailed = true;
            return set;
        }
        CrashPoint("rename-row", r.Context());
        // A failure here is recorded but not returned: the row already names the new branch, so
        // the rename carries on and the message at the end tells of it.
        headFailed = !Git.SetHead(ctx, repo->Name, newName);
        return {};
    });
    if (!renamed) {
        const Error& err = renamed.error();
        // Tested before the git errors, because this error came from the database and the git
        // tests would misread it.
        if (rowFailed) return databaseError(w, err);
        if (Is(err, gitcmd::ErrNotFound)) {
            return refuse(200, "Branch " + noticeQuote(oldName) + " not found.");
        }
        if (Is(err, gitcmd::ErrAlreadyExists)) {
            return refuse(200, "Branch " + noticeQuote(newName) + " already exists.");
        }
        if (auto shadowed = shadowedRefMessage(err, newName); !shadowed.empty()) {
            return refuse(200, shadowed);
        }
        const int status = gitStatusCode(err);
        if (status >= 500) noteFailure(err);
        return refuse(status, "Failed to rename branch.");
    }
    if (headFailed) {
        // HEAD still names the removed branch: clones would check out nothing.
        return backTo(w, r, back, "error",
                      "Branch renamed to " + noticeQuote(newName) +
                          ", but the default branch could not be set in the repository.");
    }
    backTo(w, r, back, "success", "Branch renamed to " + noticeQuote(newName) + ".");
}

void Server::tagList(http::ResponseWriter& w, http::Request& r) {
    auto repo = visibleRepo(w, r);
    if (!repo) return;
    renderTagList(w, r, *repo, 200, readNotice(r, "success"), readNotice(r, "error"), {});
}

// Like the branch list, with a second source: the releases, which the view needs to mark the tags
// that have one. A git failure is answered as not found with git's status, a database failure as a
// database error.
void Server::renderTagList(http::ResponseWriter& w, http::Request& r, const db::Repo& repo,
                           int status, std::string_view success, std::string_view error,
                           const views::RefFormTyped& typed) {
    auto rows = Git.TagsWithInfo(r.Context(), repo.Name, 0);
    if (!rows) return http::Error(w, "Not found", gitStatusCode(rows.error()));
    auto marks = DB.ReleaseTags(r.Context(), repo.ID);
    if (!marks) return databaseError(w, marks.error());
    std::map<std::string, int64_t> releases;
    // Keyed by tag name for the view's lookup. If two releases named the same tag, the later one
    // in the list would win.
    for (const auto& mark : *marks) releases[mark.TagName] = mark.ID;
    const auto page = util::Paginate(static_cast<int64_t>((*rows)->size()),
                                     util::ParsePage(queryValue(r, "page")), kRefsPerPage);
    const auto shown = pageSlice(**rows, page.Page, kRefsPerPage);
    Render(w, status, [&](html::Builder& b) {
        views::TagList(b, Cfg, User(r), repo, shown, releases, success, page.Page, page.Pages,
                       "/" + repo.Name + "/tags?page={page}", error, typed);
    });
}

// Checks a name by stricter rules than a branch gets here, then hands the target and message to
// git. The errors are sorted as in createBranch.
void Server::createTag(http::ResponseWriter& w, http::Request& r) {
    auto repo = adminRepo(w, r);
    if (!repo) return;
    const std::string back = "/" + repo->Name + "/tags";
    if (!readForm(w, r)) return;
    const std::string name = trimmedFormValue(r, "name");
    const std::string target = trimmedFormValue(r, "ref");
    // Read before the checks, so that a refused form shows it again.
    const auto message = formText(w, r, "message", TextShape::line, Cfg.MaxTextBodyBytes);
    // Both helpers have already answered when they refuse, so this path ends without the form. The
    // refusals further down show it again.
    if (!message || tooLong(w, *message, kMaxTagMessageBytes)) return;
    auto refuse = [&](int status, std::string_view text) {
        renderTagList(w, r, *repo, status, "", text,
                      {.create = true, .name = name, .source = target, .message = *message});
    };
    // The pattern alone lets through "-v1", which git would read as an option, and names git
    // refuses to store ("v1.lock", "v1."): the git runner's own rule decides.
    if (name.empty() || name.size() > kMaxRefNameBytes || !RE2::FullMatch(name, tagNamePattern) ||
        !gitcmd::PlainRefName(name) || !gitcmd::StorableRefName(name)) {
        return refuse(200, "Invalid tag name.");
    }
    if (target.empty()) return refuse(200, "Target ref is required.");
    // Git records a name and an address with a tag that carries a message; both come from
    // committer, not from the form.
    const auto [tagger, email] = committer();
    auto created = Git.CreateTag(r.Context(), repo->Name, name, target, *message, tagger, email);
    if (created) return backTo(w, r, back, "success", "Tag " + noticeQuote(name) + " created.");
    const Error& err = created.error();
    if (Is(err, gitcmd::ErrAlreadyExists)) {
        return refuse(200, "Tag " + noticeQuote(name) + " already exists.");
    }
    if (auto shadowed = shadowedRefMessage(err, name); !shadowed.empty()) {
        return refuse(200, shadowed);
    }
    if (Is(err, gitcmd::ErrRefNotResolved) || Is(err, gitcmd::ErrInvalidRef)) {
        return refuse(200, noticeQuote(target) + " is not a valid ref.");
    }
    const int status = gitStatusCode(err);
    if (status >= 500) noteFailure(err);
    refuse(status, "Failed to create tag.");
}

// Once access and the form are settled, each outcome is a redirect to the list with a message.
// There is no typed text worth keeping, so no form is shown again.
void Server::deleteTag(http::ResponseWriter& w, http::Request& r) {
    auto repo = adminRepo(w, r);
    if (!repo) return;
    const std::string back = "/" + repo->Name + "/tags";
    if (!readForm(w, r)) return;
    const std::string name = trimmedFormValue(r, "name");
    if (name.empty()) return backTo(w, r, back, "error", "Tag name is required.");
    auto deleted = Git.DeleteTag(r.Context(), repo->Name, name);
    if (deleted) return backTo(w, r, back, "success", "Tag " + noticeQuote(name) + " deleted.");
    if (Is(deleted.error(), gitcmd::ErrNotFound)) {
        return backTo(w, r, back, "error", "Tag " + noticeQuote(name) + " not found.");
    }
    backTo(w, r, back, "error", "Failed to delete tag.");
}

}  // namespace vq::web
