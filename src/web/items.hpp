// What the issue and patch handlers share: reading item numbers and label ids, grouping
// reactions for the pages, and the reaction toggle's answers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "db/db.hpp"
#include "db/issues.hpp"
#include "db/repos.hpp"
#include "http/handler.hpp"
#include "markdown/markdown.hpp"
#include "util/format.hpp"
#include "web/helpers.hpp"
#include "web/views/items.hpp"

namespace vq::web {

// The route parameter's leading digits; 0 (no item) when it does not begin with a digit.
int64_t paramNumber(const http::Request& r, std::string_view name);
inline int64_t issueNumber(const http::Request& r) {
    return paramNumber(r, "number");
}

// Label ids from the repeated values of one field, each split at commas; parts without a
// leading digit are dropped, duplicates and order kept.
std::vector<int64_t> parseLabelIDs(const std::vector<std::string>& values);

// The label ids a new item's form was posted with ("label_ids"), none when it has the field
// not at all.
std::vector<int64_t> postedLabelIDs(http::Request& r);

// The ids a list may filter by: the distinct selected ids that name labels of the repository.
// None when ids were selected but none is a label here, so the list matches nothing.
std::optional<std::vector<int64_t>> labelFilterIDs(const std::vector<int64_t>& selected,
                                                   const std::vector<db::Label>& repoLabels);

// One page of an issue or patch list as both list handlers read it from the query.
template <class Item>
struct ListPage {
    std::string status;
    std::vector<int64_t> selected;  // the label ids asked for, as given
    std::vector<db::Label> labels;  // the repository's, by name
    std::map<std::string, int64_t> counts;
    util::PageInfo page{1, 1, 0};
    std::vector<Item> items;
    std::map<int64_t, std::vector<db::Label>> labelsByItem;
    std::string
        pattern;  // the page links: "/" + repository + "/" + path + "?status=...&page={page}"
};

// The queries of one item table that a list page runs.
template <class Item>
struct ListQueries {
    std::function<Result<std::map<std::string, int64_t>>(const std::vector<int64_t>& labelIDs)>
        counts;
    std::function<Result<std::vector<Item>>(
        std::string_view status, const std::vector<int64_t>& labelIDs, int limit, int offset)>
        list;
    std::function<Result<std::map<int64_t, std::vector<db::Label>>>(const std::vector<int64_t>&)>
        labelsByItem;
};

// The status of the `status` query value (one of `statuses`, else "open"), the label filter,
// the counts and the page of at most `perPage` items, highest number first.
template <class Item>
Result<ListPage<Item>> readListPage(http::Request& r, db::DB& db, const db::Repo& repo,
                                    std::string_view path,
                                    const std::vector<std::string_view>& statuses,
                                    const ListQueries<Item>& queries, int64_t perPage) {
    ListPage<Item> out;
    out.status = queryValue(r, "status");
    if (std::find(statuses.begin(), statuses.end(), out.status) == statuses.end()) {
        out.status = "open";
    }
    out.selected = parseLabelIDs(queryValues(r, "labels"));
    out.labels = TRY(db.ListLabels(r.Context(), repo.ID));
    // Only ids of this repository's labels reach the queries: the result is the same, and a
    // long list of foreign or repeated ids cannot exceed the statement's variable limit.
    const auto filter = labelFilterIDs(out.selected, out.labels);
    if (filter) out.counts = TRY(queries.counts(*filter));
    const auto it = out.counts.find(out.status);
    out.page = util::Paginate(it == out.counts.end() ? 0 : it->second,
                              util::ParsePage(queryValue(r, "page")), perPage);
    if (filter) {
        out.items = TRY(queries.list(out.status, *filter, static_cast<int>(perPage),
                                     static_cast<int>(out.page.Offset)));
    }
    std::vector<int64_t> ids;
    for (const auto& item : out.items) ids.push_back(item.ID);
    out.labelsByItem = TRY(queries.labelsByItem(ids));
    out.pattern = "/" + repo.Name + "/" + std::string(path) + "?status=" + out.status +
                  views::LabelsQueryParam(out.selected) + "&page={page}";
    return out;
}

// The issue and patch handlers answer a failed query as every other failure of theirs.
inline void itemStoreError(http::ResponseWriter& w, const Error& cause) {
    serverError(w, "Internal Server Error", cause);
}

// Whether the text is one of the reaction emoji, byte for byte.
bool allowedReaction(std::string_view emoji);

// The reactions of one target (`commentID` none: the item itself) in the order each emoji
// first appears; `viewerID` 0 is an anonymous viewer.
std::vector<views::ReactionCount> groupReactions(const std::vector<db::Reaction>& reactions,
                                                 std::optional<int64_t> commentID,
                                                 int64_t viewerID);

// Runs the toggle with the posted `comment_id` (none when empty) and answers its failures:
// 404 for a comment id that is not a number or not the item's, 500 otherwise.
bool toggleReaction(http::ResponseWriter& w, http::Request& r,
                    const std::function<Result<void>(std::optional<int64_t>)>& toggle);

// How many comments an item page shows at most, and the Markdown of its comments past which it
// shows no more, whatever was posted to the item: 100 ordinary comments (a few hundred bytes to
// a few KB each) fit, and of the longest a post may have (MAX_TEXT_BODY_BYTES, 100 KB) about
// five, a few MB of HTML at most. Their neighbours are a link away.
inline constexpr int kThreadComments = 100;
inline constexpr int64_t kThreadBytes = 512 << 10;

// Which comments an item page shows, from its query: those "before" or "after" a comment (where
// the notices of the comments not shown lead), those around a "comment", else the newest.
struct ThreadStart {
    db::CommentsFrom from = db::CommentsFrom::newest;
    int64_t anchor = 0;
};
ThreadStart threadStart(http::Request& r);

// The queries of one item's comments that its page runs.
template <class Comment>
struct ThreadQueries {
    std::function<Result<db::CommentWindow<Comment>>(db::CommentsFrom from, int64_t anchor)> window;
    std::function<Result<std::vector<db::Reaction>>(const std::vector<int64_t>& commentIDs)>
        reactions;
};

// The comment part of an item page: the comments shown, rendered, their reactions and the item's
// own, and where they sit among the item's comments.
struct ThreadPage {
    std::vector<views::ThreadComment> comments;
    std::map<int64_t, std::vector<views::ReactionCount>> commentReactions;
    std::vector<views::ReactionCount> itemReactions;
    views::ThreadWindow window;
};

// Reads and renders the comments the page of the item at `path` shows, their highlighting
// within the page's `budget`; fails with the request's error when its client leaves while they
// render.
template <class Comment>
Result<ThreadPage> readThreadPage(http::Request& r, markdown::Renderer& md, std::string_view path,
                                  int64_t viewerID, const ThreadQueries<Comment>& queries,
                                  markdown::PageBudget& budget) {
    const ThreadStart start = threadStart(r);
    auto window = TRY(queries.window(start.from, start.anchor));
    std::vector<int64_t> ids;
    for (const auto& c : window.Comments) ids.push_back(c.ID);
    const auto reactions = TRY(queries.reactions(ids));
    ThreadPage page;
    page.comments.reserve(window.Comments.size());
    for (auto& c : window.Comments) {
        page.commentReactions[c.ID] = groupReactions(reactions, c.ID, viewerID);
        html::TrustedHTML rendered = TRY(md.Render(r.Context(), c.Body, {}, {}, &budget));
        page.comments.push_back({c.ID, c.AuthorID, c.AuthorUsername.value_or(""),
                                 c.AuthorAvatarVersion, std::move(c.Body), std::move(rendered),
                                 std::move(c.CreatedAt), std::move(c.EditedAt)});
    }
    page.itemReactions = groupReactions(reactions, std::nullopt, viewerID);
    page.window.Earlier = window.Earlier;
    page.window.Later = window.Later;
    if (!ids.empty()) {
        // Each lands where the page it came from left off.
        page.window.EarlierHref =
            std::string(path) + "?before=" + std::to_string(ids.front()) + "#later-comments";
        page.window.LaterHref =
            std::string(path) + "?after=" + std::to_string(ids.back()) + "#earlier-comments";
    }
    return page;
}

}  // namespace vq::web
