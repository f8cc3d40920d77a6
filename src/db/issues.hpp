// Issues with their comments, reactions and label links, and the routines the patch side
// shares with them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/repos.hpp"
#include "db/sqlite.hpp"

namespace vq::db {

struct Issue {
    int64_t ID = 0;
    int64_t RepoID = 0;
    std::optional<int64_t> AuthorID;  // absent once the author's account is deleted
    int64_t Number = 0;
    std::string Title;
    std::string Body;
    std::string Status;  // "open", "completed" or "closed"
    std::string CreatedAt;
    std::string UpdatedAt;
    std::optional<std::string> EditedAt;
    std::optional<std::string> AuthorUsername;
    std::optional<int64_t> AuthorAvatarVersion;
};

struct IssueRef {
    int64_t ID = 0;
    std::optional<int64_t> AuthorID;
    std::string Status;
};

struct IssueComment {
    int64_t ID = 0;
    int64_t IssueID = 0;
    std::optional<int64_t> AuthorID;
    std::string Body;
    std::string CreatedAt;
    std::optional<std::string> EditedAt;
    std::optional<std::string> AuthorUsername;
    std::optional<int64_t> AuthorAvatarVersion;
};

// Who wrote a comment, and the status of the issue or patch it belongs to.
struct CommentAuth {
    std::optional<int64_t> AuthorID;
    std::string Status;
};

struct Reaction {
    int64_t ID = 0;
    std::optional<int64_t> CommentID;  // absent for a reaction on the item's own body
    int64_t UserID = 0;
    std::string Emoji;
};

// "comment not found": a reaction named a comment that is not one of the item's.
extern const Error ErrCommentNotFound;

// Which comments a page shows: the newest, those before or after a given comment (in the
// comments' order: creation time, then id), or those around it, the comment in their middle.
enum class CommentsFrom { newest, before, after, around };

// The comments of an item that one page shows, oldest first, and how many the item has before
// and after them.
template <class Comment>
struct CommentWindow {
    std::vector<Comment> Comments;
    int64_t Earlier = 0;
    int64_t Later = 0;
};

class IssueQueries {
public:
    Result<std::map<std::string, int64_t>> IssueCounts(const Context& ctx, int64_t repoID,
                                                       const std::vector<int64_t>& labelIDs);
    Result<std::vector<Issue>> ListIssues(const Context& ctx, int64_t repoID,
                                          std::string_view status,
                                          const std::vector<int64_t>& labelIDs, int limit,
                                          int offset);
    Result<std::optional<Issue>> IssueByNumber(const Context& ctx, int64_t repoID, int64_t number);
    Result<std::optional<IssueRef>> IssueRefByNumber(const Context& ctx, int64_t repoID,
                                                     int64_t number);
    // Takes the repository's next number and inserts the issue with its labels, all or nothing.
    Result<int64_t> CreateIssue(const Context& ctx, int64_t repoID, std::optional<int64_t> authorID,
                                std::string_view title, std::string_view body, std::string_view now,
                                const std::vector<int64_t>& labelIDs);
    Result<void> UpdateIssue(const Context& ctx, int64_t issueID, std::string_view title,
                             std::string_view body, std::string_view now);
    Result<void> CompleteIssue(const Context& ctx, int64_t issueID, std::string_view now);
    Result<void> ToggleIssueClosed(const Context& ctx, int64_t issueID, std::string_view now);
    Result<void> DeleteIssue(const Context& ctx, int64_t issueID);

    Result<std::vector<IssueComment>> ListIssueComments(const Context& ctx, int64_t issueID);
    // The comments next to `anchor` (or the newest), at most `maxComments` of them and no more
    // once their bodies hold `maxBytes`. An anchor that is not one of the issue's comments
    // counts as none, and a window that finds no comment on its side of the anchor is the
    // newest.
    Result<CommentWindow<IssueComment>> IssueCommentWindow(const Context& ctx, int64_t issueID,
                                                           CommentsFrom from, int64_t anchor,
                                                           int maxComments, int64_t maxBytes);
    // The new comment's id.
    Result<int64_t> AddIssueComment(const Context& ctx, int64_t issueID,
                                    std::optional<int64_t> authorID, std::string_view body,
                                    std::string_view now);
    Result<void> UpdateIssueComment(const Context& ctx, int64_t commentID, std::string_view body,
                                    std::string_view now);
    Result<std::optional<CommentAuth>> IssueCommentAuth(const Context& ctx, int64_t commentID,
                                                        int64_t repoID);

    Result<std::vector<Reaction>> ListIssueReactions(const Context& ctx, int64_t issueID);
    // The reactions on the issue itself and on the listed comments.
    Result<std::vector<Reaction>> IssueReactionsOf(const Context& ctx, int64_t issueID,
                                                   const std::vector<int64_t>& commentIDs);
    Result<void> ToggleIssueReaction(const Context& ctx, int64_t issueID,
                                     std::optional<int64_t> commentID, int64_t userID,
                                     std::string_view emoji);

