/*
 * Serves a repository's issue pages and the posts that create, edit, complete, close or delete an
 * issue. A handler first resolves the repository, then the issue, then the viewer's rights, then
 * the form, and touches the store last. Helpers such as visibleRepo, readForm and formText have
 * already written the answer when they come back empty or false, so the handler just returns.
 * Successful posts end in a redirect, and pages are rendered once their queries have succeeded.
 */
#include "web/views/issues.hpp"

#include "base/text.hpp"
#include "db/db.hpp"
#include "http/respond.hpp"
#include "util/format.hpp"
#include "web/helpers.hpp"
#include "web/items.hpp"
#include "web/limits.hpp"
#include "web/server.hpp"
#include "web/session.hpp"

namespace vq::web {

namespace {

constexpr int64_t kIssuesPerPage = 20;

// For a repository named demo and number 7 this gives /demo/issues/7. The number is the one shown
// in URLs, not the row ID that the store calls take.
std::string issuePath(const db::Repo& repo, int64_t number) {
    return "/" + repo.Name + "/issues/" + std::to_string(number);
}

}  // namespace

void Server::issueRoutes(http::Router& group) {
    group.Get("/{repo}/issues", handler(&Server::issueList));
    group.Get("/{repo}/issues/{number}", handler(&Server::issueDetail));
    // createIssue reads user->ID without a null check, so its route has to stay behind
    // requireAuth.
    group.Group([&](http::Router& signedIn) {
        signedIn.Use(requireAuth);
        signedIn.Get("/{repo}/issues/new", handler(&Server::newIssue));
        // The body bounds are computed from Cfg while the routes are built, whereas formText reads
        // the limits again on each request. Routes that post a title and a text need the bound
        // made from both.
        auto item = signedIn.With(bodyBound(formBytes({Cfg.MaxTitleBytes, Cfg.MaxTextBodyBytes})));
        auto comment = signedIn.With(bodyBound(formBytes({Cfg.MaxTextBodyBytes})));
        item.Post("/{repo}/issues", handler(&Server::createIssue));
        comment.Post("/{repo}/issues/{number}/comments", handler(&Server::addIssueComment));
        comment.Post("/{repo}/issues/{number}/comments/{id}/edit",
                     handler(&Server::editIssueComment));
        signedIn.Post("/{repo}/issues/{number}/react", handler(&Server::reactIssue));
        signedIn.Post("/{repo}/issues/{number}/delete", handler(&Server::deleteIssue));
        item.Post("/{repo}/issues/{number}/edit", handler(&Server::editIssue));
    });
    // completeIssue and closeIssue check no rights themselves; they rely on requireAdmin here.
    group.Group([&](http::Router& admin) {
        admin.Use(requireAdmin);
        admin.Post("/{repo}/issues/{number}/complete", handler(&Server::completeIssue));
        admin.Post("/{repo}/issues/{number}/close", handler(&Server::closeIssue));
    });
    // The label posts check the viewer themselves (401 rather than a sign-in redirect).
    group.Post("/{repo}/issues/{number}/labels/add", handler(&Server::addIssueLabel));
    group.Post("/{repo}/issues/{number}/labels/remove", handler(&Server::removeIssueLabel));
}

void Server::issueList(http::ResponseWriter& w, http::Request& r) {
    auto repo = visibleRepo(w, r);
    if (!repo) return;
    const Context& ctx = r.Context();
    // These callbacks hold repo and ctx by reference, so they must not outlive this call.
    const ListQueries<db::Issue> queries{
        [&](const auto& labelIDs) { return DB.IssueCounts(ctx, repo->ID, labelIDs); },
        [&](std::string_view status, const auto& labelIDs, int limit, int offset) {
            return DB.ListIssues(ctx, repo->ID, status, labelIDs, limit, offset);
        },
        [&](const auto& ids) { return DB.IssueLabelsByIssue(ctx, ids); }};
    auto list =
        readListPage(r, DB, *repo, "issues", {"completed", "closed"}, queries, kIssuesPerPage);
    if (!list) return itemStoreError(w, list.error());
    // Render sends the status before it builds the page, so every lookup that can fail has to come
    // before this point.
    Render(w, 200, [&](html::Builder& b) {
        views::IssueList(b, Cfg, User(r), *repo, list->items, list->status, list->counts,
                         list->page.Page, list->page.Pages, list->pattern, list->labels,
                         list->selected, list->labelsByItem);
    });
}

void Server::newIssue(http::ResponseWriter& w, http::Request& r) {
    auto repo = visibleRepo(w, r);
    if (!repo) return;
    auto labels = DB.ListLabels(r.Context(), repo->ID);
    if (!labels) return itemStoreError(w, labels.error());
    Render(w, 200, [&](html::Builder& b) {
        // The empty string sits where createIssue passes its error message. The repository's
        // template, if it has one, prefills the body.
        views::NewIssue(b, Cfg, User(r), *repo, "", repo->IssueTemplate.value_or(""), *labels);
    });
}

void Server::createIssue(http::ResponseWriter& w, http::Request& r) {
    // Asked first, so a refused post costs neither the repository lookup nor the parsing of its
    // body.
    if (limited(w, r, newIssueLimiter, LimitBy::user)) return;
    auto repo = visibleRepo(w, r);
    if (!repo) return;
    if (!readForm(w, r)) return;
    const auto title = formText(w, r, "title", TextShape::line, Cfg.MaxTitleBytes);
    if (!title) return;
    const auto body = formText(w, r, "body", TextShape::lines, Cfg.MaxTextBodyBytes);
    if (!body) return;
    const auto* user = User(r);
    // An empty title answers 200 with the form again, unlike editIssue, which answers 422. The
    // posted labels are shown back here without the permission check below, since nothing is
    // stored on this path.
    if (title->empty()) {
        auto labels = DB.ListLabels(r.Context(), repo->ID);
        if (!labels) return itemStoreError(w, labels.error());
        // The form comes back as it was sent, so nothing typed is lost.
        return Render(w, 200, [&](html::Builder& b) {
            views::NewIssue(b, Cfg, user, *repo, "Title is required", *body, *labels, *title,
                            postedLabelIDs(r));
        });
    }
    std::vector<int64_t> labelIDs;
    // Labels posted by someone who may not set them are dropped silently, and the issue is still
    // created.
    if (user->IsAdmin || repo->AllowUserLabels) labelIDs = postedLabelIDs(r);
    auto number =
        DB.CreateIssue(r.Context(), repo->ID, user->ID, *title, *body, db::NowISO(), labelIDs);
    if (!number) return itemStoreError(w, number.error());
    redirectTo(w, r, issuePath(*repo, *number));
}

void Server::issueDetail(http::ResponseWriter& w, http::Request& r) {
    auto repo = visibleRepo(w, r);
    if (!repo) return;
    auto issue = DB.IssueByNumber(r.Context(), repo->ID, issueNumber(r));
    if (!issue) return itemStoreError(w, issue.error());
    // The outer result tells whether the query worked, the inner optional whether the issue
    // exists: a failed query and an unknown number get different answers.
    if (!*issue) return http::Error(w, "Not found", 404);
    const auto* user = User(r);
    // 0 stands for a visitor who is not signed in.
    const int64_t viewerID = user ? user->ID : 0;
    const int64_t issueID = (*issue)->ID;
    const Context& ctx = r.Context();
    auto issueLabels = DB.IssueLabels(ctx, issueID);
    if (!issueLabels) return itemStoreError(w, issueLabels.error());
    auto repoLabels = DB.ListLabels(ctx, repo->ID);
    if (!repoLabels) return itemStoreError(w, repoLabels.error());
    const ThreadQueries<db::IssueComment> queries{
        [&](db::CommentsFrom from, int64_t anchor) {
            return DB.IssueCommentWindow(ctx, issueID, from, anchor, kThreadComments, kThreadBytes);
        },
        [&](const auto& ids) { return DB.IssueReactionsOf(ctx, issueID, ids); }};
    // One budget is shared by the issue's body and its comments, so rendering them counts as one
    // page.
    markdown::PageBudget budget;
    auto body = MD.Render(ctx, (*issue)->Body, {}, {}, &budget);
    // A failed body is passed on as the thread's error, so the single check of thread below covers
    // both, and *body is read only after it.
    auto thread =
        body ? readThreadPage(r, MD, issuePath(*repo, (*issue)->Number), viewerID, queries, budget)
             : Fail(body.error());
    // Checked before the error: once the request is cancelled, the failure is likely just a result
    // of that, and nobody is waiting for an answer.
    if (ctx.Done()) return;
    if (!thread) return itemStoreError(w, thread.error());
    Render(w, 200, [&](html::Builder& b) {
        views::IssueDetail(b, Cfg, user, *repo, **issue, *body, thread->comments,
                           thread->itemReactions, thread->commentReactions, *issueLabels,
                           *repoLabels, thread->window);
    });
}

void Server::editIssue(http::ResponseWriter& w, http::Request& r) {
    if (limited(w, r, commentLimiter, LimitBy::user)) return;
    auto repo = visibleRepo(w, r);
    if (!repo) return;
    const int64_t number = issueNumber(r);
    auto ref = issueRef(w, r, repo->ID, number);
    if (!ref) return;
    // Rights depend on the issue's author and status, so the issue is looked up first; the form is
    // parsed only for someone who may edit.
    if (!views::CanEdit(User(r), ref->AuthorID, ref->Status)) {
        return http::Error(w, "Forbidden", 403);
    }
    if (!readForm(w, r)) return;
    const auto title = formText(w, r, "title", TextShape::line, Cfg.MaxTitleBytes);
    if (!title) return;
    // The field is edit_body here, while createIssue reads body.
    const auto body = formText(w, r, "edit_body", TextShape::lines, Cfg.MaxTextBodyBytes);
    if (!body) return;
    if (title->empty()) return http::Error(w, "Title is required", 422);
    // Despite its name, failed is true when the update worked; !failed is the error branch. The
    // other store calls below use the same pattern.
    if (auto failed = DB.UpdateIssue(r.Context(), ref->ID, *title, *body, db::NowISO()); !failed) {
        return itemStoreError(w, failed.error());
    }
    redirectTo(w, r, issuePath(*repo, number));
}

void Server::completeIssue(http::ResponseWriter& w, http::Request& r) {
    auto repo = visibleRepo(w, r);
    if (!repo) return;
    const int64_t number = issueNumber(r);
    auto ref = issueRef(w, r, repo->ID, number);
    if (!ref) return;
    if (auto failed = DB.CompleteIssue(r.Context(), ref->ID, db::NowISO()); !failed)
        return itemStoreError(w, failed.error());
    redirectTo(w, r, issuePath(*repo, number));
}

void Server::closeIssue(http::ResponseWriter& w, http::Request& r) {
    auto repo = visibleRepo(w, r);
    if (!repo) return;
    const int64_t number = issueNumber(r);
    auto ref = issueRef(w, r, repo->ID, number);
    if (!ref) return;
    // This is a toggle rather than a set, so the same post can close or reopen, and sending it
    // twice can undo it.
    if (auto failed = DB.ToggleIssueClosed(r.Context(), ref->ID, db::NowISO()); !failed)
        return itemStoreError(w, failed.error());
    redirectTo(w, r, issuePath(*repo, number));
}

void Server::deleteIssue(http::ResponseWriter& w, http::Request& r) {
    auto repo = visibleRepo(w, r);
    if (!repo) return;
    auto ref = issueRef(w, r, repo->ID, issueNumber(r));
    if (!ref) return;
    // The same rule as for editing, so whoever may edit an issue in its current status may also
    // delete it.
    if (!views::CanEdit(User(r), ref->AuthorID, ref->Status)) {
        return http::Error(w, "Forbidden", 403);
    }
    if (auto failed = DB.DeleteIssue(r.Context(), ref->ID); !failed)
        return itemStoreError(w, failed.error());
    // The issue's own page is gone by now, so this goes to the list instead of issuePath.
    redirectTo(w, r, "/" + repo->Name + "/issues");
}

}  // namespace vq::web
