// Comments, reactions and labels on issues and patches: one body per action, told which twin
// it serves by an ItemTwin.
#include "web/items.hpp"

#include <algorithm>
#include <set>

#include "base/text.hpp"
#include "db/db.hpp"
#include "http/respond.hpp"
#include "web/helpers.hpp"
#include "web/limits.hpp"
#include "web/server.hpp"
#include "web/session.hpp"
#include "web/views/repos_shell.hpp"

namespace vq::web {

// Text such as "12abc" reads as 12. The callers here do not test for 0: they hand it to the
// database lookup like any other number.
int64_t paramNumber(const http::Request& r, std::string_view name) {
    return leadingInt(r.Param(name)).value_or(0);
}

// The array's order is the precedence: "comment" wins over "before", which wins over "after". A
// value without a leading number counts as absent and the next name is tried, so
// ?comment=x&before=40 gives {before, 40}.
ThreadStart threadStart(http::Request& r) {
    for (const auto& [name, from] : {std::pair{"comment", db::CommentsFrom::around},
                                     std::pair{"before", db::CommentsFrom::before},
                                     std::pair{"after", db::CommentsFrom::after}}) {
        if (auto id = leadingInt(queryValue(r, name))) return {from, *id};
    }
    // The struct's defaults: the newest comments, with anchor 0.
    return {};
}

// The values {"3,,x,5", "3"} give 3, 5, 3: the empty part and "x" yield no number and are skipped.
std::vector<int64_t> parseLabelIDs(const std::vector<std::string>& values) {
    std::vector<int64_t> ids;
    for (const auto& value : values) {
        std::string_view rest = value;
        while (true) {
            const size_t comma = rest.find(',');
            // For the last part comma is npos, so substr takes all that remains. The break has to
            // come after this parse, or the last id would be lost, and before remove_prefix: npos
            // + 1 wraps to 0, which would remove nothing and loop forever.
            if (auto id = leadingInt(rest.substr(0, comma))) ids.push_back(*id);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return ids;
}

// An absent field and a field without a usable number both give an empty list, so callers cannot
// tell them apart.
std::vector<int64_t> postedLabelIDs(http::Request& r) {
    const auto& form = r.PostForm();
    const auto it = form.find("label_ids");
    return it == form.end() ? std::vector<int64_t>{} : parseLabelIDs(it->second);
}

// The result has three meanings: an empty list is no filter, none is a filter that matches
// nothing, and ids are the filter itself. With repository labels 3 and 7, the selection {7, 7, 99}
// gives {7} and {99} gives none.
std::optional<std::vector<int64_t>> labelFilterIDs(const std::vector<int64_t>& selected,
                                                   const std::vector<db::Label>& repoLabels) {
    // This has to be settled first: an empty selection would otherwise reach the end with no ids
    // and return none, turning "no filter" into "matches nothing".
    if (selected.empty()) return std::vector<int64_t>{};
    const std::set<int64_t> chosen(selected.begin(), selected.end());
    std::vector<int64_t> ids;
    // Walking the repository's labels rather than the selection drops repeats and foreign ids in
    // one pass, and keeps the result no longer than the label list.
    for (const auto& label : repoLabels) {
        if (chosen.contains(label.ID)) ids.push_back(label.ID);
    }
    if (ids.empty()) return std::nullopt;
    return ids;
}

// The react action checks this before it toggles, so a posted string outside the fixed list is not
// stored as a reaction.
bool allowedReaction(std::string_view emoji) {
    return std::ranges::find(views::ReactionEmojis, emoji) != views::ReactionEmojis.end();
}

// Each reaction finds its row by a linear search over the rows so far, which keeps the order of
// first appearance without a second index. Two users' hearts and one thumb on the same target
// become two rows, with counts 2 and 1.
std::vector<views::ReactionCount> groupReactions(const std::vector<db::Reaction>& reactions,
                                                 std::optional<int64_t> commentID,
                                                 int64_t viewerID) {
    std::vector<views::ReactionCount> rows;
    for (const auto& reaction : reactions) {
        // An empty optional equals only another empty one, so asking for none picks the reactions
        // on the item itself and leaves out those on its comments.
        if (reaction.CommentID != commentID) continue;
        auto row = std::ranges::find(rows, reaction.Emoji, &views::ReactionCount::Emoji);
        if (row == rows.end()) {
            rows.push_back({reaction.Emoji, 0, false});
            // push_back may move the vector's storage, so the iterator from the search is no
            // longer usable and is taken anew.
            row = rows.end() - 1;
        }
        ++row->Count;
        // The test for 0 keeps an anonymous viewer from being matched with a reaction's user id.
        if (viewerID != 0 && reaction.UserID == viewerID) row->UserReacted = true;
    }
    return rows;
}

// True means the toggle succeeded and nothing has been written yet, so the caller sends the
// answer. False means the error response is already out and the caller must only return.
bool toggleReaction(http::ResponseWriter& w, http::Request& r,
                    const std::function<Result<void>(std::optional<int64_t>)>& toggle) {
    const std::string posted = r.FormValue("comment_id");
    std::optional<int64_t> commentID;
    if (!posted.empty()) {
        commentID = leadingInt(posted);
        // A filled field without a number is refused here. Passing the empty optional on would
        // toggle a reaction on the item itself, which is what an empty field asks for.
        if (!commentID) {
            http::Error(w, "Not found", 404);
            return false;
        }
    }
    auto toggled = toggle(commentID);
    if (toggled) return true;
    if (Is(toggled.error(), db::ErrCommentNotFound)) {
        http::Error(w, "Not found", 404);
    } else {
        itemStoreError(w, toggled.error());
    }
    return false;
}

// None means that the response has already been written, 500 for a failed query and 404 for no
// such issue, so callers just return.
std::optional<db::IssueRef> Server::issueRef(http::ResponseWriter& w, http::Request& r,
                                             int64_t repoID, int64_t number) {
    auto ref = DB.IssueRefByNumber(r.Context(), repoID, number);
    if (!ref) {
        itemStoreError(w, ref.error());
        return std::nullopt;
    }
    // No return is needed after the 404: the empty inner optional is itself the answer passed back
    // below.
    if (!*ref) http::Error(w, "Not found", 404);
    return *ref;
}

// Keeps the same contract as issueRef: on none the response is already written.
std::optional<db::PatchRef> Server::patchRef(http::ResponseWriter& w, http::Request& r,
                                             int64_t repoID, int64_t number) {
    auto ref = DB.PatchRefByNumber(r.Context(), repoID, number);
    if (!ref) {
        itemStoreError(w, ref.error());
        return std::nullopt;
    }
    if (!*ref) http::Error(w, "Not found", 404);
    return *ref;
}

namespace {

// The fields of an issue or patch reference that the shared bodies read.
struct ItemRef {
    int64_t ID = 0;
    std::optional<int64_t> AuthorID;
    std::string Status;
};

// A template because the issue and patch references are separate types that share these three
// fields. None stays none, with the error response already sent by whoever looked the reference
// up.
template <class Ref>
std::optional<ItemRef> lite(const std::optional<Ref>& ref) {
    if (!ref) return std::nullopt;
    return ItemRef{ref->ID, ref->AuthorID, ref->Status};
}

// What tells the issue actions from the patch actions.
struct ItemTwin {
    std::string_view path;              // "issues" or "patches"
    std::string_view closedToComments;  // why a comment is refused
    // addComment reads the user's id once this has returned true, so true has to imply a user that
    // is not null.
    bool (*canComment)(const db::SessionUser*, std::string_view status);
    // On none the function has already answered the request; the shared bodies return without
    // writing.
    std::optional<ItemRef> (*ref)(Server&, http::ResponseWriter&, http::Request&, int64_t repoID,
                                  int64_t number);
    // Yields the new comment's id, which addComment puts into the redirect's fragment.
    Result<int64_t> (*addComment)(db::DB&, const Context&, int64_t itemID,
                                  std::optional<int64_t> authorID, std::string_view body,
                                  std::string_view now);
    // Has three outcomes: an error (500), none (404), or the author and status that decide whether
    // the viewer may edit.
    Result<std::optional<db::CommentAuth>> (*commentAuth)(db::DB&, const Context&,
                                                          int64_t commentID, int64_t repoID);
    Result<void> (*updateComment)(db::DB&, const Context&, int64_t commentID, std::string_view body,
                                  std::string_view now);
    // With commentID none the reaction belongs to the item itself.
    Result<void> (*toggle)(db::DB&, const Context&, int64_t itemID,
                           std::optional<int64_t> commentID, int64_t userID,
                           std::string_view emoji);
    // Does the sign-in, rate limit and permission checks too. It sets repo and number only when it
    // returns an item; otherwise the response is already written.
    std::optional<ItemRef> (*labelTarget)(Server&, http::ResponseWriter&, http::Request&,
                                          db::Repo& repo, int64_t& number);
    Result<void> (*addLabel)(db::DB&, const Context&, int64_t itemID, int64_t labelID);
    Result<void> (*removeLabel)(db::DB&, const Context&, int64_t itemID, int64_t labelID);
};

// Splits a label target into the type-free ItemRef and two out parameters, so that addLabel and
// removeLabel need not know the reference type. Without a target, repo and number keep their
// values.
template <class Target>
std::optional<ItemRef> liteTarget(std::optional<Target> target, db::Repo& repo, int64_t& number) {
    if (!target) return std::nullopt;
    repo = std::move(target->repo);
    number = target->number;
    return ItemRef{target->ref.ID, target->ref.AuthorID, target->ref.Status};
}

// Filled by position, so the entries must follow the order of ItemTwin's fields. The last two have
// the same signature: swapping them would compile and make adding a label remove it. The lambdas
// must stay without captures to convert to plain function pointers.
const ItemTwin issueTwin = {
    "issues",
    "This issue is closed to new comments.",
    views::CanCommentIssue,
    [](Server& s, http::ResponseWriter& w, http::Request& r, int64_t repoID, int64_t number) {
        return lite(s.issueRef(w, r, repoID, number));
    },
    [](db::DB& db, const Context& ctx, int64_t id, std::optional<int64_t> author,
       std::string_view body,
       std::string_view now) { return db.AddIssueComment(ctx, id, author, body, now); },
    [](db::DB& db, const Context& ctx, int64_t commentID, int64_t repoID) {
        return db.IssueCommentAuth(ctx, commentID, repoID);
    },
    [](db::DB& db, const Context& ctx, int64_t commentID, std::string_view body,
       std::string_view now) { return db.UpdateIssueComment(ctx, commentID, body, now); },
    [](db::DB& db, const Context& ctx, int64_t id, std::optional<int64_t> commentID, int64_t userID,
       std::string_view emoji) {
        return db.ToggleIssueReaction(ctx, id, commentID, userID, emoji);
    },
    [](Server& s, http::ResponseWriter& w, http::Request& r, db::Repo& repo, int64_t& number) {
        return liteTarget(s.issueLabelTarget(w, r), repo, number);
    },
    [](db::DB& db, const Context& ctx, int64_t id, int64_t labelID) {
        return db.AddIssueLabel(ctx, id, labelID);
    },
    [](db::DB& db, const Context& ctx, int64_t id, int64_t labelID) {
        return db.RemoveIssueLabel(ctx, id, labelID);
    },
};

// Must mirror issueTwin entry by entry. An issue call left among the database entries would still
// compile, since ids are plain integers, and would act on the issue that happens to have the
// patch's id.
const ItemTwin patchTwin = {
    "patches",
    "This patch is closed to new comments.",
    views::CanCommentPatch,
    [](Server& s, http::ResponseWriter& w, http::Request& r, int64_t repoID, int64_t number) {
        return lite(s.patchRef(w, r, repoID, number));
    },
    [](db::DB& db, const Context& ctx, int64_t id, std::optional<int64_t> author,
       std::string_view body,
       std::string_view now) { return db.AddPatchComment(ctx, id, author, body, now); },
    [](db::DB& db, const Context& ctx, int64_t commentID, int64_t repoID) {
        return db.PatchCommentAuth(ctx, commentID, repoID);
    },
    [](db::DB& db, const Context& ctx, int64_t commentID, std::string_view body,
       std::string_view now) { return db.UpdatePatchComment(ctx, commentID, body, now); },
    [](db::DB& db, const Context& ctx, int64_t id, std::optional<int64_t> commentID, int64_t userID,
       std::string_view emoji) {
        return db.TogglePatchReaction(ctx, id, commentID, userID, emoji);
    },
    [](Server& s, http::ResponseWriter& w, http::Request& r, db::Repo& repo, int64_t& number) {
        return liteTarget(s.patchLabelTarget(w, r), repo, number);
    },
    [](db::DB& db, const Context& ctx, int64_t id, int64_t labelID) {
        return db.AddPatchLabel(ctx, id, labelID);
    },
    [](db::DB& db, const Context& ctx, int64_t id, int64_t labelID) {
        return db.RemovePatchLabel(ctx, id, labelID);
    },
};

// For repository "demo" and issue 12 this is "/demo/issues/12".
std::string itemPath(const ItemTwin& twin, std::string_view repo, int64_t number) {
    return "/" + std::string(repo) + "/" + std::string(twin.path) + "/" + std::to_string(number);
}

// The page around the comment, scrolled to it.
std::string commentPath(const std::string& page, int64_t commentID) {
    // Page "/demo/issues/12" and comment 34 give "/demo/issues/12?comment=34#comment-34". The
    // query makes threadStart choose the window around the comment; the fragment only scrolls, and
    // would find nothing if the comment were not on the page.
    const std::string id = std::to_string(commentID);
    return page + "?comment=" + id + "#comment-" + id;
}

// The steps run from rate limit to repository, item, permission and only then the form. Each
// helper that comes back empty ends the request without further output here.
void addComment(Server& s, const ItemTwin& twin, http::ResponseWriter& w, http::Request& r) {
    if (s.limited(w, r, commentLimiter, LimitBy::user)) return;
    auto repo = s.visibleRepo(w, r);
    if (!repo) return;
    const int64_t number = issueNumber(r);
    auto item = twin.ref(s, w, r, repo->ID, number);
    if (!item) return;
    // Null for a visitor who is not signed in. The permission check below has to turn that case
    // away before user->ID is read.
    const auto* user = User(r);
    // Refused outright, so the client keeps what was typed instead of landing on a page that
    // silently dropped it.
    if (!twin.canComment(user, item->Status)) return http::Error(w, twin.closedToComments, 403);
    if (!readForm(w, r)) return;
    const auto body = formText(w, r, "body", TextShape::trimmedLines, s.Cfg.MaxTextBodyBytes);
    if (!body) return;
    const std::string page = itemPath(twin, repo->Name, number);
    // An empty text stores nothing and leads back to the page without an error, unlike in
    // editComment.
    if (body->empty()) return redirectTo(w, r, page);
    auto added = twin.addComment(s.DB, r.Context(), item->ID, user->ID, *body, db::NowISO());
    if (!added) return itemStoreError(w, added.error());
    // The newest page, which ends with it, scrolled to it.
    redirectTo(w, r, page + "#comment-" + std::to_string(*added));
}

// Unlike addComment, this looks up no issue or patch: the comment's own record carries the author
// and status that CanEdit judges.
void editComment(Server& s, const ItemTwin& twin, http::ResponseWriter& w, http::Request& r) {
    if (s.limited(w, r, commentLimiter, LimitBy::user)) return;
    auto repo = s.visibleRepo(w, r);
    if (!repo) return;
    auto comment = twin.commentAuth(s.DB, r.Context(), paramNumber(r, "id"), repo->ID);
    // The outer result is the query's success, the inner optional whether a comment was found, so
    // both have to be tested before the fields are read.
    if (!comment) return itemStoreError(w, comment.error());
    if (!*comment) return http::Error(w, "Not found", 404);
    if (!views::CanEdit(User(r), (*comment)->AuthorID, (*comment)->Status)) {
        return http::Error(w, "Forbidden", 403);
    }
    if (!readForm(w, r)) return;
    const auto body = formText(w, r, "edit_body", TextShape::trimmedLines, s.Cfg.MaxTextBodyBytes);
    if (!body) return;
    // An edit cannot blank a comment: the stored text stays as it was and the client gets a 422.
    if (body->empty()) return http::Error(w, "Comment is required", 422);
    // The result tests true on success, so !failed is the error branch. The label actions below
    // use the same form.
    if (auto failed =
            twin.updateComment(s.DB, r.Context(), paramNumber(r, "id"), *body, db::NowISO());
        !failed) {
        return itemStoreError(w, failed.error());
    }
    // Back to the number as the path wrote it, escaped so it stays one path segment, on the
    // page around the comment: an older one is not on the newest page.
    redirectTo(w, r,
               commentPath("/" + repo->Name + "/" + std::string(twin.path) + "/" +
                               views::EscapePath(r.Param("number")),
                           paramNumber(r, "id")));
}

// The emoji is checked before the item is looked up, so an invalid one costs no item query.
void react(Server& s, const ItemTwin& twin, http::ResponseWriter& w, http::Request& r) {
    if (s.limited(w, r, reactionLimiter, LimitBy::user)) return;
    auto repo = s.visibleRepo(w, r);
    if (!repo) return;
    if (!readForm(w, r)) return;
    const std::string emoji = r.FormValue("emoji");
    if (!allowedReaction(emoji)) return http::Error(w, "Invalid emoji", 400);
    const int64_t number = issueNumber(r);
    auto item = twin.ref(s, w, r, repo->ID, number);
    if (!item) return;
    const int64_t userID = User(r)->ID;
    // toggleReaction parses the comment id itself and returns only a bool. The callback copies the
    // id out here so that the redirect can lead back to the comment reacted to.
    std::optional<int64_t> reactedTo;
    const bool toggled = toggleReaction(w, r, [&](std::optional<int64_t> commentID) {
        reactedTo = commentID;
        return twin.toggle(s.DB, r.Context(), item->ID, commentID, userID, emoji);
    });
    if (!toggled) return;
    const std::string page = itemPath(twin, repo->Name, number);
    // A 303 makes the browser fetch the page with GET, so reloading it does not toggle the
    // reaction back. A reaction to the item itself has no comment to scroll to and gets the plain
    // page.
    http::Redirect(w, r, reactedTo ? commentPath(page, *reactedTo) : page, 303);
}

// The label target covers access to the item; the label is checked separately, since its id comes
// from the form.
void addLabel(Server& s, const ItemTwin& twin, http::ResponseWriter& w, http::Request& r) {
    db::Repo repo;
    int64_t number = 0;
    auto item = twin.labelTarget(s, w, r, repo, number);
    if (!item) return;
    if (!readForm(w, r)) return;
    const int64_t labelID = leadingInt(r.FormValue("label_id")).value_or(0);
    // The twin's addLabel receives only the item's and the label's ids, so this is the place where
    // the label is tied to the repository. A missing or unreadable id arrives as 0.
    auto label = s.DB.LabelInRepo(r.Context(), labelID, repo.ID);
    if (!label) return itemStoreError(w, label.error());
    const std::string page = itemPath(twin, repo.Name, number);
    // A label that is not found here, perhaps deleted since the page was loaded, changes nothing
    // and simply shows the page again.
    if (!*label) return redirectTo(w, r, page);
    if (auto failed = twin.addLabel(s.DB, r.Context(), item->ID, labelID); !failed)
        return itemStoreError(w, failed.error());
    redirectTo(w, r, page);
}

// Needs no label lookup as in addLabel: the item has already been found in this repository, and
// the removal names item and label together.
void removeLabel(Server& s, const ItemTwin& twin, http::ResponseWriter& w, http::Request& r) {
    db::Repo repo;
    int64_t number = 0;
    auto item = twin.labelTarget(s, w, r, repo, number);
    if (!item) return;
    if (!readForm(w, r)) return;
    const int64_t labelID = leadingInt(r.FormValue("label_id")).value_or(0);
    if (auto failed = twin.removeLabel(s.DB, r.Context(), item->ID, labelID); !failed)
        return itemStoreError(w, failed.error());
    redirectTo(w, r, itemPath(twin, repo.Name, number));
}

// The common gate of the label actions. The lookup is issueRef or patchRef, which write their own
// errors, so on none the response has been sent whichever step failed.
template <class Ref, class Lookup>
std::optional<Server::LabelTarget<Ref>> labelTarget(Server& s, http::ResponseWriter& w,
                                                    http::Request& r, Lookup lookup) {
    const auto* user = User(r);
    if (!user) {
        http::Error(w, "Unauthorized", 401);
        return std::nullopt;
    }
    // Coming after the sign-in check, this charges the user's own key; limitKey would fall back to
    // the address for an anonymous request.
    if (s.limited(w, r, labelLimiter, LimitBy::user)) return std::nullopt;
    auto repo = s.visibleRepo(w, r);
    if (!repo) return std::nullopt;
    const int64_t number = issueNumber(r);
    std::optional<Ref> ref = lookup(repo->ID, number);
    if (!ref) return std::nullopt;
    // The permission depends on the item's author as well as on the repository, so the item has to
    // be loaded first.
    if (!views::CanLabel(user, *repo, ref->AuthorID)) {
        http::Error(w, "Forbidden", 403);
        return std::nullopt;
    }
    return Server::LabelTarget<Ref>{std::move(*repo), std::move(*ref), number};
}

}  // namespace

// The callback captures w and r by reference, which holds because labelTarget calls it before
// returning and does not keep it.
std::optional<Server::LabelTarget<db::IssueRef>> Server::issueLabelTarget(http::ResponseWriter& w,
                                                                          http::Request& r) {
    return labelTarget<db::IssueRef>(*this, w, r, [&](int64_t repoID, int64_t number) {
        return issueRef(w, r, repoID, number);
    });
}

// Differs from issueLabelTarget only in the reference type and lookup, so a change to the checks
// belongs in labelTarget.
std::optional<Server::LabelTarget<db::PatchRef>> Server::patchLabelTarget(http::ResponseWriter& w,
                                                                          http::Request& r) {
    return labelTarget<db::PatchRef>(*this, w, r, [&](int64_t repoID, int64_t number) {
        return patchRef(w, r, repoID, number);
    });
}

// The members from here on only pick the twin; a change in behaviour belongs in the shared bodies
// above, where it reaches issues and patches alike.
void Server::addIssueComment(http::ResponseWriter& w, http::Request& r) {
    addComment(*this, issueTwin, w, r);
}
void Server::editIssueComment(http::ResponseWriter& w, http::Request& r) {
    editComment(*this, issueTwin, w, r);
}
void Server::reactIssue(http::ResponseWriter& w, http::Request& r) {
    react(*this, issueTwin, w, r);
}
void Server::addIssueLabel(http::ResponseWriter& w, http::Request& r) {
    addLabel(*this, issueTwin, w, r);
}
void Server::removeIssueLabel(http::ResponseWriter& w, http::Request& r) {
    removeLabel(*this, issueTwin, w, r);
}

// These must pass patchTwin throughout: either twin would compile.
void Server::addPatchComment(http::ResponseWriter& w, http::Request& r) {
    addComment(*this, patchTwin, w, r);
}
void Server::editPatchComment(http::ResponseWriter& w, http::Request& r) {
    editComment(*this, patchTwin, w, r);
}
void Server::reactPatch(http::ResponseWriter& w, http::Request& r) {
    react(*this, patchTwin, w, r);
}
void Server::addPatchLabel(http::ResponseWriter& w, http::Request& r) {
    addLabel(*this, patchTwin, w, r);
}
void Server::removePatchLabel(http::ResponseWriter& w, http::Request& r) {
    removeLabel(*this, patchTwin, w, r);
}

}  // namespace vq::web