    Result<std::vector<Label>> IssueLabels(const Context& ctx, int64_t issueID);
    Result<std::map<int64_t, std::vector<Label>>> IssueLabelsByIssue(
        const Context& ctx, const std::vector<int64_t>& issueIDs);
    Result<void> AddIssueLabel(const Context& ctx, int64_t issueID, int64_t labelID);
    Result<void> RemoveIssueLabel(const Context& ctx, int64_t issueID, int64_t labelID);
};

// Routines shared by the issue and patch queries. Table and column names come from the
// callers' fixed texts, never from outside input.

Result<Issue> scanIssue(const RowScanner& row);
Result<Label> scanLabel(const RowScanner& row);
Result<CommentAuth> scanCommentAuth(const RowScanner& row);
// Reads every row of a cursor of id, comment_id, user_id, emoji.
Result<std::vector<Reaction>> scanReactions(Rows& rows);

// The condition that narrows a list to items carrying any of the labels (their ids as
// idListJSON writes them, which must outlive the arguments), and the arguments with that list
// appended; with no labels (the empty text), no condition.
std::pair<std::string, std::vector<Arg>> labelFilter(std::string_view link, std::string_view column,
                                                     std::string_view parent,
                                                     const std::string& labelsJSON,
                                                     std::vector<Arg> args);
// Links the parent to those of the labels that belong to the repository, each once.
Result<void> attachLabels(const Context& ctx, Tx& tx, std::string_view link,
                          std::string_view column, int64_t parentID, int64_t repoID,
                          const std::vector<int64_t>& labelIDs);
// Reads the comments of the item `parentID` that a page shows (see IssueCommentWindow), each
// row handed to `take`, which keeps it and returns the bytes of its body. Some rows read may
// not be shown: which are, by their place among the rows taken (0 for the first), oldest
// first, and the counts of the item's comments before and after them.
struct CommentSelection {
    std::vector<size_t> Shown;
    int64_t Earlier = 0;
    int64_t Later = 0;
};
Result<CommentSelection> readCommentWindow(
    const Context& ctx, Queryer& db, std::string_view table, std::string_view parentColumn,
    int64_t parentID, CommentsFrom from, int64_t anchor, int maxComments, int64_t maxBytes,
    const std::function<Result<int64_t>(const RowScanner&)>& take);
// readCommentWindow's comments as `scan` reads them, in the order a page shows them.
template <typename Comment, typename Scan>
Result<CommentWindow<Comment>> commentWindow(const Context& ctx, Queryer& db,
                                             std::string_view table, std::string_view parentColumn,
                                             int64_t parentID, CommentsFrom from, int64_t anchor,
                                             int maxComments, int64_t maxBytes, Scan scan) {
    std::vector<Comment> read;
    const auto selection =
        TRY(readCommentWindow(ctx, db, table, parentColumn, parentID, from, anchor, maxComments,
                              maxBytes, [&](const RowScanner& row) -> Result<int64_t> {
                                  read.push_back(TRY(scan(row)));
                                  return static_cast<int64_t>(read.back().Body.size());
                              }));
    CommentWindow<Comment> window;
    window.Comments.reserve(selection.Shown.size());
    for (size_t i : selection.Shown) window.Comments.push_back(std::move(read[i]));
    window.Earlier = selection.Earlier;
    window.Later = selection.Later;
    return window;
}
// The reactions of the item `parentID` on itself and on the listed comments.
Result<std::vector<Reaction>> reactionsOf(const Context& ctx, Queryer& db,
                                          std::string_view reactionTable,
                                          std::string_view parentColumn, int64_t parentID,
                                          const std::vector<int64_t>& commentIDs);
// Adds, removes or replaces the user's one reaction on the item's body or one of its comments.
Result<void> toggleReaction(const Context& ctx, Handle& db, std::string_view reactionTable,
                            std::string_view commentTable, std::string_view parentColumn,
                            int64_t parentID, std::optional<int64_t> commentID, int64_t userID,
                            std::string_view emoji);
// The labels linked to one issue or patch.
Result<std::vector<Label>> labelsOf(const Context& ctx, Queryer& db, std::string_view link,
                                    std::string_view column, int64_t parentID);
Result<std::map<int64_t, std::vector<Label>>> labelsByParent(const Context& ctx, Queryer& db,
                                                             std::string_view link,
                                                             std::string_view column,
                                                             const std::vector<int64_t>& parentIDs);
// Counts every status of a repository's items, narrowed by the label filter.
Result<std::map<std::string, int64_t>> countByStatus(const Context& ctx, Queryer& db,
                                                     std::string_view parent, std::string_view link,
                                                     std::string_view column, int64_t repoID,
                                                     const std::vector<int64_t>& labelIDs);
// Takes the repository's next issue or patch number from its counter column.
Result<int64_t> nextNumber(const Context& ctx, Tx& tx, std::string_view counterColumn,
                           int64_t repoID);

}  // namespace vq::db
